// The reflector: applies the watcher's events to a store and tells what
// changed, so that the informer can announce it.
#pragma once

#include <vector>

#include "kube/cache/store.h"
#include "kube/cache/watcher.h"
#include "utils/log/log.h"

namespace jw::kube::cache {

class Reflector {
 public:
  // One change of the store. `old` is null for an add; for a resync (an
  // object that a new list brought unchanged) `old` and `obj` are the same.
  struct Change {
    enum class Type { Added, Updated, Deleted };
    Type type;
    ObjectPtr old;
    ObjectPtr obj;
  };

  Reflector(Store& store, log::Logger logger) : store_(store), log_(std::move(logger)) {}

  // Applies `event` to the store. A complete list is compared with the
  // store: objects that appeared are added, vanished ones deleted, changed
  // ones updated, and unchanged ones (or ones a write made newer) announced
  // as a resync, because changes in a gap between watches are unknown. An
  // applied object older than the stored one (a write put a newer state in
  // already) changes nothing.
  std::vector<Change> Apply(Watcher::Event event);

 private:
  std::vector<Change> Replace(std::vector<ObjectPtr> objects);

  Store& store_;
  const log::Logger log_;
};

}  // namespace jw::kube::cache
