/*
 * Keeps objects in a hash map whose keys are views into the stored objects, so an entry's key and
 * object must change together. Every insertion and replacement goes through PutLocked, which sees
 * to that. Writers hold the mutex exclusively and readers share it; a version check runs under the
 * same lock as the write that depends on it.
 */
#include "kube/cache/store.h"

#include <algorithm>
#include <mutex>

namespace jw::kube::cache {

std::string KeyOf(const Object& obj) {
  const std::string& ns = obj.GetNamespace();
  return ns.empty() ? obj.GetName() : ns + "/" + obj.GetName();
}

// Shifting the first hash into the second makes the order count: a plain xor would give a swapped
// namespace and name the same hash.
std::size_t Store::KeyHash::operator()(const Key& k) const noexcept {
  std::size_t h = std::hash<std::string_view>{}(k.ns);
  return h ^ (std::hash<std::string_view>{}(k.name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// The parts are views into `key` and must not outlive it. A key without a slash is all name.
Store::Key Store::SplitKey(std::string_view key) {
  auto slash = key.find('/');
  if (slash == std::string_view::npos) return {{}, key};
  return {key.substr(0, slash), key.substr(slash + 1)};
}

std::optional<int> CompareResourceVersions(std::string_view a, std::string_view b) {
  auto is_number = [](std::string_view rv) {
    return !rv.empty() && rv.size() <= 19 &&
           std::all_of(rv.begin(), rv.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!is_number(a) || !is_number(b)) return std::nullopt;
  // Equal-length digit strings compare like their numbers (leading zeros aside).
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  // With leading zeros gone, more digits mean a larger number: 99 against 100 gives -1. Zero
  // itself is empty by now and sorts first.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

ObjectPtr Store::Put(ObjectPtr obj) {
  std::unique_lock lock(mu_);
  return PutLocked(std::move(obj));
}

// Turns away only what is known to be older; equal versions and ones that do not compare are
// stored.
Store::PutResult Store::PutUnlessStale(ObjectPtr obj) {
  std::unique_lock lock(mu_);
  if (auto it = items_.find(KeyOfObject(*obj)); it != items_.end()) {
    auto order =
        CompareResourceVersions(obj->GetResourceVersion(), it->second->GetResourceVersion());
    if (order && *order < 0) return {it->second, true};
  }
  return {PutLocked(std::move(obj)), false};
}

// Stricter than PutUnlessStale: an absent key, an equal version or one that does not compare
// leaves the store as it is.
bool Store::ReplaceIfNewer(ObjectPtr obj) {
  std::unique_lock lock(mu_);
  auto it = items_.find(KeyOfObject(*obj));
  if (it == items_.end()) return false;
  auto order = CompareResourceVersions(obj->GetResourceVersion(), it->second->GetResourceVersion());
  if (!order || *order <= 0) return false;
  PutLocked(std::move(obj));
  return true;
}

// The caller holds `mu_` exclusively. Keys cannot be changed inside the map, so the node is taken
// out, given its new key and object, and put back.
ObjectPtr Store::PutLocked(ObjectPtr obj) {
  Key key = KeyOfObject(*obj);
  auto node = items_.extract(key);
  if (node.empty()) {
    items_.emplace(key, std::move(obj));
    return nullptr;
  }
  // The node's key must point into the new object before the old one goes.
  ObjectPtr old = std::move(node.mapped());
  node.key() = key;
  node.mapped() = std::move(obj);
  items_.insert(std::move(node));
  return old;
}

ObjectPtr Store::Remove(const std::string& key) {
  std::unique_lock lock(mu_);
  auto node = items_.extract(SplitKey(key));
  return node.empty() ? nullptr : std::move(node.mapped());
}

ObjectPtr Store::Get(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = items_.find(SplitKey(key));
  return it == items_.end() ? nullptr : it->second;
}

std::vector<ObjectPtr> Store::List(std::string_view ns) const {
  std::shared_lock lock(mu_);
  std::vector<ObjectPtr> out;
  out.reserve(items_.size());
  for (const auto& [key, obj] : items_) {
    if (ns.empty() || obj->GetNamespace() == ns) out.push_back(obj);
  }
  return out;
}

std::vector<std::string> Store::Keys() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(items_.size());
  // Builds strings of their own, which stay valid after the lock is released.
  for (const auto& [key, obj] : items_) out.push_back(KeyOf(*obj));
  return out;
}

std::size_t Store::Size() const {
  std::shared_lock lock(mu_);
  return items_.size();
}

}  // namespace jw::kube::cache
