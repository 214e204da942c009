// The `completion` command: shell completion scripts for the whole command
// tree. The scripts are static: they know the commands, aliases, flags and
// argument candidates of this build and never call the program back.
#pragma once

#include <string>

#include "cli/command.h"
#include "utils/error/error.h"

namespace jw::cli {

// Adds `completion` (alias `compl`) with bash, zsh and powershell.
void InitCompletion(Command& root);

Result<void> CompletionBashCommandRun(Command& cmd, Args args);
Result<void> CompletionZshCommandRun(Command& cmd, Args args);
Result<void> CompletionPowershellCommandRun(Command& cmd, Args args);

// The scripts for the tree of `root`. A hidden command is not offered, but
// once typed it is followed, and its own children are offered.
std::string GenBashCompletion(const Command& root);
std::string GenZshCompletion(const Command& root);
std::string GenPowerShellCompletion(const Command& root);

}  // namespace jw::cli
