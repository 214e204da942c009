#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <thread>

#include "procedure/procedure.h"
#include "procedure/process.h"
#include "utils/fs/fs.h"
#include "utils/strings/strings.h"

namespace jw::procedure {
namespace {

using namespace std::chrono_literals;

constexpr auto kKillTick = 50ms;
constexpr auto kKillDeadline = 200ms;

// The file's content when it holds at most `limit` bytes; otherwise its size
// (nothing beyond the limit is read).
struct Prefix {
  std::string content;
  bool too_large = false;
  uint64_t size = 0;
};

Result<Prefix> ReadPrefix(const std::string& path, size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(ErrnoError(errno, "open " + path));
  Prefix prefix;
  struct stat st;
  std::optional<uint64_t> known_size;
  if (::fstat(fd.get(), &st) == 0) {
    known_size = static_cast<uint64_t>(st.st_size);
    if (*known_size > limit) {
      prefix.too_large = true;
      prefix.size = *known_size;
      return prefix;
    }
  }
  char buffer[65536];
  // A run's output is whole once its process has ended: reading the size
  // that fstat gave is reading it all, without a last read to see the end.
  while (!known_size || prefix.content.size() < *known_size) {
    size_t want = std::min(sizeof buffer, limit + 1 - prefix.content.size());
    ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError(errno, "read " + path));
    if (n == 0) return prefix;
    prefix.content.append(buffer, static_cast<size_t>(n));
    if (prefix.content.size() > limit) {
      // It grew after the size was taken; what is beyond is never read.
      prefix.too_large = true;
      prefix.size = prefix.content.size();
      if (::fstat(fd.get(), &st) == 0 && static_cast<uint64_t>(st.st_size) > prefix.size) {
        prefix.size = static_cast<uint64_t>(st.st_size);
      }
      prefix.content.clear();
      return prefix;
    }
  }
  return prefix;
}

// An optional sign followed by decimal digits only, within the range of PIDs.
std::optional<pid_t> ParsePID(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) value = -value;
  if (value < std::numeric_limits<pid_t>::min() || value > std::numeric_limits<pid_t>::max()) {
    return std::nullopt;
  }
  return static_cast<pid_t>(value);
}

Error InvalidPID(pid_t pid) {
  return Errorf("invalid process id {}", pid);
}

// The recorded process's handle when it exists, nothing when it is gone or
// another process has its PID.
Result<std::optional<UniqueFd>> Probe(const ExistingProcedure& run) {
  const pid_t pid = run.PID;
  if (pid <= 0) return Fail(InvalidPID(pid));
  auto handle = OpenProcessHandle(pid);
  if (!handle) {
    if (IsErrno(handle.error(), ESRCH)) return std::optional<UniqueFd>();
    return Fail(handle.error());
  }
  // The handle holds on to the process it was opened for: if that one still
  // exists below, what is read in between was its own.
  std::optional<ProcessStat> stat;
  if (auto read = ReadProcessStat(pid)) stat = *read;
  if (!run.IsRecordedProcess(stat ? std::optional(stat->start_time) : std::nullopt)) {
    return std::optional<UniqueFd>();
  }
  auto exists = ProcessExists(pid, *handle, stat);
  if (!exists) return Fail(exists.error());
  if (!*exists) return std::optional<UniqueFd>();
  return std::optional<UniqueFd>(std::move(*handle));
}

}  // namespace

Result<ExistingProcedure> Procedure::FindExisting() const {
  auto content = ReadFile(pidFilepath());
  if (!content) {
    if (IsErrno(content.error(), ENOENT)) return Fail(ErrProcedureNotFound);
    return Fail(content.error());
  }
  // Zero or a negative number was never written by Start; as a PID it would
  // address the agent's own process group or every process it may signal.
  auto pid = ParsePID(TrimSpace(*content));
  if (!pid || *pid <= 0) return Fail(ErrProcedureNotFound);
  ExistingProcedure existing{*this, *pid, std::nullopt};
  auto identity = ReadFile(identityFilepath());
  if (identity) {
    existing.Identity = RunIdentity::Parse(*identity);
  } else if (!IsErrno(identity.error(), ENOENT)) {
    return Fail(identity.error());
  }
  return existing;
}

bool ExistingProcedure::RecordedForOther() const {
  return Identity && !UID.empty() && Identity->UID != UID;
}

bool ExistingProcedure::IsRecordedProcess() const {
  if (!Identity || !Identity->StartTime) return IsRecordedProcess(std::nullopt);
  auto started = ProcessStartTime(PID);
  return IsRecordedProcess(started ? std::optional(*started) : std::nullopt);
}

