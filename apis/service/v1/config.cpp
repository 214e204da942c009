/*
 * Holds the out-of-line record definitions of the configuration types, and gives Config its
 * resource identity and the status access used by shared code.
 */
#include "apis/service/v1/config.h"

#include "apis/service/v1/groupversion_info.h"
#include "utils/record/proto.h"

namespace jw::apis::service::v1 {

JW_RECORD_DEFINE(ConfigExtension)
JW_RECORD_DEFINE(ConfigMeta)
JW_RECORD_DEFINE(ConfigRuntimeMeta)
JW_RECORD_DEFINE(NodeConfig)
JW_RECORD_DEFINE(EndpointConfig)
JW_RECORD_DEFINE(ClusterConfig)
JW_RECORD_DEFINE(InstanceConfig)
JW_RECORD_DEFINE(ConfigStatus)
JW_RECORD_DEFINE(Config)
JW_RECORD_DEFINE(ConfigList)

kube::ResourceInfo Config::Resource() {
  return {GroupVersion().WithResource("configs"), std::string(kRecordName), true};
}

v1::CommonStatus& Config::CommonStatus() {
  // Ensures the dereference below has a status, leaving an existing one untouched.
  if (!Status) Status.emplace();
  return Status->CommonStatus;
}

std::string_view Config::GetPhase() const {
  // No status yields an empty view, not an error.
  return Status ? std::string_view(Status->CommonStatus.Phase) : std::string_view();
}

}  // namespace jw::apis::service::v1
