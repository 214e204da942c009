/*
 * Provides the out-of-line record code of the endpoint types and the Endpoint methods that name
 * its resource and reach its shared status.
 */
#include "apis/service/v1/endpoint.h"

#include "apis/service/v1/groupversion_info.h"
#include "utils/record/proto.h"

namespace jw::apis::service::v1 {

JW_RECORD_DEFINE(EndpointSpec)
JW_RECORD_DEFINE(EndpointBackend)
JW_RECORD_DEFINE(EndpointStatus)
JW_RECORD_DEFINE(EndpointStatusWithVo)
JW_RECORD_DEFINE(Endpoint)
JW_RECORD_DEFINE(EndpointList)

kube::ResourceInfo Endpoint::Resource() {
  return {GroupVersion().WithResource("endpoints"), std::string(kRecordName), true};
}

v1::CommonStatus& Endpoint::CommonStatus() {
  // The caller gets a writable reference, so a missing status is created first; merely calling
  // this changes the object.
  if (!Status) Status.emplace();
  return Status->EndpointStatus.CommonStatus;
}

// Never creates a status: without one the phase is empty. Otherwise the view points into Status
// and is valid only while that text stays unchanged.
std::string_view Endpoint::GetPhase() const {
  return Status ? std::string_view(Status->EndpointStatus.CommonStatus.Phase) : std::string_view();
}

}  // namespace jw::apis::service::v1
