/*
 * Gives the state records their separate definitions and ties State to its resource name and to a
 * status that is created on first use.
 */
#include "apis/service/v1/state.h"

#include "apis/service/v1/groupversion_info.h"
#include "utils/record/proto.h"

namespace jw::apis::service::v1 {

JW_RECORD_DEFINE(StateMeta)
JW_RECORD_DEFINE(NodeState)
JW_RECORD_DEFINE(EndpointState)
JW_RECORD_DEFINE(ClusterState)
JW_RECORD_DEFINE(DependencyState)
JW_RECORD_DEFINE(InstanceState)
JW_RECORD_DEFINE(StateStatus)
JW_RECORD_DEFINE(State)
JW_RECORD_DEFINE(StateList)

kube::ResourceInfo State::Resource() {
  return {GroupVersion().WithResource("states"), std::string(kRecordName), true};
}

v1::CommonStatus& State::CommonStatus() {
  if (!Status) Status.emplace();
  return Status->CommonStatus;
}

std::string_view State::GetPhase() const {
  // The view borrows the text held in Status, so copy it before changing or clearing the status.
  return Status ? std::string_view(Status->CommonStatus.Phase) : std::string_view();
}

}  // namespace jw::apis::service::v1
