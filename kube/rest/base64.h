// Base64 (standard alphabet, padded) for kubeconfig data fields and basic
// authentication.
#pragma once

#include <string>
#include <string_view>

#include "utils/error/error.h"

namespace jw::kube::rest {

std::string Base64Encode(std::string_view data);
// Ignores white space (line breaks in long values); padding is optional.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace jw::kube::rest
