/*
 * Builds a Procedure from the options of one operation and starts its command, with the parameters
 * on standard input and the output going to files in the log directory. Start ties the rest
 * together: it creates the run files, writes the command file, spawns the process through the
 * supervisor and hands over its input, then records the identity and last the PID. After that the
 * process is watched or, if recording failed, killed and reaped. RunIdentity turns the record of a
 * run into lines of text and back.
 */
#include "procedure/procedure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include "procedure/launch.h"
#include "procedure/process.h"
#include "procedure/run_folder.h"
#include "utils/strings/strings.h"

namespace jw::procedure {
namespace {

// The characters that make a shell argument need quotes.
constexpr std::string_view kShellSpecial = " \t\n'\"\\`$!*?[]{}()<>&|;";

std::string QuoteForShell(std::string_view arg) {
  if (arg.find_first_of(kShellSpecial) == std::string_view::npos) return std::string(arg);
  return ShellQuoted(arg);
}

// Goes over the text once and resumes behind each match, so inserted text is never searched again:
// replacing "a" by "aa" in "x-a-a" gives "x-aa-aa" and ends. `from` must not be empty, since an
// empty match would never move `pos` forward.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// One write may take only part of the data, so the loop goes on with the rest and repeats a call
// that a signal interrupted. Empty data succeeds without a write. `name` serves only the error
// text, which therefore shows no path.
Result<void> WriteFully(const UniqueFd& fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, so it is reported as EIO; going on instead could loop for
    // ever.
    if (n <= 0)
      return Fail(ErrnoError(n < 0 ? errno : EIO, fmt::format("write run file {}", name)));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The run files, opened in the order of kRunFiles and closed when Start
// returns (the command keeps its own copies of the output files). Each is
// new, and only the owner may read it: the command file holds the
// operation's parameters, which may carry secrets.
struct RunFiles {
  std::array<UniqueFd, kRunFiles.size()> fds;

  const UniqueFd& operator[](RunFile file) const { return fds[static_cast<size_t>(file)]; }
};

// When one file cannot be created, those opened before it are closed with `files`, but they stay
// in the folder.
Result<RunFiles> OpenRunFiles(const Procedure& proc, const RunFolder& folder) {
  RunFiles files;
  for (const RunFileKind& kind : kRunFiles) {
    auto opened = folder.Create(proc.RunFileName(kind.file));
    if (!opened) return Fail(opened.error());
    // The slot is the enum value and not the position in the loop, because operator[] looks files
    // up that way.
    files.fds[static_cast<size_t>(kind.file)] = std::move(*opened);
  }
  return files;
}

}  // namespace

// Takes the options by value and moves them into the result. The source "ns/op" becomes "ns_op",
// since a slash would otherwise split the file name into a path.
Procedure NewProcedure(ProcedureOptions options) {
  std::string replaced = std::move(options.source);
  std::replace(replaced.begin(), replaced.end(), '/', '_');
  // Must come before the return statement, which moves options.procedure and `replaced` away.
  log::Logger run_logger = options.logger.With("source", replaced, "procedure", options.procedure);
  return Procedure{
      .Callback = std::move(options.callback),
      .Name = std::move(options.procedure),
      .Params = std::move(options.params),
      .Source = std::move(replaced),
      .UID = std::move(options.uid),
      .Logger = std::move(run_logger),
      .Config = std::move(options.config),
      .Watcher = options.supervisor,
  };
}

// The placeholder may stand in any argument, the program included. A name with spaces stays within
// its argument, so the number of arguments never changes.
std::vector<std::string> Procedure::BuildCommand() const {
  std::vector<std::string> args;
  args.reserve(Config->Command.size());
  for (const std::string& arg : Config->Command) {
    args.push_back(ReplaceAll(arg, kProcedurePlaceholder, Name));
  }
  return args;
}

std::string Procedure::RunFileName(RunFile file) const {
  return RunFileBase(Source) + std::string(RunFileSuffix(file));
}

std::string Procedure::RunFilePath(RunFile file) const {
  return JoinPath(Config->LogDir, RunFileName(file));
}

std::string Procedure::StdoutFilepath() const {
  return RunFilePath(RunFile::kStdout);
}
std::string Procedure::StderrFilepath() const {
  return RunFilePath(RunFile::kStderr);
}
std::string Procedure::PidFilepath() const {
  return RunFilePath(RunFile::kPid);
}
std::string Procedure::CmdFilepath() const {
  return RunFilePath(RunFile::kCmd);
}
std::string Procedure::IdentityFilepath() const {
  return RunFilePath(RunFile::kIdentity);
}

// Absent parts get no line, so Parse leaves them empty and Complete is false for the result.
// Values are written as they are and must hold no line feed, which would end the line early.
std::string RunIdentity::Text() const {
  std::string text = "uid=" + UID + "\n";
  if (StartTime) text += fmt::format("starttime={}\n", *StartTime);
  if (!BootID.empty()) text += "bootid=" + BootID + "\n";
  if (!Source.empty()) text += "source=" + Source + "\n";
  return text;
}

// Cuts at the first "=", so a value may itself contain one, and the last line needs no line feed.
// When a key is repeated, the later line wins.
RunIdentity RunIdentity::Parse(std::string_view text) {
  RunIdentity identity;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    if (key == "uid") {
      identity.UID = value;
    } else if (key == "bootid") {
      identity.BootID = value;
    } else if (key == "source") {
      identity.Source = value;
    } else if (key == "starttime") {
      uint64_t ticks = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), ticks);
      // The whole value must be a number that fits: "12x" stops before the end and a too large
      // number sets `ec`. Both leave the start time as it was, normally absent, which makes the
      // identity incomplete.
      if (ec == std::errc() && ptr == value.data() + value.size() && !value.empty()) {
        identity.StartTime = ticks;
      }
    }
  }
  return identity;
}

