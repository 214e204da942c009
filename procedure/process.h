// Process handles: a process descriptor (pidfd) where the kernel offers one,
// else the bare PID.
#pragma once

#include <sys/types.h>

#include "procedure/fd.h"
#include "utils/error/error.h"

namespace jw::procedure {

// A process descriptor for `pid`. An invalid UniqueFd means the kernel has no
// process descriptors (ENOSYS), and callers fall back to the bare PID. A
// process that does not exist gives the ESRCH error.
Result<UniqueFd> OpenProcessHandle(pid_t pid);

// Sends signal 0 through `handle` (or to `pid` when `handle` is invalid):
// true when the process exists (a zombie counts), false when it is gone
// (ESRCH), an error for any other failure (EPERM for example).
Result<bool> ProcessExists(pid_t pid, const UniqueFd& handle);

}  // namespace jw::procedure
