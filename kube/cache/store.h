// The store of an informer: the current objects of one kind, keyed by
// "namespace/name".
//
// Objects are immutable once stored (std::shared_ptr<const Object>), so a
// reader holds a consistent object without a lock and copies it when it needs
// a mutable one. All operations are safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kube/meta/object.h"
#include "kube/types/namespaced_name.h"

namespace jw::kube::cache {

using ObjectPtr = std::shared_ptr<const Object>;

// "namespace/name", or the name for cluster-scoped objects.
std::string KeyOf(const Object& obj);
inline std::string KeyOf(const NamespacedName& name) { return name.String(); }

// Resource versions are opaque strings to clients; only when both are
// decimal integers (as the API server hands them out) is one known to be
// newer. Answers <0, 0 or >0 like a comparison, or nullopt when unknown.
std::optional<int> CompareResourceVersions(std::string_view a, std::string_view b);

class Store {
 public:
  // Stores `obj` under its key; answers the object it replaced (or null).
  ObjectPtr Put(ObjectPtr obj);

  struct PutResult {
    ObjectPtr replaced;  // the object that was stored before (or null)
    bool stale = false;  // `obj` was older than the stored object and not stored
  };
  // Stores `obj` unless the stored object is known to be newer.
  PutResult PutUnlessStale(ObjectPtr obj);
  // Replaces the stored object by `obj` only when `obj` is known to be newer;
  // never adds. Answers whether it replaced.
  bool ReplaceIfNewer(ObjectPtr obj);
  // Removes the object under `key`; answers it (or null).
  ObjectPtr Remove(const std::string& key);

  ObjectPtr Get(const std::string& key) const;
  // Every object, or those of one namespace ("" for all), in no particular order.
  std::vector<ObjectPtr> List(std::string_view ns = {}) const;
  std::vector<std::string> Keys() const;
  std::size_t Size() const;

 private:
  // Keys point into the stored object's own namespace and name (kept alive
  // by the entry), which saves a key string per object in large caches.
  struct Key {
    std::string_view ns;
    std::string_view name;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  ObjectPtr PutLocked(ObjectPtr obj);
  static Key KeyOfObject(const Object& obj) { return {obj.GetNamespace(), obj.GetName()}; }
  // "namespace/name" or "name".
  static Key SplitKey(std::string_view key);

  mutable std::shared_mutex mu_;
  std::unordered_map<Key, ObjectPtr, KeyHash> items_;
};

}  // namespace jw::kube::cache
