#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <thread>

#include "procedure/procedure.h"
#include "procedure/process.h"

namespace jw::procedure {
namespace {

using namespace std::chrono_literals;

constexpr auto kKillTick = 50ms;
constexpr auto kKillDeadline = 200ms;

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(ErrnoError(errno, "open " + path));
  std::string content;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError(errno, "read " + path));
    if (n == 0) return content;
    content.append(buffer, static_cast<size_t>(n));
  }
}

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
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

// The process's handle when it exists, nothing when it is gone.
Result<std::optional<UniqueFd>> Probe(pid_t pid) {
  if (pid <= 0) return Fail(InvalidPID(pid));
  auto handle = OpenProcessHandle(pid);
  if (!handle) {
    if (IsErrno(handle.error(), ESRCH)) return std::optional<UniqueFd>();
    return Fail(handle.error());
  }
  auto exists = ProcessExists(pid, *handle);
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
  return ExistingProcedure{*this, *pid};
}

Result<bool> ExistingProcedure::isRunning() const {
  auto probed = Probe(PID);
  if (!probed) return Fail(probed.error());
  return probed->has_value();
}

Result<bool> ExistingProcedure::IsRunning() const {
  auto probed = Probe(PID);
  if (!probed) return Fail(probed.error());
  if (!probed->has_value()) return false;
  Watcher->Watch(PID, std::move(**probed), Logger, Callback);
  return true;
}

Result<void> ExistingProcedure::Kill() const {
  if (PID <= 0) return Fail(InvalidPID(PID));
  pid_t group = ::getpgid(PID);
  if (group < 0) return Fail(ErrnoError(errno, fmt::format("getpgid {}", PID)));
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
  if (auto joined = Join(std::move(errors))) return Fail(*joined);
  return {};
}

Result<Output> ExistingProcedure::ParseOutput() const {
  auto out = ReadFile(stdoutFilepath());
  if (!out) return Fail(out.error());
  auto err = ReadFile(stderrFilepath());
  if (!err) return Fail(err.error());
  if (Config->isBoltMode()) return parseOutputBolt(std::move(*out), std::move(*err));
  return parseOutputExec(std::move(*out), std::move(*err));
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
