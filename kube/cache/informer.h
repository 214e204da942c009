// An informer: keeps a store of the objects of one kind in step with the API
// server and hands every change to its event handlers.
//
// Three parts, one idea each: the watcher (watcher.h) is the state machine
// that lists and watches and says what it found; the reflector applies that
// to the store; the informer is the loop around them, driven by Run on a
// thread of its owner. Every failure the watcher reports passes through one
// back-off (200 ms doubling to 30 s, with jitter); the first success after
// failures also announces every object again, so that reconciliations that
// failed meanwhile run at once instead of waiting out their own back-off. A
// periodic resync announces every object as updated (default every 10
// hours). The back-off and the resync wait on the informer's clock.
//
// Handlers run one at a time, on the informer's thread (or its resync timer);
// they must not block for long (the controller's handlers only queue keys).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "kube/cache/backoff.h"
#include "kube/cache/list_watch.h"
#include "kube/cache/reflector.h"
#include "kube/cache/store.h"
#include "kube/cache/watcher.h"
#include "kube/meta/group_version.h"
#include "kube/meta/object.h"
#include "kube/rest/resource_client.h"
#include "utils/log/log.h"

namespace jw::kube::cache {

struct EventHandler {
  std::function<void(const ObjectPtr& obj)> OnAdd;
  // `old` and `obj` are the same object for resyncs.
  std::function<void(const ObjectPtr& old, const ObjectPtr& obj)> OnUpdate;
  // `obj` is the last state known.
  std::function<void(const ObjectPtr& obj)> OnDelete;
};

struct InformerOptions {
  ResourceInfo resource;
  // Makes an empty object of the kind, to decode into.
  std::function<std::unique_ptr<Object>()> new_object;
  std::string namespace_name = {};                                  // empty: all namespaces
  std::string label_selector = {};                                  // filters on the server
  std::chrono::nanoseconds resync_period = std::chrono::hours(10);  // zero: never
  std::int64_t page_size = 500;
  Backoff::Duration backoff_initial{200};
  Backoff::Duration backoff_max{30000};
  // Watches ask the server to end them after a random time in [min, 2*min),
  // so that connections do not outlive load balancers unnoticed.
  std::chrono::seconds min_watch_timeout{300};
  // Failed watches in a row after which the informer lists again.
  int relist_after_watch_failures = 3;
  // Times the back-off, the resync and the age of watches.
  std::shared_ptr<clock::Clock> clock = clock::Real();
  log::Logger logger = log::Framework();
  // Counts the objects that did not decode and were skipped; may be null.
  metrics::Counter* undecodable = nullptr;
  // Cached objects keep no metadata.managedFields: nothing that reads the cache
  // needs them, and on objects that many writers touch they are most of the
  // metadata. An update sent without them leaves the server's as they are.
  bool strip_managed_fields = true;
};

class Informer {
 public:
  Informer(std::shared_ptr<rest::RESTClient> client, InformerOptions options);
  // Lists and watches through `list_watch` instead of a resource client.
  Informer(std::shared_ptr<ListWatch> list_watch, InformerOptions options);
  Informer(const Informer&) = delete;
  Informer& operator=(const Informer&) = delete;

  // Adds a handler. Once the informer has synced, the new handler first gets
  // an add for every object in the store.
  void AddEventHandler(EventHandler handler);

  // Lists, watches and keeps the store until `stop` is requested. Call once.
  void Run(std::stop_token stop);

  // True once the first complete list is in the store.
  bool HasSynced() const { return synced_.load(); }
  // Waits until synced; false when stopped or past `deadline` first.
  bool WaitForSync(std::stop_token stop, std::chrono::steady_clock::time_point deadline =
                                             std::chrono::steady_clock::time_point::max()) const;

  // Takes the server's answer to a write of a stored object, so that readers
  // see their own writes at once instead of after the watch event. Only a
  // newer state replaces the stored one; objects not stored are ignored (the
  // watch brings them, or they are not selected). No handler is called: the
  // write's watch event announces it.
  void Observe(ObjectPtr written);

  const Store& store() const { return store_; }
  const InformerOptions& options() const { return options_; }
  // When the server last sent this informer something (a list page, an
  // event, a bookmark, the end of a watch), on the informer's clock; the
  // start of Run before that.
  clock::Clock::TimePoint LastHeard() const;

  // The resource version the informer has seen last.
  std::string LastResourceVersion() const;

 private:
  // Waits out the back-off after a failure; false when stopped.
  bool Failed(std::stop_token stop);
  // The server answered as it should: ends the back-off; after failures,
  // announces every object again.
  void Recovered();
  // Applies a watcher event to the store and announces the changes.
  void Apply(Watcher::Event event);
  void RunResync(std::stop_token stop);
  Result<ObjectPtr> Decode(std::string_view text) const;
  void SetResourceVersion(std::string rv);
  void NotifyResyncLocked();

  const InformerOptions options_;
  const std::shared_ptr<ListWatch> list_watch_;
  const log::Logger log_;
  Store store_;
  Reflector reflector_;
  std::atomic<bool> synced_{false};
  bool failing_ = false;
  Backoff backoff_;

  mutable std::mutex handlers_mu_;  // held while handlers run: one event at a time
  std::vector<EventHandler> handlers_;

  // LastHeard as ticks since the clock's epoch.
  std::atomic<clock::Clock::Duration::rep> last_heard_{0};
  mutable std::mutex rv_mu_;
  std::string last_rv_;
  mutable std::mutex sync_mu_;
  mutable std::condition_variable_any sync_cv_;
};

}  // namespace jw::kube::cache
