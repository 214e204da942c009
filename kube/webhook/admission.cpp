/*
 * Turns the JSON of a posted admission review into the JSON answer, leaving the decision to a
 * callback. A refusal is still a successful result here; the error path is for input that cannot
 * be reviewed.
 */
#include "kube/webhook/admission.h"

#include <cctype>

#include "utils/strings/strings.h"

namespace jw::kube::webhook {

Result<std::string> Review(std::string_view body, const Validate& validate) {
  AdmissionReview review;
  if (auto ok = record::FromJsonText(body, review); !ok) {
    return Fail(Errorf("decoding the admission review: {}", ok.error()));
  }
  if (!review.Request) return Fail("the admission review has no request");
  AdmissionResponse response;
  // The API server matches the answer to its request by this uid, so refusals carry it too.
  response.UID = review.Request->UID;
  if (auto ok = validate(*review.Request); ok) {
    response.Allowed = true;
    response.Status.emplace().Code = 200;
  } else {
    ResultStatus& status = response.Status.emplace();
    status.Code = 403;
    status.Message = ok.error().Message();
    status.Reason = "Forbidden";
  }
  AdmissionReview answer;
  answer.TypeMeta.APIVersion = "admission.k8s.io/v1";
  answer.TypeMeta.Kind = "AdmissionReview";
  answer.Response = std::move(response);
  return record::ToJsonText(answer);
}

// For example, "toys.example", "v1" and "Gadget" give "/validate-toys-example-v1-gadget"; an empty
// group leaves two dashes, as in "/validate--v1-pod".
std::string ValidatePath(std::string_view group, std::string_view version, std::string_view kind) {
  std::string path = "/validate-";
  for (char c : group) path += c == '.' ? '-' : c;
  path += "-";
  path += version;
  path += "-";
  path += AsciiLower(kind);
  return path;
}

}  // namespace jw::kube::webhook
