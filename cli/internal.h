// Framework internals shared by the units of cli/ and by its tests. Programs
// do not use them.
#pragma once

#include <string>

namespace jw::cli::internal {

// Requests the stop of ShutdownToken (the signal task, at the first
// interrupt or termination signal).
void RequestShutdown();

// The base directory of the system-wide configuration search ("/etc"). Only
// the framework's test programs change it, so that tests do not need /etc.
void SetSystemConfigDir(std::string dir);

}  // namespace jw::cli::internal
