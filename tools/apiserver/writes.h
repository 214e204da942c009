// The rules every write of an object follows, shared by the writes of objects.cpp and
// server-side apply (apply.cpp).
#pragma once

#include <httplib.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "tools/apiserver/store.h"

namespace jw::apiserver {

// The media type of server-side apply (apply.cpp): a PATCH with the manager's
// configuration in YAML (or JSON, which is YAML too).
inline constexpr std::string_view kApplyPatchType = "application/apply-patch+yaml";

// The 422 answer for a patch's options that do not go together.
ApiError InvalidPatchOptions(const std::vector<FieldError>& errors);

// The request's dryRun values: "All" or none (400 for any other).
ApiResult<bool> DryRun(const httplib::Request& req);

// The object an update produces from `body` on top of `old` (whole object, or only the
// status for the status subresource). Checks names, the resource version and metadata,
// and keeps what the server owns (uid, creation time, generation, managed fields).
ApiResult<nlohmann::json> PrepareUpdate(const Kind& kind, const StoredObject& old,
                                        nlohmann::json body, bool status, std::string_view url_ns,
                                        std::string_view url_name);

// The write decision for a prepared object (pruned by its schema, its managed fields
// recorded): unchanged objects are kept as they are (no new version, no event), a change
// outside metadata and status is a new generation, and an object being deleted goes
// when its last finalizer does.
Mutation Settle(const Kind& kind, const StoredObject& old, nlohmann::json next, int64_t next_rv);

}  // namespace jw::apiserver
