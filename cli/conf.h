// `config show <extension>`: prints the settings the program would run with.
#pragma once

#include "cli/command.h"
#include "utils/error/error.h"

namespace jw::cli {

// Adds `show` below the `config` command.
void InitConfigShow(Command& config);

// Writes all settings to "$TMPDIR/<root name>-config.<extension>" (TMPDIR
// unset or empty: /tmp) in that format and copies the file to the output.
Result<void> ConfigShowCommandRun(Command& cmd, Args args);

}  // namespace jw::cli
