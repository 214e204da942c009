// Events a watch turns into requests, and the filters (predicates) that
// decide which of them pass.
#pragma once

#include <functional>
#include <vector>

#include "kube/cache/store.h"
#include "kube/labels/selector.h"

namespace jw::kube::controller {

struct CreateEvent {
  cache::ObjectPtr Object;
};
struct UpdateEvent {
  cache::ObjectPtr ObjectOld;
  cache::ObjectPtr ObjectNew;
};
struct DeleteEvent {
  cache::ObjectPtr Object;
};
// An event from outside the cluster (for example a finished process).
struct GenericEvent {
  cache::ObjectPtr Object;
};

// Each function answers whether the event passes; a missing one passes all.
struct Predicate {
  std::function<bool(const CreateEvent&)> Create;
  std::function<bool(const UpdateEvent&)> Update;
  std::function<bool(const DeleteEvent&)> Delete;
  std::function<bool(const GenericEvent&)> Generic;
};

// Passes events of objects whose labels match; for updates the new state of
// the object is tested.
Predicate LabelSelectorPredicate(labels::Selector selector);

// True when every predicate lets the event pass.
template <typename Event>
bool PassesAll(const std::vector<Predicate>& predicates, const Event& event) {
  for (const Predicate& p : predicates) {
    if constexpr (std::is_same_v<Event, CreateEvent>) {
      if (p.Create && !p.Create(event)) return false;
    } else if constexpr (std::is_same_v<Event, UpdateEvent>) {
      if (p.Update && !p.Update(event)) return false;
    } else if constexpr (std::is_same_v<Event, DeleteEvent>) {
      if (p.Delete && !p.Delete(event)) return false;
    } else {
      if (p.Generic && !p.Generic(event)) return false;
    }
  }
  return true;
}

}  // namespace jw::kube::controller
