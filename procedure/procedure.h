// Procedure runs: one run of the configured command for one operation.
//
//   Procedure p = NewProcedure({.logger = logger, .config = config, .source = "ns/op",
//                               .procedure = "default::deploy", .params = params});
//   auto found = p.FindExisting();                 // the run recorded on disk, if any
//   if (!found && Is(found.error(), ErrProcedureNotFound)) {
//     auto existing = p.Start();                   // files, process, watcher
//   }
//   existing->AdoptIfRunning(); existing->Kill(); existing->ParseOutput(); existing->Remove();
//
// Every run is recorded in files of the log directory named after its
// source: <source>.stdout, .stderr, .pid and .cmd, and beside the pid file
// <source>.identity, which says whom the run belongs to (the table kRunFiles
// of run_folder.h). They are the run's state: an agent that restarts finds
// its runs there (RecordedRuns lists them all). Processes run in process
// groups of their own and outlive the agent. A source too long for a file
// name is shortened to a prefix and a digest (run_folder.h); the files are
// opened relative to the folder and never through a link.
//
// The pid file stays a bare decimal PID, as tools read it. A PID alone names
// a process only while it lives: after a restart of the container (new, low
// PIDs, the same log folder) it may name a stranger, and a name re-used by a
// new operation would find the old operation's run. So the identity records
// the operation's UID and the process's start time and boot ID, and a
// recorded PID whose process does not match them counts as gone: it is
// neither adopted nor reported alive nor signalled. A record without a
// complete identity (a planted pid file, or one of an older agent) is no run:
// its PID is never trusted and its output never read.
//
// The caller's context of other implementations only labelled the watcher for
// profiling; there is nothing of that here, so a Procedure carries no context.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "procedure/config.h"
#include "procedure/output.h"
#include "procedure/run_folder.h"
#include "procedure/supervisor.h"
#include "utils/error/error.h"
#include "utils/log/log.h"

namespace jw::procedure {

// No run is recorded for the procedure.
inline const Error ErrProcedureNotFound = Error::Sentinel("procedure not found");
// Wrapped by the error of a kill that did not take effect in time.
inline const Error ErrProcessError = Error::Sentinel("process error");

struct ExistingProcedure;

// What RemoveEndedRun found and did.
struct LeftoverRun {
  enum Outcome {
    // No run file of the source exists.
    kNothingRecorded,
    // The recorded process is alive; its files stay.
    kStillRunning,
    // The files were removed.
    kRemoved,
  };
  Outcome outcome = kNothingRecorded;
  // The recorded process (0 for the files of a start that never recorded
  // one).
  pid_t pid = 0;
  // kRemoved: the files that could not be removed, one per line (most often
  // they were missing already).
  std::optional<Error> remove_error = std::nullopt;
};

// Whom a run belongs to.
struct RunIdentity {
  // The UID of the operation the run was started for.
  std::string UID;
  // The process's start time (clock ticks after boot) and the boot's ID.
  std::optional<uint64_t> StartTime;
  std::string BootID;
  // The run's source (namespace "_" name): the only record of it when the
  // file names are shortened.
  std::string Source;

  // UID, start time and boot ID are all there: only such a record is a run.
  bool Complete() const;
  // The text of the identity file.
  std::string Text() const;
  // Reads the text of an identity file; unknown lines are ignored.
  static RunIdentity Parse(std::string_view text);
};

// Filled once by NewProcedure and only read afterwards, also by the
// supervisor's threads.
struct Procedure {
  // Called once the process of the run has ended; may be empty.
  ProcessFinishedCallback Callback;
  // The procedure name put in place of "{{PROCEDURE}}" (module::plan).
  std::string Name;
  // The parameters (raw JSON, neither parsed nor validated), written to the
  // command's standard input. May be empty.
  std::string Params;
  // The caller's source with every "/" replaced by "_": the base name of the
  // run files.
  std::string Source;
  // The UID of the operation; recorded with the run, and compared with the
  // recorded one. Start refuses to run without it; empty only for a look at
  // the run of an operation that no longer exists.
  std::string UID;
  // The caller's logger with "source" and "procedure".
  log::Logger Logger;
  std::shared_ptr<const procedure::Config> Config;
  // Watches the run's process; never null.
  procedure::Supervisor* Watcher = nullptr;

  // The command with every "{{PROCEDURE}}" replaced by Name.
  std::vector<std::string> BuildCommand() const;

  // The name of a run file in the log directory: the (possibly shortened)
  // source and the file's suffix.
  std::string RunFileName(RunFile file) const;
  // The path of a run file: the log directory and RunFileName, cleaned.
  std::string RunFilePath(RunFile file) const;
  std::string StdoutFilepath() const;
  std::string StderrFilepath() const;
  std::string PidFilepath() const;
  std::string CmdFilepath() const;
  std::string IdentityFilepath() const;

