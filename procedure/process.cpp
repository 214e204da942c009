#include "procedure/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace jw::procedure {

Result<UniqueFd> OpenProcessHandle(pid_t pid) {
  // Process descriptors are always close-on-exec.
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  if (errno == ENOSYS) return UniqueFd();
  return Fail(ErrnoError(errno, fmt::format("pidfd_open {}", pid)));
}

bool EndedElsewhere(pid_t pid) {
  // "pid (comm) S ppid ...": the name may hold anything, so parse after the last ')'.
  std::string path = fmt::format("/proc/{}/stat", pid);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buffer[512];
  ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
  if (n <= 0) return false;
  std::string_view stat(buffer, static_cast<size_t>(n));
  size_t paren = stat.rfind(')');
  if (paren == std::string_view::npos || paren + 4 >= stat.size()) return false;
  char state = stat[paren + 2];
  if (state != 'Z' && state != 'X') return false;
  long parent = std::strtol(stat.data() + paren + 4, nullptr, 10);
  return parent != ::getpid();
}

Result<bool> ProcessExists(pid_t pid, const UniqueFd& handle) {
  long rc = handle.valid() ? ::syscall(SYS_pidfd_send_signal, handle.get(), 0, nullptr, 0)
                           : ::kill(pid, 0);
  if (rc == 0) return !EndedElsewhere(pid);
  if (errno == ESRCH) return false;
  return Fail(ErrnoError(errno, fmt::format("signal {}", pid)));
}

}  // namespace jw::procedure
