// Whole files and folders, as several layers read and make them.
#pragma once

#include <sys/types.h>

#include <string>

#include "utils/error/error.h"

namespace jw {

// The file's bytes; the error reads "open <path>: <system text>" (or "read").
Result<std::string> ReadFile(const std::string& path);

// Creates `path` and its missing parents with `mode`. An error names the
// folder that could not be made ("mkdir a/b: permission denied"); a file in
// the way is ENOTDIR. A folder made meanwhile by someone else is no error.
Result<void> MkdirAll(const std::string& path, mode_t mode);

}  // namespace jw
