/*
 * Tells whether a process still exists and whether it is the same one as before, using process
 * descriptors, signal 0 and /proc. The stat line is read once, cut after the process name and
 * split into numbers, and the other lookups build on that reading. A process that is gone is
 * reported as ESRCH throughout, whichever call noticed it.
 */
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
  // Success with an invalid descriptor, not an error: ProcessExists sees it and signals the bare
  // PID instead.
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
  // A missing /proc entry means there is no such process, so ENOENT is turned into the ESRCH that
  // pidfd_open gives for the same case.
  if (!fd) return Fail(ErrnoError(errno == ENOENT ? ESRCH : errno, "open " + path));
  char buffer[1024];
  ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n < 0) return Fail(ErrnoError(errno == ENOENT ? ESRCH : errno, "read " + path));
  std::string_view stat(buffer, static_cast<size_t>(n));
  size_t paren = stat.rfind(')');
  // At least one character must follow ") ", so the result is never empty and ReadProcessStat can
  // take its first character as the state. For "7 (a) b) S 1 7" the result is "S 1 7".
  if (paren == std::string_view::npos || paren + 2 >= stat.size()) {
    return Fail(Errorf("{}: unexpected content", path));
  }
  return std::string(stat.substr(paren + 2));
}

// Field `index` of StatFields (0 is the state) as a number.
template <typename Number>
std::optional<Number> StatNumber(std::string_view fields, int index) {
  // Drops one field and its space per round: index 1 of "S 1 7" leaves "1 7", whose text up to the
  // next space is "1".
  for (int i = 0; i < index; ++i) {
    size_t space = fields.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    fields.remove_prefix(space + 1);
  }
  std::string_view text = fields.substr(0, fields.find(' '));
  Number value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole field, so "12x" is refused, as is a value too large for the
  // type.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Result<ProcessStat> ReadProcessStat(pid_t pid) {
  auto fields = StatFields(pid);
  if (!fields) return Fail(fields.error());
  // Fields of the whole line: 3 the state, 4 the parent, 5 the process
  // group, 22 the start time.
  auto parent = StatNumber<pid_t>(*fields, 4 - 3);
  // StatFields starts at field 3, so a field's index is its number in the whole line less 3; the
  // process group is at index 2.
  auto group = StatNumber<pid_t>(*fields, 5 - 3);
  auto started = StatNumber<uint64_t>(*fields, 22 - 3);
  if (!parent || !group || !started) return Fail(Errorf("/proc/{}/stat: unexpected content", pid));
  return ProcessStat{
      .state = fields->front(), .parent = *parent, .group = *group, .start_time = *started};
}

bool EndedElsewhere(const ProcessStat& stat) {
  return (stat.state == 'Z' || stat.state == 'X') && stat.parent != ::getpid();
}

// A stat that cannot be read proves no end, so it gives false.
bool EndedElsewhere(pid_t pid) {
  auto stat = ReadProcessStat(pid);
  return stat && EndedElsewhere(*stat);
}

Result<uint64_t> ProcessStartTime(pid_t pid) {
  auto stat = ReadProcessStat(pid);
  if (!stat) return Fail(stat.error());
  return stat->start_time;
}

Result<std::string> BootID() {
  // Runs once, on the first call; its result, an error included, is what later calls get.
  static const Result<std::string> boot = []() -> Result<std::string> {
    const char* path = "/proc/sys/kernel/random/boot_id";
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return Fail(ErrnoError(errno, fmt::format("open {}", path)));
    char buffer[64];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A read of zero bytes sets no errno, so EIO is reported in its place.
    if (n <= 0) return Fail(ErrnoError(n < 0 ? errno : EIO, fmt::format("read {}", path)));
    std::string id(buffer, static_cast<size_t>(n));
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
  }();
  return boot;
}

Result<bool> ProcessExists(pid_t pid, const UniqueFd& handle,
                           const std::optional<ProcessStat>& stat) {
  // Signal 0 delivers nothing and only makes the kernel do its checks. Through the descriptor it
  // can't hit a later process that got the same PID, which the bare PID can.
  long rc = handle.valid() ? ::syscall(SYS_pidfd_send_signal, handle.get(), 0, nullptr, 0)
                           : ::kill(pid, 0);
  // Signalling a zombie succeeds too, so only the stat can tell that the process has ended.
  // Without a stat it counts as existing.
  if (rc == 0) return !(stat && EndedElsewhere(*stat));
  if (errno == ESRCH) return false;
  return Fail(ErrnoError(errno, fmt::format("signal {}", pid)));
}

}  // namespace jw::procedure
