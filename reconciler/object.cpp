/*
 * Reads a resource's identity from its metadata in one place, so that logs and errors name it
 * alike.
 */
#include "reconciler/object.h"

#include <fmt/format.h>

namespace jw::reconciler {

ObjectIdentifiers Identifiers(const kube::Object& obj) {
  std::string name = obj.GetName();
  // An unnamed object with generate-name "run-" becomes "run-...".
  if (name.empty() && !obj.GetGenerateName().empty()) name = obj.GetGenerateName() + "...";
  return ObjectIdentifiers{obj.GetNamespace(), std::move(name), obj.GetUID(),
                           obj.GetTypeMeta().Kind};
}

std::string ResourceText(const kube::Object& obj) {
  ObjectIdentifiers id = Identifiers(obj);
  return fmt::format("{} {}/{}", id.Kind, id.Namespace, id.Name);
}

}  // namespace jw::reconciler
