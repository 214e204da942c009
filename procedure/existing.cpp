#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <set>
#include <thread>

#include "procedure/procedure.h"
#include "procedure/process.h"
#include "procedure/run_folder.h"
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

Result<Prefix> ReadPrefix(const UniqueFd& fd, std::string_view name, size_t limit) {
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
    if (n < 0) return Fail(ErrnoError(errno, fmt::format("read run file {}", name)));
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
  auto folder = RunFolder::Open(Config->LogDir, /*create=*/false);
  if (!folder) {
    if (IsErrno(folder.error(), ENOENT)) return Fail(ErrProcedureNotFound);
    return Fail(folder.error());
  }
  auto read = [&](RunFile file) -> Result<std::optional<std::string>> {
    auto content = folder->ReadSmall(RunFileName(file), kMaxRecordBytes);
    if (content) return std::optional<std::string>(std::move(*content));
    // Too large to be a record of Start's is no record at all.
    if (IsErrno(content.error(), ENOENT) || Is(content.error(), ErrRunFileTooLarge)) {
      return std::optional<std::string>();
    }
    return Fail(content.error());
  };
  auto content = read(RunFile::kPid);
  if (!content) return Fail(content.error());
  if (!*content) return Fail(ErrProcedureNotFound);
  // Zero or a negative number was never written by Start; as a PID it would
  // address the agent's own process group or every process it may signal.
  auto pid = ParsePID(TrimSpace(**content));
  if (!pid || *pid <= 0) return Fail(ErrProcedureNotFound);
  // Only Start writes a complete identity; a pid file without one names no
  // process of a run (it may have been planted, or be an older agent's).
  auto identity = read(RunFile::kIdentity);
  if (!identity) return Fail(identity.error());
  if (!*identity) return Fail(ErrProcedureNotFound);
  RunIdentity recorded = RunIdentity::Parse(**identity);
  if (!recorded.Complete()) return Fail(ErrProcedureNotFound);
  return ExistingProcedure{*this, *pid, std::move(recorded),
                           std::make_shared<const RunFolder>(std::move(*folder))};
}

Result<std::shared_ptr<const RunFolder>> ExistingProcedure::RunFiles() const {
  if (Folder) return Folder;
  auto folder = RunFolder::Open(Config->LogDir, /*create=*/false);
  if (!folder) return Fail(folder.error());
  return std::make_shared<const RunFolder>(std::move(*folder));
}

bool ExistingProcedure::RecordedForOther() const {
  return Identity && !UID.empty() && Identity->UID != UID;
}

bool ExistingProcedure::IsRecordedProcess() const {
  if (!Identity) return true;
  auto started = ProcessStartTime(PID);
  return IsRecordedProcess(started ? std::optional(*started) : std::nullopt);
}

bool ExistingProcedure::IsRecordedProcess(std::optional<uint64_t> start_time) const {
  if (!Identity) return true;
  if (!Identity->Complete() || !start_time) return false;
  auto boot = BootID();
  return boot && *boot == Identity->BootID && *start_time == *Identity->StartTime;
}

Result<bool> ExistingProcedure::ProbeRunning() const {
  auto probed = Probe(*this);
  if (!probed) return Fail(probed.error());
  return probed->has_value();
}

Result<bool> ExistingProcedure::AdoptIfRunning() const {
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
    auto alive = ProbeRunning();
    if (!alive) return Fail(alive.error());
    if (!*alive) return {};
  }
}

Result<void> ExistingProcedure::Remove() const {
  auto folder = RunFiles();
  if (!folder) return Fail(folder.error());
  std::vector<Error> errors;
  for (const RunFileKind& kind : kRunFiles) {
    auto removed = (*folder)->Remove(RunFileName(kind.file));
    if (!removed && (kind.in_every_record || !IsErrno(removed.error(), ENOENT))) {
      errors.push_back(removed.error());
    }
  }
  if (auto joined = Join(std::move(errors))) return Fail(*joined);
  return {};
}

Result<LeftoverRun> Procedure::RemoveEndedRun() const {
  auto found = FindExisting();
  // Without a record, what a start that failed before recording a process
  // left: no PID to look at.
  ExistingProcedure run{*this, 0, std::nullopt};
  if (found) {
    auto alive = found->ProbeRunning();
    if (!alive) return Fail(alive.error());
    if (*alive) return LeftoverRun{.outcome = LeftoverRun::kStillRunning, .pid = found->PID};
    run = std::move(*found);
  } else if (!Is(found.error(), ErrProcedureNotFound)) {
    return Fail(found.error());
  }
  if (!run.Folder) {
    auto folder = RunFolder::Open(Config->LogDir, /*create=*/false);
    if (!folder) {
      if (IsErrno(folder.error(), ENOENT)) return LeftoverRun{};
      return Fail(folder.error());
    }
    run.Folder = std::make_shared<const RunFolder>(std::move(*folder));
  }
  bool recorded = false;
  for (const RunFileKind& kind : kRunFiles) {
    auto there = run.Folder->Contains(RunFileName(kind.file));
    if (!there) return Fail(there.error());
    recorded = recorded || *there;
  }
  if (!recorded) return LeftoverRun{};
  LeftoverRun left{.outcome = LeftoverRun::kRemoved, .pid = run.PID};
  if (auto removed = run.Remove(); !removed) left.remove_error = removed.error();
  return left;
}

