/*
 * Holds the out-of-line record definitions of the shared types and builds the two text forms of a
 * definition reference.
 */
#include "apis/service/v1/common.h"

#include "utils/record/proto.h"

namespace jw::apis::service::v1 {

JW_RECORD_DEFINE(DefinitionReference)
JW_RECORD_DEFINE(Limits)
JW_RECORD_DEFINE(Flag)
JW_RECORD_DEFINE(AssignedFlag)
JW_RECORD_DEFINE(KeyValue)
JW_RECORD_DEFINE(NodeFlag)
JW_RECORD_DEFINE(OwnedValue)
JW_RECORD_DEFINE(TopologyQuery)
JW_RECORD_DEFINE(ProtoPort)
JW_RECORD_DEFINE(EndpointAddress)
JW_RECORD_DEFINE(EndpointsGrouped)
JW_RECORD_DEFINE(SizingRange)
JW_RECORD_DEFINE(ExtensionEntry)

}  // namespace jw::apis::service::v1

namespace jw::apis::service::v1 {

// With vendor "a", name "b" and version "1" this gives "a/b@1"; the separators stay even when a
// part is empty.
std::string DefinitionReference::Pretty() const {
  return Vendor + "/" + Name + "@" + Version;
}

std::string DefinitionReference::Self() const {
  return Vendor + "/" + Name;
}

}  // namespace jw::apis::service::v1
