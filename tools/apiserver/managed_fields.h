// Who wrote which fields, recorded in metadata.managedFields as a real server records
// them: one entry per manager (and subresource) and operation, the time of its last
// change and its fields in the FieldsV1 form ({"f:spec": {"f:procedure": {}}}). An
// "Update" entry holds the fields its writes changed: a write makes them its manager's
// and no other manager's, and fields it removed belong to nobody. "Apply" entries
// (server-side apply, apply.cpp) hold the fields of the manager's applied configuration.
// Lists are atomic: a list is one field. A write that changes nothing changes no entry.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace jw::apiserver {

// The longest manager name the server keeps (bytes).
inline constexpr size_t kMaxManagerLength = 128;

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

// The part of an object that a write is about: for the status subresource the status;
// otherwise all but apiVersion, kind, metadata (labels, annotations, finalizers and
// owner references aside) and, where status is a subresource, the status.
nlohmann::json TrackedPart(const nlohmann::json& object, bool status, bool has_status_subresource);

// Field sets in the FieldsV1 form: a member with an empty object is a field owned whole
// (a scalar, a list, an empty object), one with members a prefix of owned fields.
//
// The fields of `after` that differ from `before` (those only in `after` included) go to
// `changed`, those only in `before` to `removed`.
void DiffFields(const nlohmann::json& before, const nlohmann::json& after, nlohmann::json& changed,
                nlohmann::json& removed);
// Adds the fields of `b` to `a`.
void UnionFields(nlohmann::json& a, const nlohmann::json& b);
// Takes the fields of `b` (and what lies under them) from `a`; a prefix left empty goes too.
void SubtractFields(nlohmann::json& a, const nlohmann::json& b);
// Every field of a value.
nlohmann::json FieldsOf(const nlohmann::json& part);

// Entries in the order a real server keeps them: Apply before Update, then by time,
// manager, apiVersion and subresource.
void SortEntries(nlohmann::json& entries);

}  // namespace jw::apiserver