bool ExistingProcedure::IsRecordedProcess(std::optional<uint64_t> start_time) const {
  if (!Identity) return true;
  if (!Identity->BootID.empty()) {
    auto boot = BootID();
    if (boot && *boot != Identity->BootID) return false;
  }
  if (!Identity->StartTime) return true;
  return start_time == Identity->StartTime;
}

Result<bool> ExistingProcedure::isRunning() const {
  auto probed = Probe(*this);
  if (!probed) return Fail(probed.error());
  return probed->has_value();
}

Result<bool> ExistingProcedure::IsRunning() const {
  auto probed = Probe(*this);
  if (!probed) return Fail(probed.error());
  if (!probed->has_value()) return false;
  Watcher->Watch(PID, std::move(**probed), Logger, Callback);
  return true;
}

Result<void> ExistingProcedure::Kill() const {
  if (PID <= 0) return Fail(InvalidPID(PID));
  pid_t group = ::getpgid(PID);
  if (group < 0) return Fail(ErrnoError(errno, fmt::format("getpgid {}", PID)));
  if (!IsRecordedProcess()) {
    return Fail(ErrnoError(ESRCH, fmt::format("getpgid {}: not the recorded process", PID)));
  }
  // A reused PID may belong to a process of the agent's own group (or of
  // init's); killing that group would kill the agent.
  if (group <= 1 || group == ::getpgrp()) {
    return Fail(Errorf("kill {}: refusing to kill process group {}", PID, group));
  }
  if (::kill(-group, SIGKILL) != 0) return Fail(ErrnoError(errno, fmt::format("kill -{}", group)));

  const auto signalled = std::chrono::steady_clock::now();
  const auto deadline = signalled + kKillDeadline;
  for (int tick = 1;; ++tick) {
    auto next = signalled + tick * kKillTick;
    if (next >= deadline) {
      std::this_thread::sleep_until(deadline);
      return Fail(Errorf("{}: not ended after kill", ErrProcessError));
    }
    std::this_thread::sleep_until(next);
    auto alive = isRunning();
    if (!alive) return Fail(alive.error());
    if (!*alive) return {};
  }
}

Result<void> ExistingProcedure::Remove() const {
  std::vector<Error> errors;
  for (const std::string& path :
       {stdoutFilepath(), stderrFilepath(), pidFilepath(), cmdFilepath()}) {
    if (::unlink(path.c_str()) != 0) errors.push_back(ErrnoError(errno, "remove " + path));
  }
  const std::string identity = identityFilepath();
  if (::unlink(identity.c_str()) != 0 && errno != ENOENT) {
    errors.push_back(ErrnoError(errno, "remove " + identity));
  }
  if (auto joined = Join(std::move(errors))) return Fail(*joined);
  return {};
}

namespace {

Result<std::chrono::system_clock::time_point> ModifiedAt(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError(errno, "stat " + path));
  auto since_epoch =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

}  // namespace

Result<std::chrono::system_clock::time_point> ExistingProcedure::EndedAt() const {
  return ModifiedAt(stdoutFilepath());
}

Result<std::chrono::system_clock::time_point> ExistingProcedure::StartedAt() const {
  return ModifiedAt(pidFilepath());
}

// Standard error is left unread: nothing uses it, and it may be of any size.
Result<Output> ExistingProcedure::ParseOutput() const {
  auto out = ReadPrefix(stdoutFilepath(), kMaxOutputBytes);
  if (!out) return Fail(out.error());
  if (out->too_large) {
    return Output{.Status = kStatusFailure,
                  .Message = fmt::format("procedure output too large: {} bytes (limit {} bytes)",
                                         out->size, kMaxOutputBytes),
                  .Values = std::nullopt,
                  .Stdout = {},
                  .Stderr = {}};
  }
  if (Config->isBoltMode()) return parseOutputBolt(std::move(out->content), {});
  return parseOutputExec(std::move(out->content), {});
}

Output ExistingProcedure::parseOutputExec(std::string stdout_bytes,
                                          std::string stderr_bytes) const {
  return ParseExecOutput(std::move(stdout_bytes), std::move(stderr_bytes));
}

Output ExistingProcedure::parseOutputBolt(std::string stdout_bytes,
                                          std::string stderr_bytes) const {
  return ParseBoltOutput(std::move(stdout_bytes), std::move(stderr_bytes));
}

}  // namespace jw::procedure
