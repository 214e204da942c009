// The `version` command.
#pragma once

#include <string>

#include "cli/command.h"

namespace jw::cli {

// Adds `version` with its flags `verbose` (-v) and `buildinfo` (-b).
void InitVersion(Command& root);

// What the build recorded about itself: the program and its version, the
// libraries compiled in and the compiler settings, one item per line.
std::string BuildInfo(const Command& root);

}  // namespace jw::cli
