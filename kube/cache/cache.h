// The cache: one informer per kind, created when a kind is first asked for,
// and reads of the current objects from their stores.
//
//   Cache cache(rest_client, scheme, {.label_selectors = {{operation_gvk, "k=v"}}});
//   cache.GetInformer(Operation{});           // before or while it runs
//   group.Go("cache", [&](auto stop) { return cache.Run(stop); });
//   cache.WaitForCacheSync(stop);
//   auto obj = cache.Get(operation_gvk, {"ns", "x"});   // NotFound status error if absent
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "kube/cache/informer.h"
#include "kube/scheme/scheme.h"
#include "kube/types/namespaced_name.h"
#include "utils/task/group.h"

namespace jw::kube::cache {

inline const Error ErrCacheNotStarted =
    Error::Sentinel("the cache is not started, can not read objects");

struct CacheOptions {
  std::string namespace_name = {};  // empty: all namespaces
  // Server-side label selectors ("k=v,...") per kind; kinds not named see everything.
  std::map<GroupVersionKind, std::string> label_selectors = {};
  // Settings of every informer (resource, new_object, namespace and selector
  // are filled in per kind).
  InformerOptions informer = {};
  // Where the informers count the objects they skipped; may be null.
  metrics::Registry* metrics = nullptr;
};

class Cache {
 public:
  Cache(std::shared_ptr<rest::RESTClient> client, const Scheme& scheme, CacheOptions options);
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The informer of the object's kind, created on first use (and started at
  // once when the cache runs). The informer lives as long as the cache.
  Result<Informer*> GetInformer(const Object& sample);
  Result<Informer*> GetInformerForKind(const GroupVersionKind& gvk);

  // Runs every informer on a thread of its own (also those asked for later)
  // until `stop` fires, then stops and joins them all. Only once: a second
  // Run fails at once.
  Result<void> Run(std::stop_token stop);
  // Waits until every informer has synced; false when stopped or past
  // `deadline` first.
  bool WaitForCacheSync(std::stop_token stop, std::chrono::steady_clock::time_point deadline =
                                                  std::chrono::steady_clock::time_point::max());

  // The stored object, or the API's NotFound error. Waits for the kind's
  // first list when its informer is still syncing.
  Result<ObjectPtr> Get(const GroupVersionKind& gvk, const NamespacedName& key);
  // The stored objects of the kind (of one namespace when `ns` is set).
  Result<std::vector<ObjectPtr>> List(const GroupVersionKind& gvk, std::string_view ns = {});

  // The longest time any running informer has heard nothing from the server
  // (see Informer::LastHeard); zero before Run.
  std::chrono::nanoseconds LongestSilence() const;

  // Hands the server's answer to a write to the informer of its kind, if
  // there is one (see Informer::Observe).
  void Observe(const GroupVersionKind& gvk, ObjectPtr written);

  const Scheme& scheme() const { return scheme_; }

 private:
  Result<Informer*> SyncedInformer(const GroupVersionKind& gvk);
  void StartLocked(Informer& informer);
  void StopInformers();

  std::shared_ptr<rest::RESTClient> client_;
  const Scheme& scheme_;
  const CacheOptions options_;

  mutable std::mutex mu_;
  std::map<GroupVersionKind, std::unique_ptr<Informer>> informers_;
  bool started_ = false;
  // Fired when Run ends: reads that wait for a first list give up.
  std::stop_source stop_;
  task::Group informer_tasks_;
};

}  // namespace jw::kube::cache
