/*
 * Holds the out-of-line record definitions of the cluster types, and gives Cluster its resource
 * identity and status access: CommonStatus creates a missing status, GetPhase does not.
 */
#include "apis/service/v1/cluster.h"

#include "apis/service/v1/groupversion_info.h"
#include "utils/record/proto.h"

namespace jw::apis::service::v1 {

JW_RECORD_DEFINE(ClusterSpec)
JW_RECORD_DEFINE(ClusterStatus)
JW_RECORD_DEFINE(ClusterStatusWithEndpoints)
JW_RECORD_DEFINE(Cluster)
JW_RECORD_DEFINE(ClusterList)

kube::ResourceInfo Cluster::Resource() {
  return {GroupVersion().WithResource("clusters"), std::string(kRecordName), true};
}

v1::CommonStatus& Cluster::CommonStatus() {
  if (!Status) Status.emplace();
  return Status->ClusterStatus.CommonStatus;
}

std::string_view Cluster::GetPhase() const {
  // The view borrows the phase text; without a status it is empty.
  return Status ? std::string_view(Status->ClusterStatus.CommonStatus.Phase) : std::string_view();
}

}  // namespace jw::apis::service::v1