bool RunIdentity::Complete() const {
  return !UID.empty() && StartTime.has_value() && !BootID.empty();
}

// This text is only a record: Start spawns the process from the argument list itself, with no
// shell line in between.
std::string FormatCommandForShell(std::span<const std::string> args, std::string_view params) {
  std::string line(kCommandFileHeader);
  line += "\necho ";
  line += ShellQuoted(params);  // always, whatever it contains
  line += " | ";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    line += QuoteForShell(args[i]);
  }
  return line;
}

// A failure up to and including Spawn returns at once, since no process has to be stopped; the
// files created by then stay. After Spawn a failure must also end the process.
Result<ExistingProcedure> Procedure::Start() const {
  // A run recorded without the operation's UID could never be found again.
  if (UID.empty()) return Fail("no operation uid to record the run with");
  auto folder = RunFolder::Open(Config->LogDir, /*create=*/true);
  if (!folder) return Fail(folder.error());
  auto files = OpenRunFiles(*this, *folder);
  if (!files) return Fail(files.error());

  std::vector<std::string> args = BuildCommand();
  // The command then reads an empty object and not empty input. The command file gets the same
  // text.
  std::string params = Params.empty() ? std::string("{}") : Params;
  std::string cmd_text = FormatCommandForShell(args, params) + "\n";
  if (auto ok = WriteFully((*files)[RunFile::kCmd], cmd_text, RunFileName(RunFile::kCmd)); !ok)
    return Fail(ok.error());

  int ends[2];
  // Close-on-exec keeps the write end out of started programs. A command that held a copy of it
  // would never see the end of its own input.
  if (::pipe2(ends, O_CLOEXEC) != 0) return Fail(ErrnoError(errno, "pipe"));
  UniqueFd stdin_read = AboveStdio(UniqueFd(ends[0]));
  UniqueFd stdin_write(ends[1]);

  Logger.Trace("starting procedure command", "command", args);
  auto pid = Watcher->Spawn(SpawnRequest{.args = args,
                                         .work_dir = Config->WorkDir,
                                         .stdin_fd = stdin_read.get(),
                                         .stdout_fd = (*files)[RunFile::kStdout].get(),
                                         .stderr_fd = (*files)[RunFile::kStderr].get()});
  if (!pid) return Fail(pid.error());
  // While a read end stayed open here, writing to a command that has ended would not fail with a
  // broken pipe but could block once the pipe is full.
  stdin_read.Reset();
  Logger.Info("procedure command started", "pid", *pid);

  Watcher->FeedInput(*pid, std::move(stdin_write), std::move(params), Logger);

  // The child stays a zombie until reaped, so its handle can always be
  // opened; only exhausted descriptors make the supervisor poll instead.
  auto handle = OpenProcessHandle(*pid);
  UniqueFd process = handle ? std::move(*handle) : UniqueFd();

  // The child cannot be reaped before it is watched, so its start time is
  // readable even if it has ended already.
  RunIdentity identity{.UID = UID, .StartTime = std::nullopt, .BootID = {}, .Source = Source};
  if (auto started = ProcessStartTime(*pid)) identity.StartTime = *started;
  if (auto boot = BootID()) identity.BootID = *boot;
  const UniqueFd& pid_file = (*files)[RunFile::kPid];
  // The reads above store nothing when they fail, so this one check catches each of them, and a
  // partial identity is never written.
  auto ok = identity.Complete()
                ? WriteFully((*files)[RunFile::kIdentity], identity.Text(),
                             RunFileName(RunFile::kIdentity))
                : Result<void>(Fail("unable to read the start time and boot of the process"));
  // The PID is written last, so a pid file that names a process has a complete identity beside it.
  if (ok) ok = WriteFully(pid_file, std::to_string(*pid), RunFileName(RunFile::kPid));
  if (!ok) {
    // An unrecorded run would go on beside the one the next attempt starts.
    ::kill(-*pid, SIGKILL);
    // A failed write may have left part of the number, such as "12" of 1234, which would name
    // another process. The result is ignored because the first error is the one to return.
    [[maybe_unused]] int rc = ::ftruncate(pid_file.get(), 0);
    // Takes the place of Watch for a run that failed to be recorded, so the callback is not passed
    // on for it.
    Watcher->Reap(*pid, std::move(process));
    return Fail(ok.error());
  }
  // Comes only after the record is complete: from here on the process may be reaped and its PID
  // used again.
  Watcher->Watch(*pid, std::move(process), Logger, Callback);
  return ExistingProcedure{*this, *pid, std::move(identity),
                           std::make_shared<const RunFolder>(std::move(*folder))};
}

}  // namespace jw::procedure
