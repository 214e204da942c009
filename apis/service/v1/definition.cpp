/*
 * Holds the out-of-line record definitions of the definition types, gives Definition its resource
 * identity and status access, and derives a reference to a definition from its namespace and spec.
 */
#include "apis/service/v1/definition.h"

#include "apis/service/v1/groupversion_info.h"
#include "utils/record/proto.h"

namespace jw::apis::service::v1 {

JW_RECORD_DEFINE(SettingDefinition)
JW_RECORD_DEFINE(DefinitionMeta)
JW_RECORD_DEFINE(RuntimeDefinitionMeta)
JW_RECORD_DEFINE(SettingOverride)
JW_RECORD_DEFINE(RunDependency)
JW_RECORD_DEFINE(NodeDefinition)
JW_RECORD_DEFINE(SpecificSizingDefinition)
JW_RECORD_DEFINE(NodePredefinition)
JW_RECORD_DEFINE(SetupPredefinition)
JW_RECORD_DEFINE(ClusterSizing)
JW_RECORD_DEFINE(EndpointDefinition)
JW_RECORD_DEFINE(EndpointAssignment)
JW_RECORD_DEFINE(ClusterDefinition)
JW_RECORD_DEFINE(Operator)
JW_RECORD_DEFINE(DefinitionSpec)
JW_RECORD_DEFINE(DefinitionStatus)
JW_RECORD_DEFINE(Definition)
JW_RECORD_DEFINE(DefinitionList)

kube::ResourceInfo Definition::Resource() {
  return {GroupVersion().WithResource("definitions"), std::string(kRecordName), true};
}

v1::CommonStatus& Definition::CommonStatus() {
  // Makes the status on first use.
  if (!Status) Status.emplace();
  return Status->CommonStatus;
}

std::string_view Definition::GetPhase() const {
  return Status ? std::string_view(Status->CommonStatus.Phase) : std::string_view();
}

}  // namespace jw::apis::service::v1

namespace jw::apis::service::v1 {

// Returns a new value, not a view into the object. The namespace serves as vendor: namespace "a"
// with spec name "b" and version "1" prints as "a/b@1". Without a spec only the vendor is filled,
// giving "a/@".
DefinitionReference Definition::GetDefinitionReference() const {
  DefinitionReference ref;
  ref.Vendor = GetNamespace();
  if (Spec) {
    ref.Name = Spec->RuntimeDefinitionMeta.DefinitionMeta.Name;
    ref.Version = Spec->Version;
  }
  return ref;
}

}  // namespace jw::apis::service::v1
