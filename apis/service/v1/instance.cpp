/*
 * Supplies the separately defined record code of the instance types, the resource name, and access
 * to the status.
 */
#include "apis/service/v1/instance.h"

#include "apis/service/v1/groupversion_info.h"
#include "utils/record/proto.h"

namespace jw::apis::service::v1 {

JW_RECORD_DEFINE(InstanceDependency)
JW_RECORD_DEFINE(InstanceSpec)
JW_RECORD_DEFINE(InstanceStatus)
JW_RECORD_DEFINE(Instance)
JW_RECORD_DEFINE(InstanceList)

kube::ResourceInfo Instance::Resource() {
  return {GroupVersion().WithResource("instances"), std::string(kRecordName), true};
}

v1::CommonStatus& Instance::CommonStatus() {
  // Attaching first keeps the dereference below valid, but it means a call made just to read
  // changes the object.
  if (!Status) Status.emplace();
  return Status->CommonStatus;
}

std::string_view Instance::GetPhase() const {
  return Status ? std::string_view(Status->CommonStatus.Phase) : std::string_view();
}

}  // namespace jw::apis::service::v1
