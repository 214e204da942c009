// The client reconcilers use: reads from the cache, writes to the API server.
//
//   Operation op;
//   auto ok = client.Get({"default", "x"}, op);   // from the cache; NotFound when absent
//   op.CommonStatus().Phase = "running";
//   ok = client.UpdateStatus(op);                 // op now holds the server's answer
//
// Reads never reach the server: they see the state the informer has seen,
// which may lag a write by the time its watch event takes. Writes carry the
// object's resource version, so a write based on a stale read fails with a
// conflict instead of overwriting a newer state.
#pragma once

#include <concepts>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "kube/cache/cache.h"
#include "kube/client/rest_mapper.h"
#include "kube/labels/selector.h"
#include "kube/meta/object.h"
#include "kube/rest/resource_client.h"
#include "kube/scheme/scheme.h"
#include "kube/types/namespaced_name.h"
#include "utils/error/error.h"

namespace jw::kube::client {

struct ListOptions {
  std::string namespace_name = {};       // empty: all namespaces
  labels::Selector label_selector = {};  // empty: everything
};

struct DeleteAllOfOptions {
  // Needed for a namespaced kind (the API deletes collections one namespace
  // at a time); not used for a cluster-scoped one.
  std::string namespace_name = {};
  labels::Selector label_selector = {};  // empty: every object
};

// Replaces the contents of `dst` with a deep copy of `src`, for objects whose
// type is known only at run time (both must be the same kind).
Result<void> CopyInto(const Object& src, Object& dst);

class Client {
 public:
  Client(std::shared_ptr<rest::RESTClient> rest, cache::Cache& cache, const Scheme& scheme);

  // Reads the object `key` of out's kind from the cache into `out`. The
  // API's NotFound error (`operations.service.ovix.io "x" not found`) when
  // it is not there.
  template <typename T>
  requires std::derived_from<T, Object> Result<void> Get(const NamespacedName& key, T& out) {
    auto cached = GetCached(key, out);
    if (!cached) return Fail(cached.error());
    if constexpr (!std::is_abstract_v<T>) {
      if (const T* typed = dynamic_cast<const T*>(cached->get())) {
        out = *typed;
        return {};
      }
    }
    return CopyInto(**cached, out);
  }

  // Lists the cached objects of the list's item kind into `out`.
  Result<void> List(ListObject& out, const ListOptions& options = {});

  // Writes go straight to the server; `obj` is replaced by its answer (new
  // resource version, defaults, server-set fields).
  Result<void> Create(Object& obj);
  Result<void> Update(Object& obj);
  // Writes only the status (the status subresource).
  Result<void> UpdateStatus(Object& obj);
  // A JSON merge patch of the object.
  Result<void> Patch(Object& obj, const nlohmann::json& merge_patch);
  Result<void> Delete(const Object& obj);
  // Deletes, on the server, every object of sample's kind that the options
  // select (objects with finalizers are marked for deletion, as by Delete).
  Result<void> DeleteAllOf(const Object& sample, const DeleteAllOfOptions& options = {});

  // Kinds and resources as the server's discovery tells them. Made on the
  // first call: most clients never map a kind.
  RESTMapper& Mapper();

  const Scheme& scheme() const { return scheme_; }
  cache::Cache& cache() { return cache_; }

 private:
  Result<cache::ObjectPtr> GetCached(const NamespacedName& key, const Object& sample);
  Result<GroupVersionKind> KindOf(const RuntimeObject& obj) const;
  Result<rest::ResourceClient> ResourceFor(const Object& obj) const;
  // The object's JSON text with its apiVersion and kind.
  Result<rest::Body> Encode(const Object& obj) const;
  // Replaces `obj` by the server's answer and hands that to the cache.
  Result<void> Fill(Object& obj, Result<rest::Body> answer);

  std::shared_ptr<rest::RESTClient> rest_;
  std::once_flag mapper_once_;
  std::unique_ptr<RESTMapper> mapper_;
  cache::Cache& cache_;
  const Scheme& scheme_;
};

}  // namespace jw::kube::client
