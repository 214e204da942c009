/*
 * Supplies the separately defined record code of Environment and its list, and ties the kind to
 * the resource name "environments".
 */
#include "apis/service/v1/environment.h"

#include "apis/service/v1/groupversion_info.h"
#include "utils/record/proto.h"

namespace jw::apis::service::v1 {

JW_RECORD_DEFINE(Environment)
JW_RECORD_DEFINE(EnvironmentList)

kube::ResourceInfo Environment::Resource() {
  return {GroupVersion().WithResource("environments"), std::string(kRecordName), true};
}

}  // namespace jw::apis::service::v1
