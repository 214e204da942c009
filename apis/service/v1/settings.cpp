/*
 * Pairs each settings record's JW_RECORD_SEPARATE with its JW_RECORD_DEFINE, and gives Settings
 * its resource name and status access.
 */
#include "apis/service/v1/settings.h"

#include "apis/service/v1/groupversion_info.h"
#include "utils/record/proto.h"

namespace jw::apis::service::v1 {

JW_RECORD_DEFINE(SettingsMeta)
JW_RECORD_DEFINE(RuntimeSettingsMeta)
JW_RECORD_DEFINE(NodePresetting)
JW_RECORD_DEFINE(SetupPresetting)
JW_RECORD_DEFINE(SizingSettings)
JW_RECORD_DEFINE(NodeSettings)
JW_RECORD_DEFINE(EndpointSettings)
JW_RECORD_DEFINE(ClusterSettings)
JW_RECORD_DEFINE(DependencySettings)
JW_RECORD_DEFINE(OperatorSettings)
JW_RECORD_DEFINE(SettingsSpec)
JW_RECORD_DEFINE(SettingsStatus)
JW_RECORD_DEFINE(Settings)
JW_RECORD_DEFINE(SettingsList)

kube::ResourceInfo Settings::Resource() {
  return {GroupVersion().WithResource("settings"), std::string(kRecordName), true};
}

v1::CommonStatus& Settings::CommonStatus() {
  // The reference returned below needs an object to point into, and it dangles once Status is
  // reset.
  if (!Status) Status.emplace();
  return Status->CommonStatus;
}

std::string_view Settings::GetPhase() const {
  // Without a status the phase is empty, and none is created.
  return Status ? std::string_view(Status->CommonStatus.Phase) : std::string_view();
}

}  // namespace jw::apis::service::v1
