// Daemon hooks, the signal task and the profiling server switch.
//
// The signal task is a task of the command's execution (stopped and joined
// when Execute returns, which cli::Run does right before the process ends).
// It waits for SIGINT,
// SIGTERM and SIGUSR2, which Run blocks in the main thread before any other
// thread starts (so every thread inherits the mask and only the task sees
// them). SIGINT or SIGTERM run the command's post-run hooks and end the
// process with status 0; a second one during that shutdown ends it at once
// with status 1. SIGUSR2 switches the profiling server of "service" programs.
#pragma once

#include <string_view>

#include "cli/command.h"
#include "utils/error/error.h"

namespace jw::cli {

// Log "starting daemon" / "stopping daemon" with the command and version.
Result<void> DaemonPreRun(Command& cmd, Args args);
Result<void> DaemonPostRun(Command& cmd, Args args);

// Registers debug-address and debug-autostart on the root.
void InitPProf(Command& root, std::string_view delimiter);

// Blocks (or unblocks) SIGINT, SIGTERM and SIGUSR2 in the calling thread.
void BlockSignals();
void UnblockSignals();

// Starts the signal task for the executing command, once per execution (the
// persistent pre-run hook calls it).
Result<void> StartSignalTask(Command& cmd);

// The profiling server; called on the signal task only.
void StartPProf();
void StopPProf();
void TogglePProf();
void AutostartPProf();

}  // namespace jw::cli
