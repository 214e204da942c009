// Base64: the standard alphabet, padded (kubeconfig data fields, basic
// authentication), and the URL alphabet without padding (opaque tokens).
#pragma once

#include <string>
#include <string_view>

#include "utils/error/error.h"

namespace jw {

std::string Base64Encode(std::string_view data);
// Ignores white space (line breaks in long values); padding is optional.
Result<std::string> Base64Decode(std::string_view text);

std::string Base64URLEncode(std::string_view data);
// Padding, if any, is ignored.
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace jw
