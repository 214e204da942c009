/*
 * Tells callers how nodes are addressed as a resource and opens the optional status to them:
 * CommonStatus() creates a missing status, while GetPhase() leaves it absent and returns an empty
 * view.
 */
#include "apis/service/v1/node.h"

#include "apis/service/v1/groupversion_info.h"
#include "utils/record/proto.h"

namespace jw::apis::service::v1 {

JW_RECORD_DEFINE(NodeSpec)
JW_RECORD_DEFINE(NodeStatus)
JW_RECORD_DEFINE(Node)
JW_RECORD_DEFINE(NodeList)

kube::ResourceInfo Node::Resource() {
  return {GroupVersion().WithResource("nodes"), std::string(kRecordName), true};
}

v1::CommonStatus& Node::CommonStatus() {
  if (!Status) Status.emplace();
  return Status->CommonStatus;
}

std::string_view Node::GetPhase() const {
  return Status ? std::string_view(Status->CommonStatus.Phase) : std::string_view();
}

}  // namespace jw::apis::service::v1
