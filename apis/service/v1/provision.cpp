/*
 * Supplies the out-of-line half of each provision record marked JW_RECORD_SEPARATE in the header,
 * then names Provision's resource and gives access to its common status part.
 */
#include "apis/service/v1/provision.h"

#include "apis/service/v1/groupversion_info.h"
#include "utils/record/proto.h"

namespace jw::apis::service::v1 {

JW_RECORD_DEFINE(ProvisionMeta)
JW_RECORD_DEFINE(RuntimeProvisionMeta)
JW_RECORD_DEFINE(NodeProvision)
JW_RECORD_DEFINE(EndpointProvision)
JW_RECORD_DEFINE(ClusterProvision)
JW_RECORD_DEFINE(MetaDependencyProvision)
JW_RECORD_DEFINE(PrimaryDependencyProvision)
JW_RECORD_DEFINE(ProvisionSpec)
JW_RECORD_DEFINE(ProvisionStatus)
JW_RECORD_DEFINE(Provision)
JW_RECORD_DEFINE(ProvisionList)

kube::ResourceInfo Provision::Resource() {
  return {GroupVersion().WithResource("provisions"), std::string(kRecordName), true};
}

v1::CommonStatus& Provision::CommonStatus() {
  // Asking for the status creates it, so GetStatus is no longer null afterwards; GetPhase only
  // looks.
  if (!Status) Status.emplace();
  return Status->CommonStatus;
}

std::string_view Provision::GetPhase() const {
  return Status ? std::string_view(Status->CommonStatus.Phase) : std::string_view();
}

}  // namespace jw::apis::service::v1
