/*
 * Builds a predicate whose four functions share one label test on the event's object.
 */
#include "kube/controller/event.h"

namespace jw::kube::controller {

Predicate LabelSelectorPredicate(labels::Selector selector) {
  auto matches = [selector = std::move(selector)](const cache::ObjectPtr& obj) {
    // A null object never matches, so its event is filtered out.
    return obj != nullptr && selector.Matches(obj->GetLabels());
  };
  return Predicate{
      [matches](const CreateEvent& e) { return matches(e.Object); },
      [matches](const UpdateEvent& e) { return matches(e.ObjectNew); },
      [matches](const DeleteEvent& e) { return matches(e.Object); },
      [matches](const GenericEvent& e) { return matches(e.Object); },
  };
}

}  // namespace jw::kube::controller
