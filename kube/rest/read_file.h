// Reading a whole (small) file: certificates, keys, tokens, kubeconfigs.
#pragma once

#include <string>
#include <string_view>

#include "utils/error/error.h"

namespace jw::kube::rest {

// The file's bytes; the error reads "open <path>: <system text>" (or "read").
Result<std::string> ReadFile(const std::string& path);

}  // namespace jw::kube::rest
