#include "procedure/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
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

namespace {

// The fields of /proc/<pid>/stat after the process name, from the state on:
// "pid (comm) S ppid ..."; the name may hold anything, so they start after
// the last ')'.
Result<std::string> StatFields(pid_t pid) {
  std::string path = fmt::format("/proc/{}/stat", pid);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(ErrnoError(errno == ENOENT ? ESRCH : errno, "open " + path));
  char buffer[1024];
  ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n < 0) return Fail(ErrnoError(errno == ENOENT ? ESRCH : errno, "read " + path));
  std::string_view stat(buffer, static_cast<size_t>(n));
  size_t paren = stat.rfind(')');
  if (paren == std::string_view::npos || paren + 2 >= stat.size()) {
    return Fail(Errorf("{}: unexpected content", path));
  }
  return std::string(stat.substr(paren + 2));
}

// Field `index` of StatFields (0 is the state).
std::string_view StatField(std::string_view fields, int index) {
  for (int i = 0; i < index; ++i) {
    size_t space = fields.find(' ');
    if (space == std::string_view::npos) return {};
    fields.remove_prefix(space + 1);
  }
  return fields.substr(0, fields.find(' '));
}

}  // namespace

bool EndedElsewhere(pid_t pid) {
  auto fields = StatFields(pid);
  if (!fields) return false;
  char state = fields->empty() ? ' ' : fields->front();
  if (state != 'Z' && state != 'X') return false;
  long parent = std::strtol(std::string(StatField(*fields, 1)).c_str(), nullptr, 10);
  return parent != ::getpid();
}

Result<uint64_t> ProcessStartTime(pid_t pid) {
  auto fields = StatFields(pid);
  if (!fields) return Fail(fields.error());
  // Field 22 of the whole line; the state is field 3.
  std::string_view text = StatField(*fields, 22 - 3);
  uint64_t ticks = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ticks);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Fail(Errorf("/proc/{}/stat: no start time", pid));
  }
  return ticks;
}

Result<std::string> BootID() {
  static const Result<std::string> boot = []() -> Result<std::string> {
    const char* path = "/proc/sys/kernel/random/boot_id";
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return Fail(ErrnoError(errno, fmt::format("open {}", path)));
    char buffer[64];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) return Fail(ErrnoError(n < 0 ? errno : EIO, fmt::format("read {}", path)));
    std::string id(buffer, static_cast<size_t>(n));
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
  }();
  return boot;
}

Result<bool> ProcessExists(pid_t pid, const UniqueFd& handle) {
  long rc = handle.valid() ? ::syscall(SYS_pidfd_send_signal, handle.get(), 0, nullptr, 0)
                           : ::kill(pid, 0);
  if (rc == 0) return !EndedElsewhere(pid);
  if (errno == ESRCH) return false;
  return Fail(ErrnoError(errno, fmt::format("signal {}", pid)));
}

}  // namespace jw::procedure
