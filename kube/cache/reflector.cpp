/*
 * Brings the store in line with one watcher event and returns what changed. A complete list is
 * compared with the store in Replace; a single object is put or removed directly. The store
 * already holds the new state when the changes are returned, so whoever announces them can read it
 * there.
 */
#include "kube/cache/reflector.h"

#include <unordered_map>

namespace jw::kube::cache {

std::vector<Reflector::Change> Reflector::Apply(Watcher::Event event) {
  if (auto* listed = std::get_if<Watcher::Relisted>(&event)) {
    return Replace(std::move(listed->objects));
  }
  if (auto* deleted = std::get_if<Watcher::Deleted>(&event)) {
    store_.Remove(KeyOf(*deleted->object));
    // Reported even if the store had no such object; the change carries the event's object.
    return {{Change::Type::Deleted, nullptr, std::move(deleted->object)}};
  }
  ObjectPtr obj = std::move(std::get<Watcher::Applied>(event).object);
  Store::PutResult put = store_.PutUnlessStale(obj);
  if (put.stale) {
    // A write through the client put a newer state in already; that
    // write's own event is still to come and announces it.
    log::Trace("stale watch event skipped", log_, "object", KeyOf(*obj), "resourceVersion",
               obj->GetResourceVersion());
    return {};
  }
  if (put.replaced) return {{Change::Type::Updated, std::move(put.replaced), std::move(obj)}};
  return {{Change::Type::Added, nullptr, std::move(obj)}};
}

// `before` starts as the whole store and loses each object the list names, so what remains has
// vanished: with a and b stored, a list of b and c adds c and deletes a.
std::vector<Reflector::Change> Reflector::Replace(std::vector<ObjectPtr> objects) {
  std::unordered_map<std::string, ObjectPtr> before;
  for (ObjectPtr& obj : store_.List()) before.emplace(KeyOf(*obj), std::move(obj));
  std::vector<Change> changes;
  changes.reserve(objects.size() + before.size());
  for (ObjectPtr& obj : objects) {
    ObjectPtr old;
    if (auto it = before.find(KeyOf(*obj)); it != before.end()) {
      old = std::move(it->second);
      before.erase(it);
    }
    // Versions that do not compare count as older (-1), so the listed object wins. Stored 12
    // against listed 9 gives 1 and keeps the stored one.
    if (old && (old->GetResourceVersion() == obj->GetResourceVersion() ||
                CompareResourceVersions(old->GetResourceVersion(), obj->GetResourceVersion())
                        .value_or(-1) > 0)) {
      // Unchanged (or newer through a write): keep the stored object,
      // announce it as a resync.
      changes.push_back({Change::Type::Updated, old, old});
      continue;
    }
    store_.Put(obj);
    if (old) {
      changes.push_back({Change::Type::Updated, std::move(old), std::move(obj)});
    } else {
      changes.push_back({Change::Type::Added, nullptr, std::move(obj)});
    }
  }
  for (auto& [key, gone] : before) {
    store_.Remove(key);
    changes.push_back({Change::Type::Deleted, nullptr, std::move(gone)});
  }
  return changes;
}

}  // namespace jw::kube::cache
