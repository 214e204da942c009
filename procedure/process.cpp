#include "procedure/process.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace jw::procedure {

Result<UniqueFd> OpenProcessHandle(pid_t pid) {
  // Process descriptors are always close-on-exec.
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  if (errno == ENOSYS) return UniqueFd();
  return Fail(ErrnoError(errno, fmt::format("pidfd_open {}", pid)));
}

Result<bool> ProcessExists(pid_t pid, const UniqueFd& handle) {
  long rc = handle.valid() ? ::syscall(SYS_pidfd_send_signal, handle.get(), 0, nullptr, 0)
                           : ::kill(pid, 0);
  if (rc == 0) return true;
  if (errno == ESRCH) return false;
  return Fail(ErrnoError(errno, fmt::format("signal {}", pid)));
}

}  // namespace jw::procedure
