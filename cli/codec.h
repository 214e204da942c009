// Readers and writers of configuration files: json, toml, yaml (also yml) and
// dotenv (also env). The other extensions of the store's list have none.
#pragma once

#include <string>
#include <string_view>

#include "cli/store.h"
#include "utils/error/error.h"

namespace jw::cli {

// Parses a configuration text; the top level must be a table. Keys are kept
// as written.
Result<Value> DecodeConfig(std::string_view ext, std::string_view text);

// Writes nested tables as a configuration text. Formats without nesting
// (dotenv) join the key path with `delimiter`.
Result<std::string> EncodeConfig(std::string_view ext, const Value& settings,
                                 std::string_view delimiter);

// The same value with every table key in lower case.
Value LowerKeys(const Value& value);

}  // namespace jw::cli
