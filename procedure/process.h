// Process handles: a process descriptor (pidfd) where the kernel offers one,
// else the bare PID.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "utils/error/error.h"
#include "utils/fd/unique_fd.h"

namespace jw::procedure {

// A process descriptor for `pid`. An invalid UniqueFd means the kernel has no
// process descriptors (ENOSYS), and callers fall back to the bare PID. A
// process that does not exist gives the ESRCH error.
Result<UniqueFd> OpenProcessHandle(pid_t pid);

// What /proc/<pid>/stat tells of a process.
struct ProcessStat {
  char state = ' ';
  pid_t parent = 0;
  pid_t group = 0;
  // When the process started, in clock ticks after boot. With the boot ID it
  // tells a process from a later one that got the same PID.
  uint64_t start_time = 0;
};

// One read of /proc/<pid>/stat; the ESRCH error when the process does not
// exist.
Result<ProcessStat> ReadProcessStat(pid_t pid);

// Sends signal 0 through `handle` (or to `pid` when `handle` is invalid):
// true when the process exists, false when it is gone (ESRCH), an error for
// any other failure (EPERM for example). A zombie child of this process
// counts as existing (its watcher reaps it); a zombie of another parent does
// not (see EndedElsewhere). `stat` is the process's, read after the handle
// was opened, when it could be read.
Result<bool> ProcessExists(pid_t pid, const UniqueFd& handle,
                           const std::optional<ProcessStat>& stat);

// True when the process has ended but stays a zombie of a parent other than
// this process. A run adopted after a restart belongs to whoever inherited it
// (init, or a subreaper), and that parent may never reap it; only its own
// parent could, so to this agent the run has ended.
bool EndedElsewhere(const ProcessStat& stat);
bool EndedElsewhere(pid_t pid);

// When process `pid` started (ProcessStat::start_time); the ESRCH error when
// the process does not exist.
Result<uint64_t> ProcessStartTime(pid_t pid);

// The ID of the running boot (/proc/sys/kernel/random/boot_id).
Result<std::string> BootID();

}  // namespace jw::procedure
