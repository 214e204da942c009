// The protobuf form of the built-in kinds that have one (Namespace and
// ConfigMap; kube/core/objects.h), converted to and from the emulator's JSON
// storage through their records. Every other kind is JSON-only, as custom
// resources are on a real server.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tools/apiserver/kinds.h"
#include "tools/apiserver/status.h"
#include "tools/apiserver/store.h"

namespace jw::apiserver {

bool HasProtobufForm(const Kind& kind);

// A request body in the envelope, as the JSON object the handlers check and
// store (apiVersion and kind from the envelope). 400 for a malformed body or
// another kind than the URL's, 415 for a kind without a protobuf form.
ApiResult<nlohmann::json> ProtobufToJson(const Kind& kind, std::string_view body);

// An object of `kind`, or a list of them, in the envelope.
ApiResult<std::string> ObjectToProtobuf(const Kind& kind, const nlohmann::json& object);
ApiResult<std::string> ListToProtobuf(const Kind& kind, const nlohmann::json& list);

// A Status answer (JSON text) in the envelope; nullopt when it is no Status.
std::optional<std::string> StatusToProtobuf(std::string_view status);

}  // namespace jw::apiserver
