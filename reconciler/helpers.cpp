/*
 * Puts a resource's identity into an error's text and tells the cluster's temporary answers from
 * other errors.
 */
#include "reconciler/helpers.h"

#include "kube/errors/status.h"
#include "reconciler/object.h"

namespace jw::reconciler {

Error NewObjectError(std::string_view message, const kube::Object& obj, const Error& cause) {
  ObjectIdentifiers id = Identifiers(obj);
  return Errorf("{} {} \"{}/{}\": {}", message, id.Kind, id.Namespace, id.Name, cause);
}

bool IsAPIError(const Error& err) {
  // Without a status in the chain there is no answer to classify.
  if (kube::StatusOf(err) == nullptr) return false;
  return kube::IsInvalid(err) || kube::IsConflict(err) || kube::IsInternalError(err) ||
         kube::IsServiceUnavailable(err) || kube::IsTooManyRequests(err);
}

}  // namespace jw::reconciler