  // The run recorded in the pid file and the identity: ErrProcedureNotFound
  // when there is no pid file, it holds no positive number, or the identity
  // is missing or incomplete; the read error otherwise. A run recorded for
  // another UID is returned (RecordedForOther) for a look at its liveness
  // only.
  Result<ExistingProcedure> FindExisting() const;

  // For an operation that no longer exists: removes its run files once the
  // recorded process has ended, and the files of a start that never
  // recorded a process. A live run is left alone (a later call removes it);
  // so is a folder without any file of this source. Errors only of looking:
  // reading the record, the liveness test, the folder.
  Result<LeftoverRun> RemoveEndedRun() const;

  // Prepares the run files, starts the command and watches it; the started
  // run, or the first error met. When the process started but its PID could
  // not be recorded, its process group has been killed and reaped again
  // before the error returns, so that no unrecorded run goes on beside the
  // one the next attempt starts.
  Result<ExistingProcedure> Start() const;
};

// A run with a known process. For a run started by Start the PID is also the
// ID of the run's process group.
struct ExistingProcedure : Procedure {
  pid_t PID = 0;
  // Complete for a run that FindExisting found or Start started. Absent
  // only where the caller made the run from a bare PID itself (the files of
  // a start that failed, tests): that PID is then taken as it is.
  std::optional<RunIdentity> Identity;
  // The run folder as FindExisting or Start opened it, so that reading the
  // run's files opens the folder no second time; null where the caller made
  // the run itself, and the folder is then opened for each look.
  std::shared_ptr<const RunFolder> Folder = {};

  // Whether the run was recorded for another operation (an earlier one of
  // the same name). Such a run is never adopted and its output never used.
  bool RecordedForOther() const;
  // Whether the process now at PID is the recorded one (start time and boot
  // ID; false for an incomplete identity); true without an identity.
  bool IsRecordedProcess() const;
  // The same, for the start time of the process now at PID (none when it
  // could not be read).
  bool IsRecordedProcess(std::optional<uint64_t> start_time) const;

  // Whether the run's process is alive. ProbeRunning only looks (signal 0;
  // a zombie child of the agent counts): for a run that must not be adopted
  // and for tests. AdoptIfRunning also makes sure a live process is watched,
  // which is how runs of an earlier agent process are adopted.
  Result<bool> ProbeRunning() const;
  Result<bool> AdoptIfRunning() const;
  // Kills the run's process group and waits (at most about 200 ms) until the
  // process is gone. A process that is not the recorded one is never
  // signalled: that is the ESRCH error, as for a process that is gone.
  Result<void> Kill() const;
  // Deletes the run files; every failure is reported, one per line (a
  // missing identity file, as a failed start leaves, is none).
  Result<void> Remove() const;
  // When the run ended, as far as the disk tells: the last change of its
  // standard output.
  Result<std::chrono::system_clock::time_point> EndedAt() const;
  // When the run started, as far as the disk tells: the writing of its pid
  // file, right after the process began.
  Result<std::chrono::system_clock::time_point> StartedAt() const;
  // Reads standard output (at most kMaxOutputBytes of it; a larger output
  // is a failure naming its size) and parses it in the configured format.
  // Only reading the file fails.
  Result<Output> ParseOutput() const;
  Output ParseOutputExec(std::string stdout_bytes, std::string stderr_bytes) const;
  Output ParseOutputBolt(std::string stdout_bytes, std::string stderr_bytes) const;

 private:
  // Folder, or the folder opened now when there is none.
  Result<std::shared_ptr<const RunFolder>> RunFiles() const;
};

// What a Procedure is made from.
struct ProcedureOptions {
  log::Logger logger;
  std::shared_ptr<const Config> config = {};
  // Called once the run's process has ended; may be empty.
  ProcessFinishedCallback callback = {};
  // The operation's namespace/name.
  std::string source = {};
  // The procedure name (module::plan).
  std::string procedure = {};
  // The parameters (raw JSON); may be empty.
  std::string params = {};
  // The operation's UID (see Procedure::UID).
  std::string uid = {};
  // Watches the run; the agent's one supervisor. Never null.
  Supervisor* supervisor = nullptr;
};

// A Procedure for one operation.
Procedure NewProcedure(ProcedureOptions options);

// A run recorded in the log directory, by the operation it was started for.
struct RecordedRun {
  std::string ns;
  std::string name;

  // namespace/name, as NewProcedure takes it.
  std::string Source() const { return ns + "/" + name; }
};

// The runs recorded in the folder `dir` (empty: the working directory), in
// the order of their file names; none when the folder does not exist. Only
// files that a run wrote mark a run (its identity, or a command file that
// begins with kCommandFileHeader), since the folder may be shared with
// other files; a shortened file name counts only with an identity whose
// source gives that name back.
Result<std::vector<RecordedRun>> RecordedRuns(const std::string& dir);

// The text of the .cmd file (without its final line feed): a shell line that
// feeds `params` to the command, every argument quoted where a shell needs it.
std::string FormatCommandForShell(std::span<const std::string> args, std::string_view params);

}  // namespace jw::procedure
