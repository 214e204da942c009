// Who wrote which fields, recorded in metadata.managedFields as a real server records
// the writes that are no apply: one entry per manager (and subresource) with operation
// "Update", the time of its last change and the fields it set, in the FieldsV1 form
// ({"f:spec": {"f:procedure": {}}}). A write makes the fields it changed its manager's
// and no other manager's; fields it removed belong to nobody. Lists are atomic: a list
// is one field. A write that changes nothing changes no entry.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace jw::apiserver {

// The manager of a write: the fieldManager parameter, else the client's User-Agent up
// to its first "/" ("kubectl"), as a real server derives it; empty when there is
// neither. Longer names than the server takes (128 bytes) are cut.
std::string FieldManagerOf(std::string_view field_manager, std::string_view user_agent);

// Records the write of `manager` that turned `before` (null: a create) into `next` in
// next's metadata.managedFields (taken over from `before`). `status` writes go to the
// manager's entry of the status subresource and count only the status; other writes
// count spec, the rest of the content and the labels, annotations, finalizers and
// owner references, and, where status is a subresource, not the status.
void RecordWrite(nlohmann::json& next, const nlohmann::json* before, const std::string& manager,
                 const std::string& api_version, bool status, bool has_status_subresource,
                 const std::string& now);

}  // namespace jw::apiserver
