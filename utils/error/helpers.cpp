/*
 * Builds an error whose text names an object by kind, namespace and name, with the cause wrapped.
 */
#include "utils/error/helpers.h"

#include "utils/object/object.h"

namespace jw {

Error NewObjectError(std::string_view message, const kube::Object& obj, const Error& cause) {
  object::ObjectIdentifiers id = object::Identifiers(obj);
  return Errorf("{} {} \"{}/{}\": {}", message, id.Kind, id.Namespace, id.Name, cause);
}

}  // namespace jw