namespace {

// Whether the run file `name` begins with the command file's first line.
bool StartsWithCommandHeader(const RunFolder& folder, const std::string& name) {
  auto fd = folder.OpenForReading(name);
  if (!fd) return false;
  char head[kCommandFileHeader.size() + 1];
  ssize_t n = ::pread(fd->get(), head, sizeof head, 0);
  return n == static_cast<ssize_t>(sizeof head) &&
         std::string_view(head, kCommandFileHeader.size()) == kCommandFileHeader &&
         head[kCommandFileHeader.size()] == '\n';
}

// The run whose files are named `base`, when they are a run's.
std::optional<RecordedRun> RecordedRunOf(const RunFolder& folder, const std::string& base) {
  // The folder may be the agent's working directory: only what a run wrote
  // (its identity, its command file) marks files as a run's.
  auto identity =
      folder.ReadSmall(base + std::string(RunFileSuffix(RunFile::kIdentity)), kMaxRecordBytes);
  if (!identity &&
      !StartsWithCommandHeader(folder, base + std::string(RunFileSuffix(RunFile::kCmd)))) {
    return std::nullopt;
  }
  // A shortened name tells its operation only through the identity.
  std::string source = base;
  if (IsShortenedRunFileBase(base)) {
    if (!identity) return std::nullopt;
    source = RunIdentity::Parse(*identity).Source;
    if (RunFileBase(source) != base) return std::nullopt;
  }
  // Namespaces and names hold no "_": the first one separates them.
  size_t sep = source.find('_');
  if (sep == std::string::npos || sep == 0 || sep + 1 == source.size()) return std::nullopt;
  return RecordedRun{.ns = source.substr(0, sep), .name = source.substr(sep + 1)};
}

}  // namespace

Result<std::vector<RecordedRun>> RecordedRuns(const std::string& dir) {
  auto folder = RunFolder::Open(dir, /*create=*/false);
  if (!folder) {
    // A folder that does not exist yet holds no runs: the first run makes it.
    if (IsErrno(folder.error(), ENOENT)) return std::vector<RecordedRun>();
    return Fail(folder.error());
  }
  auto names = folder->List();
  if (!names) return Fail(names.error());
  std::set<std::string> bases;
  for (const std::string& name : *names) {
    for (const RunFileKind& kind : kRunFiles) {
      if (name.size() > kind.suffix.size() && name.ends_with(kind.suffix)) {
        bases.insert(name.substr(0, name.size() - kind.suffix.size()));
      }
    }
  }
  std::vector<RecordedRun> runs;
  for (const std::string& base : bases) {
    if (auto run = RecordedRunOf(*folder, base)) runs.push_back(std::move(*run));
  }
  return runs;
}

namespace {

// When the run file `name` in `folder` was last written.
Result<std::chrono::system_clock::time_point> RunFileModifiedAt(const RunFolder& folder,
                                                                const std::string& name) {
  auto modified = folder.ModifiedAt(name);
  if (!modified) return Fail(modified.error());
  auto since_epoch =
      std::chrono::seconds(modified->tv_sec) + std::chrono::nanoseconds(modified->tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

}  // namespace

Result<std::chrono::system_clock::time_point> ExistingProcedure::EndedAt() const {
  auto folder = RunFiles();
  if (!folder) return Fail(folder.error());
  return RunFileModifiedAt(**folder, RunFileName(RunFile::kStdout));
}

Result<std::chrono::system_clock::time_point> ExistingProcedure::StartedAt() const {
  auto folder = RunFiles();
  if (!folder) return Fail(folder.error());
  return RunFileModifiedAt(**folder, RunFileName(RunFile::kPid));
}

// Standard error is left unread: nothing uses it, and it may be of any size.
Result<Output> ExistingProcedure::ParseOutput() const {
  // Only the operation's own run is ever read.
  if (RecordedForOther()) {
    return Fail(Errorf("the run was not recorded for this operation"));
  }
  auto folder = RunFiles();
  if (!folder) return Fail(folder.error());
  const std::string name = RunFileName(RunFile::kStdout);
  auto fd = (*folder)->OpenForReading(name);
  if (!fd) return Fail(fd.error());
  auto out = ReadPrefix(*fd, name, kMaxOutputBytes);
  if (!out) return Fail(out.error());
  if (out->too_large) {
    return Output{.Status = kStatusFailure,
                  .Message = fmt::format("procedure output too large: {} bytes (limit {} bytes)",
                                         out->size, kMaxOutputBytes),
                  .Values = std::nullopt,
                  .Stdout = {},
                  .Stderr = {}};
  }
  if (Config->IsBoltMode()) return ParseOutputBolt(std::move(out->content), {});
  return ParseOutputExec(std::move(out->content), {});
}

Output ExistingProcedure::ParseOutputExec(std::string stdout_bytes,
                                          std::string stderr_bytes) const {
  return ParseExecOutput(std::move(stdout_bytes), std::move(stderr_bytes));
}

Output ExistingProcedure::ParseOutputBolt(std::string stdout_bytes,
                                          std::string stderr_bytes) const {
  return ParseBoltOutput(std::move(stdout_bytes), std::move(stderr_bytes));
}

}  // namespace jw::procedure
