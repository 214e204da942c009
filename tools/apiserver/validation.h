// Checks of object metadata, with the messages a real API server gives.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tools/apiserver/status.h"

namespace jw::apiserver {

// Problems with a DNS (RFC 1123) subdomain; empty when valid.
std::vector<std::string> CheckDNSSubdomain(std::string_view value);
// Problems with a DNS (RFC 1123) label; empty when valid.
std::vector<std::string> CheckDNSLabel(std::string_view value);
// Problems with a label key ([prefix/]name).
std::vector<std::string> CheckQualifiedName(std::string_view value);
// Problems with a label value.
std::vector<std::string> CheckLabelValue(std::string_view value);

// Validates name, labels and annotations of `metadata` (an object).
std::vector<FieldError> ValidateObjectMeta(const nlohmann::json& metadata);

}  // namespace jw::apiserver
