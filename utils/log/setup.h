// Logging set-up of an operational command: builds the configured handler and
// makes it the process default, from which moment the framework logger writes
// through it.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "utils/error/error.h"
#include "utils/log/log.h"

namespace jw::log {

// The level names offered in help texts ("warn" is accepted too).
inline constexpr std::array<std::string_view, 5> kLogLevels = {"trace", "debug", "info", "warning",
                                                               "error"};

// "trace", "debug", "info", "warn", "warning", "error" in any letter case;
// anything else is the error "unknown log level: <value as given>".
Result<Level> ParseLogLevel(std::string_view value);

// The handler of a format: "json", "keyvalue" (or "text"), "pretty" (coloured
// when `colour`); anything else is the error "unknown log format: <format>".
Result<std::shared_ptr<const Handler>> NewFormatHandler(std::string_view format, int fd,
                                                        Level min_level, bool colour = false);

// Parses the level, resolves the target ("stderr", "stdout", or "file", which
// opens `file_path` for appending, creating it with mode 0660 and keeping it
// open for the life of the process), builds the handler of `format` and makes
// a logger with it the process default. Runs once per process, before the
// command's own work starts.
Result<void> SetupLogger(std::string_view level, std::string_view format, std::string_view target,
                         std::string_view file_path);

}  // namespace jw::log
