// The logging flags of the root command and the logging set-up of an
// operational command.
#pragma once

#include <string_view>

#include "cli/command.h"
#include "cli/store.h"
#include "utils/error/error.h"

namespace jw::cli {

// Registers log-level, log-target, log-format and log-file-path (names built
// with `delimiter`) as persistent flags of `root`.
void InitLog(Command& root, std::string_view delimiter);

// Reads the logging keys from `store` and makes the configured handler the
// process default.
Result<void> SetupLogger(const Store& store, std::string_view delimiter);

}  // namespace jw::cli
