#include "reconciler/helpers.h"

#include "reconciler/object.h"

namespace jw::reconciler {

Error NewObjectError(std::string_view message, const kube::Object& obj, const Error& cause) {
  ObjectIdentifiers id = Identifiers(obj);
  return Errorf("{} {} \"{}/{}\": {}", message, id.Kind, id.Namespace, id.Name, cause);
}

}  // namespace jw::reconciler
