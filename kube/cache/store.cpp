#include "kube/cache/store.h"

#include <mutex>

namespace jw::kube::cache {

std::string KeyOf(const Object& obj) {
  const std::string& ns = obj.GetNamespace();
  return ns.empty() ? obj.GetName() : ns + "/" + obj.GetName();
}

ObjectPtr Store::Put(ObjectPtr obj) {
  std::string key = KeyOf(*obj);
  std::unique_lock lock(mu_);
  ObjectPtr& slot = items_[std::move(key)];
  slot.swap(obj);
  return obj;
}

ObjectPtr Store::Remove(const std::string& key) {
  std::unique_lock lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return nullptr;
  ObjectPtr old = std::move(it->second);
  items_.erase(it);
  return old;
}

ObjectPtr Store::Get(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = items_.find(key);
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
  for (const auto& [key, obj] : items_) out.push_back(key);
  return out;
}

std::size_t Store::Size() const {
  std::shared_lock lock(mu_);
  return items_.size();
}

}  // namespace jw::kube::cache
