/*
 * Gives callers one-step reads of an Operation's optional spec and status. Where the part is
 * absent they return an empty view, false or a shared empty JSON value and leave the operation as
 * it is; CommonStatus() is the exception, since it creates the status it returns.
 */
#include "apis/service/v1/operation.h"

#include "apis/service/v1/groupversion_info.h"
#include "utils/record/proto.h"

namespace jw::apis::service::v1 {

JW_RECORD_DEFINE(OperationSpec)
JW_RECORD_DEFINE(OperationStatus)
JW_RECORD_DEFINE(Operation)
JW_RECORD_DEFINE(OperationList)

kube::ResourceInfo Operation::Resource() {
  return {GroupVersion().WithResource("operations"), std::string(kRecordName), true};
}

v1::CommonStatus& Operation::CommonStatus() {
  if (!Status) Status.emplace();
  return Status->CommonStatus;
}

std::string_view Operation::GetPhase() const {
  return Status ? std::string_view(Status->CommonStatus.Phase) : std::string_view();
}

std::string_view Operation::GetProcedure() const {
  return Spec ? std::string_view(Spec->Procedure) : std::string_view();
}

const record::RawJSON& Operation::GetArguments() const {
  // Static because the method returns a reference, which has to outlive the call when there is no
  // spec.
  static const record::RawJSON kNone;
  return Spec ? Spec->Arguments : kNone;
}

bool Operation::GetCancel() const {
  return Spec && Spec->Cancel;
}

const record::RawJSON& Operation::GetValues() const {
  static const record::RawJSON kNone;
  return Status ? Status->Values : kNone;
}

std::string_view Operation::GetReason() const {
  return Status ? std::string_view(Status->CommonStatus.Reason) : std::string_view();
}

}  // namespace jw::apis::service::v1
