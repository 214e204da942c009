// Starting runs: real processes from small scripts in a temporary directory.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "procedure/procedure.h"
#include "procedure/run_folder.h"
#include "procedure/test_support.h"

namespace jw::procedure {
namespace {

using namespace std::chrono_literals;

// Children of this test process (all threads).
size_t ChildCount() {
  // The kernel lists children per thread, so a run started from any thread is found only by
  // walking all tasks. A child that has ended but is not yet reaped still has its entry and still
  // counts.
  size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::istringstream children(testing::ReadFileText(task.path().string() + "/children"));
    std::string pid;
    while (children >> pid) ++count;
  }
  return count;
}

// The umask belongs to the whole process, so it is put back when the scope ends, also when a
// failing ASSERT leaves the test early.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

// Each test gets its own folder, log recorder, counter and supervisor, so nothing carries over
// between tests except process-wide state: working directory, umask and signal dispositions.
class StartTest : public ::testing::Test {
 protected:
  struct Options {
    std::string params = "";
    std::string source = "ns/op";
    // An empty string is not the same as nullopt: it is passed on as it stands and puts the run
    // files into the current directory.
    std::optional<std::string> log_dir = std::nullopt;  // default: <tmp>/logs
    std::string work_dir = "";
  };

  // The callback holds a bare pointer to the fixture and counts up finished_ on the supervisor's
  // callback thread, which is why the counter is atomic.
  Procedure Make(std::vector<std::string> command, Options options) {
    auto config =
        std::make_shared<const Config>(Config{.Command = std::move(command),
                                              .LogDir = options.log_dir.value_or(dir_ / "logs"),
                                              .WorkDir = options.work_dir});
    return NewProcedure({.logger = recorder_.Logger(),
                         .config = config,
                         .callback = [this] { ++finished_; },
                         .source = options.source,
                         .procedure = "default::deploy",
                         .params = options.params,
                         .uid = "uid-1",
                         .supervisor = &supervisor_});
  }
  Procedure Make(std::vector<std::string> command) { return Make(std::move(command), Options{}); }

  // The counter runs over the whole test and is not reset, so a second run has to wait for 2, not
  // for 1.
  bool WaitFinished(int count) {
    return testing::WaitFor([&] { return finished_.load() >= count; });
  }

  testing::TempDir dir_;
  testing::Recorder recorder_;
  std::atomic<int> finished_{0};
  // Declared after the folder, recorder and counter, so it is destroyed before them. Its
  // destructor joins the threads that still log and call back into this fixture.
  std::unique_ptr<Supervisor> owned_supervisor_ = testing::NewSupervisor();
  Supervisor& supervisor_ = *owned_supervisor_;
};

TEST_F(StartTest, RecordsTheRunAndFeedsTheParameters) {
  // The most permissive mask: only the modes the agent asks for count.
  UmaskScope mask(0);
  // The script copies its input to the path in $2 and prints $1, so arguments, input and both
  // output streams each leave a trace to compare.
  std::string script = testing::WriteScript(dir_ / "proc.sh", R"(cat > "$2"
echo "out $1"
echo err >&2)");
  // The apostrophe needs quoting in the shell form kept in the command file, while the input
  // itself must arrive byte for byte.
  const std::string params = R"({"name":"it's"})";
  Procedure p = Make({script, "{{PROCEDURE}}", dir_ / "stdin.txt"},
                     {.params = params, .log_dir = dir_ / "logs/a/../b"});

  auto existing = p.Start();
  ASSERT_TRUE(existing) << existing.error().Message();
  ASSERT_TRUE(WaitFinished(1));

  // The path is normalized (logs/a/../b becomes logs/b), and the slash in the source ns/op becomes
  // an underscore so that it cannot act as a folder.
  EXPECT_EQ(p.StdoutFilepath(), dir_ / "logs/b/ns_op.stdout");
  EXPECT_EQ(testing::FileMode(dir_ / "logs"), 0755u);
  for (const std::string& path :
       {p.StdoutFilepath(), p.StderrFilepath(), p.PidFilepath(), p.CmdFilepath()}) {
    EXPECT_EQ(testing::FileMode(path), 0600u) << path;
  }
  // The file holds the bare decimal number, with no newline after it.
  EXPECT_EQ(testing::ReadFileText(p.PidFilepath()), std::to_string(existing->PID));
  EXPECT_EQ(testing::ReadFileText(p.CmdFilepath()),
            FormatCommandForShell(p.BuildCommand(), params) + "\n");
  EXPECT_EQ(testing::ReadFileText(p.StdoutFilepath()), "out default::deploy\n");
  EXPECT_EQ(testing::ReadFileText(p.StderrFilepath()), "err\n");
  EXPECT_EQ(testing::ReadFileText(dir_ / "stdin.txt"), params);

  auto started = recorder_.Find("procedure command started");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->level, log::LevelInfo);
  EXPECT_EQ(started->Attr("pid"), std::to_string(existing->PID));
  EXPECT_EQ(started->Attr("source"), "ns_op");
  auto starting = recorder_.Find("starting procedure command");
  ASSERT_TRUE(starting);
  EXPECT_EQ(starting->level, log::LevelTrace);
  // No waiting is needed here: the supervisor logs this line before it runs the callback that
  // WaitFinished saw.
  ASSERT_TRUE(recorder_.Find("procedure finished"));
  EXPECT_EQ(recorder_.Count("failed to write params to stdin"), 0u);
  // The PID leaves the watched set only after the callback has returned, so it may still be there
  // for a moment when the counter already shows 1.
  EXPECT_TRUE(testing::WaitFor([&] { return !supervisor_.IsWatched(existing->PID); }));
}

TEST_F(StartTest, EmptyParametersAndLogDirUseBracesAndTheWorkingDirectory) {
  auto old_cwd = std::filesystem::current_path();
  // The run inherits the working directory of this process, so the relative stdin.txt and the
  // relative run files land in the temporary folder.
  std::filesystem::current_path(dir_.path());
  Procedure p = Make({"/bin/sh", "-c", "cat > stdin.txt"}, {.log_dir = ""});
  auto existing = p.Start();
  ASSERT_TRUE(existing) << existing.error().Message();
  ASSERT_TRUE(WaitFinished(1));
  // From here on a path such as ns_op.pid no longer leads to the file, so the reads below go
  // through dir_.
  std::filesystem::current_path(old_cwd);

  EXPECT_EQ(p.PidFilepath(), "ns_op.pid");
  EXPECT_EQ(testing::ReadFileText(dir_ / "ns_op.pid"), std::to_string(existing->PID));
  // Empty parameters reach the command as an empty JSON object, not as empty input.
  EXPECT_EQ(testing::ReadFileText(dir_ / "stdin.txt"), "{}");
  EXPECT_EQ(testing::ReadFileText(dir_ / "ns_op.cmd"),
            "# Command representation for debugging\necho '{}' | /bin/sh -c 'cat > stdin.txt'\n");
}

TEST_F(StartTest, RestartTruncatesTheFilesOfAnEarlierAttemptAndMakesThemPrivate) {
  Procedure p = Make({"/bin/true"});
  std::filesystem::create_directories(dir_ / "logs");
  // Longer than any new content in this test: if a file were overwritten without being emptied
  // first, leftover x bytes would break the comparisons below.
  const std::string junk(4096, 'x');
  for (const std::string& path :
       {p.StdoutFilepath(), p.StderrFilepath(), p.PidFilepath(), p.CmdFilepath()}) {
    testing::WriteFile(path, junk);
    // Readable and group-writable at first; the modes checked at the end show that files from an
    // earlier attempt are tightened to 0600 too.
    std::filesystem::permissions(path, std::filesystem::perms(0664));
  }
  auto existing = p.Start();
  ASSERT_TRUE(existing) << existing.error().Message();
  ASSERT_TRUE(WaitFinished(1));
  EXPECT_EQ(testing::ReadFileText(p.PidFilepath()), std::to_string(existing->PID));
  EXPECT_EQ(testing::ReadFileText(p.CmdFilepath()),
            FormatCommandForShell(p.BuildCommand(), "{}") + "\n");
  // The command prints nothing, so an empty file proves that the old content is gone.
  EXPECT_EQ(testing::ReadFileText(p.StdoutFilepath()), "");
  EXPECT_EQ(testing::ReadFileText(p.StderrFilepath()), "");
  for (const std::string& path :
       {p.StdoutFilepath(), p.StderrFilepath(), p.PidFilepath(), p.CmdFilepath()}) {
    EXPECT_EQ(testing::FileMode(path), 0600u) << path;
  }
}

TEST_F(StartTest, RunsInTheWorkDirInAProcessGroupOfItsOwnWithoutAgentDescriptors) {
  std::filesystem::create_directories(dir_ / "work");
  // A descriptor without close-on-exec, as a careless library might leave.
  UniqueFd leaked(::open("/dev/null", O_RDONLY));
  // A number from 0 to 2 would be replaced by the run's standard streams, and the test would show
  // nothing.
  ASSERT_GT(leaked.get(), 2);

  // $$ is the shell's own PID, so ls lists the shell's descriptors and not those it opened itself.
  // The parameters end without a newline; read still fills the variable at the end of input.
  Procedure p = Make({"/bin/sh", "-c", "pwd; ls /proc/$$/fd; read line; echo \"$line\""},
                     {.params = "{\"a\":1}", .work_dir = dir_ / "work"});
  auto existing = p.Start();
  ASSERT_TRUE(existing) << existing.error().Message();
  // A group whose ID equals the PID: KillAll can then signal the whole run without touching the
  // agent's group.
  EXPECT_EQ(::getpgid(existing->PID), existing->PID);
  ASSERT_TRUE(WaitFinished(1));
  // The shell reads its commands from -c: only the three standard streams.
  EXPECT_EQ(testing::ReadFileText(p.StdoutFilepath()), dir_ / "work" + "\n0\n1\n2\n{\"a\":1}\n");
}

// The body does not matter, only that a handler is set: exec itself turns handled signals back to
// their default but leaves ignored ones ignored, so the two cases differ.
void NoteSignal(int) {}

// Whatever the agent ignores, handles or blocks, a run starts with every
// signal at its default and none blocked.
TEST_F(StartTest, SignalsStartAtTheirDefaults) {
  struct sigaction ignore {}, handle {}, old_usr1 {}, old_usr2 {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  handle.sa_handler = NoteSignal;
  ::sigaction(SIGUSR1, &ignore, &old_usr1);
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  ::sigaction(SIGUSR2, &handle, &old_usr2);
  // A child inherits the mask of the thread that starts it, so the signals are blocked on this
  // thread just before Start.
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGHUP);
  sigaddset(&blocked, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

  // cat reads its own status, so the masks in its output are those the started process really has.
  Procedure p = Make({"/bin/cat", "/proc/self/status"});
  auto existing = p.Start();
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGUSR2, &old_usr2, nullptr);
  // Checked only after mask and dispositions are restored, because a failing ASSERT returns at
  // once and would leave them changed for later tests.
  ASSERT_TRUE(existing) << existing.error().Message();
  ASSERT_TRUE(WaitFinished(1));
  std::map<std::string, uint64_t> masks;
  std::istringstream status(testing::ReadFileText(p.StdoutFilepath()));
  for (std::string line; std::getline(status, line);) {
    // Accepts lines such as SigBlk, a colon and a tab: the colon is at index 6 and the hexadecimal
    // value begins at 8. SigQ has its colon at index 4 and is skipped, as its value is no mask.
    if (line.starts_with("Sig") && line.find(":\t") == 6) {
      masks[line.substr(0, 6)] = std::stoull(line.substr(8), nullptr, 16);
    }
  }
  // Signal n is bit n-1, so a SIGHUP (1) still blocked would give 1 and a SIGTERM (15) hexadecimal
  // 4000. Signals 32 and 33, cleared below for sanitizer builds, are bits 31 and 32.
  EXPECT_EQ(masks["SigBlk"], 0u);
  EXPECT_EQ(masks["SigCgt"], 0u);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitizer builds start runs with glibc's posix_spawn, which leaves its
  // own two signals (32 and 33) ignored.
  masks["SigIgn"] &= ~uint64_t{0x180000000};
#endif
  EXPECT_EQ(masks["SigIgn"], 0u) << std::hex << masks["SigIgn"];
}

// Covers the PATH lookup, exec, the change of directory and the run folder. Each must come back as
// an error from Start itself, not as a run that ends early.
TEST_F(StartTest, FailuresBeforeTheProcessStartsLeaveNoProcess) {
  testing::WriteFile(dir_ / "plain.txt", "echo hi\n", 0644);
  testing::WriteFile(dir_ / "file", "");
  struct Case {
    std::string name;
    std::vector<std::string> command;
    Options options;
    std::string error;
    int errnum;  // 0: no errno payload expected
  } cases[] = {
      {"not in PATH",
       {"jw-no-such-program"},
       {},
       "exec: \"jw-no-such-program\": executable file not found in $PATH",
       0},
      {"missing path",
       {dir_ / "missing"},
       {},
       "spawn " + dir_ / "missing" + ": no such file or directory",
       ENOENT},
      {"not executable",
       {dir_ / "plain.txt"},
       {},
       "spawn " + dir_ / "plain.txt" + ": permission denied",
       EACCES},
      {"directory", {dir_.path()}, {}, "spawn " + dir_.path() + ": permission denied", EACCES},
      {"missing work dir",
       {"/bin/true"},
       {.work_dir = dir_ / "nowhere"},
       "chdir " + dir_ / "nowhere" + ": no such file or directory",
       ENOENT},
      {"log dir below a file",
       {"/bin/true"},
       {.log_dir = dir_ / "file/logs"},
       "open the run folder: not a directory",
       ENOTDIR},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before Start and compared after it: a child that was forked but could not exec must
    // already be reaped when Start returns.
    size_t children = ChildCount();
    Procedure p = Make(c.command, c.options);
    auto existing = p.Start();
    ASSERT_FALSE(existing);
    EXPECT_EQ(existing.error().Message(), c.error);
    // The failed PATH lookup has a message but no errno to compare.
    if (c.errnum != 0) {
      EXPECT_TRUE(IsErrno(existing.error(), c.errnum));
    }
    EXPECT_EQ(ChildCount(), children);
    // With the log folder below a plain file there is no run folder to look into. In the other
    // cases the command file is already written, while the PID file holds nothing that could pass
    // for a run.
    if (c.errnum != ENOTDIR) {
      EXPECT_EQ(testing::ReadFileText(p.PidFilepath()), "");
      EXPECT_TRUE(std::filesystem::exists(p.CmdFilepath()));
    }
  }
  // A callback would come from another thread, so a wrong one gets time to arrive before the
  // counter is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(finished_.load(), 0);
}

TEST_F(StartTest, ACommandThatDoesNotTakeItsInputStillRuns) {
  // A Linux pipe takes 64 KiB by default, so the first write stops part way and the rest is handed
  // to the supervisor's loop.
  const std::string big(1 << 20, ' ');  // more than a pipe holds
  struct Case {
    std::string name;
    // Closing the input makes a write fail with EPIPE at once. A script that never reads keeps the
    // pipe full until it ends, and only then is the input given up.
    std::string script;
  } cases[] = {
      {"closes its input at once", "exec 0<&-; sleep 0.1; echo done"},
      {"never reads", "sleep 0.1; echo done"},
  };
  int runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Procedure p = Make({"/bin/sh", "-c", c.script}, {.params = "{" + big + "}"});
    auto existing = p.Start();
    ASSERT_TRUE(existing) << existing.error().Message();
    ASSERT_TRUE(WaitFinished(++runs));
    EXPECT_EQ(testing::ReadFileText(p.StdoutFilepath()), "done\n");
    // Exactly one message per run: a failed write and the end of the process can both give up the
    // input, but whichever comes first removes it.
    EXPECT_TRUE(testing::WaitFor(
        [&] { return recorder_.Count("failed to write params to stdin") == size_t(runs); }));
  }
  for (const auto& entry : recorder_.Entries()) {
    if (entry.message != "failed to write params to stdin") continue;
    EXPECT_EQ(entry.level, log::LevelError);
    EXPECT_FALSE(entry.Attr("error").empty());
  }
}

// Whoever may write to the run folder (a procedure runs as the agent's user)
// must not make the agent truncate, create or chmod a file elsewhere: what
// stands in the place of a run file is replaced only when it is a plain file
// of the agent's, and nothing starts otherwise.
TEST_F(StartTest, LinksInThePlaceOfRunFilesAreLeftUntouchedAndNothingStarts) {
  const std::string victim = dir_ / "victim";
  // The target of a dangling link: opening the run file for creation through that link would make
  // this file appear.
  const std::string missing = dir_ / "created-by-nobody";
  // One procedure serves all cases, as no case gets as far as a running process.
  Procedure p = Make({"/bin/sh", "-c", "echo output"}, {.params = R"({"secret":1})"});
  struct Case {
    std::string name;
    // Run inside the loop because the logs folder is deleted and made anew for each case.
    std::function<void()> plant;
    std::string run_file;
  } cases[] = {
      {"symbolic link to an existing file",
       [&] { std::filesystem::create_symlink(victim, p.StdoutFilepath()); }, "ns_op.stdout"},
      {"symbolic link to a missing path",
       [&] { std::filesystem::create_symlink(missing, p.CmdFilepath()); }, "ns_op.cmd"},
      {"hard link to an existing file",
       [&] { std::filesystem::create_hard_link(victim, p.PidFilepath()); }, "ns_op.pid"},
      {"folder", [&] { std::filesystem::create_directory(p.StderrFilepath()); }, "ns_op.stderr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "logs");
    std::filesystem::create_directories(dir_ / "logs");
    // Content and mode are set again for each case. The mode 0644 differs from the 0600 of run
    // files, so a chmod through a link would show.
    testing::WriteFile(victim, "precious\n", 0644);
    c.plant();
    size_t children = ChildCount();
    auto started = p.Start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Message(), "run file " + c.run_file +
                                             " is not a regular file of this agent; refusing to "
                                             "replace it");
    EXPECT_EQ(ChildCount(), children);
    EXPECT_EQ(testing::ReadFileText(victim), "precious\n");
    EXPECT_EQ(testing::FileMode(victim), 0644u);
    // Checked in every round, though only the second case points a link at this path.
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
  EXPECT_EQ(recorder_.Count("procedure command started"), 0u);
}

TEST_F(StartTest, ARunFolderThatIsALinkOrWritableByOthersIsRefused) {
  std::filesystem::create_directories(dir_ / "real");
  std::filesystem::create_symlink(dir_ / "real", dir_ / "link");
  std::filesystem::create_directories(dir_ / "open");
  // Set separately because the umask would take bits away from the mode of a newly created folder.
  std::filesystem::permissions(dir_ / "open", std::filesystem::perms(0777));
  struct Case {
    std::string log_dir;
    std::string error;
  } cases[] = {
      {dir_ / "link", "the run folder is a symbolic link; refusing to use it"},
      {dir_ / "open", "the run folder is writable by others (mode 0777); refusing to use it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log_dir);
    Procedure p = Make({"/bin/true"}, {.log_dir = c.log_dir});
    auto started = p.Start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Message(), c.error);
    // Looking for an earlier run fails with the same error as starting one, so a refused folder
    // does not simply look like one without runs.
    auto found = p.FindExisting();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().Message(), c.error);
  }
  // The refusal comes before any run file is created, also behind the link.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "real"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "open"));
}

// The longest valid source (a 63-character namespace and a 253-character
// name) still names files the file system takes, and a restarted agent
// finds the run by the same names.
TEST_F(StartTest, ALongSourceGetsShortenedFileNamesThatAreFoundAgain) {
  const std::string ns(63, 'n');
  // 200 + 1 + 52 gives 253 characters. With the namespace and the separator the name has 317, more
  // than the 255 bytes Linux file systems commonly allow.
  const std::string name = std::string(200, 'a') + "." + std::string(52, 'b');
  Procedure p =
      Make({"/bin/sh", "-c", R"(echo '{"status":"success"}')"}, {.source = ns + "/" + name});
  auto started = p.Start();
  ASSERT_TRUE(started) << started.error().Message();
  ASSERT_TRUE(WaitFinished(1));
  const std::string base = RunFileBase(ns + "_" + name);
  EXPECT_EQ(p.RunFileName(RunFile::kStdout), base + ".stdout");
  // The length is chosen for .identity, which is longer than .stdout, .stderr, .pid and .cmd, so
  // those names fit as well.
  EXPECT_EQ(base.size() + std::string(".identity").size(), kMaxFileNameBytes);
  // The start of the source stays readable in the shortened name.
  EXPECT_TRUE(base.starts_with(ns + "_aaaa"));
  EXPECT_TRUE(IsShortenedRunFileBase(base));
  EXPECT_FALSE(IsShortenedRunFileBase("ns_op"));
  // Another source with the same prefix gets other names.
  EXPECT_NE(RunFileBase(ns + "_" + std::string(200, 'a') + "." + std::string(52, 'c')), base);

  // This supervisor has never seen the run, like that of an agent after a restart, so the run can
  // be found only by its files.
  auto restarted = testing::NewSupervisor();
  // The copy keeps the same source and folder; only the supervisor is exchanged.
  Procedure again = p;
  again.Watcher = restarted.get();
  auto found = again.FindExisting();
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->PID, started->PID);
  // The shortened file name does not hold the whole source, but the recorded identity does.
  EXPECT_EQ(found->Identity->Source, ns + "_" + name);
  auto output = found->ParseOutput();
  ASSERT_TRUE(output) << output.error().Message();
  EXPECT_EQ(output->Status, kStatusSuccess);
  // After the removal the folder is empty, so no run file is left behind under another name.
  EXPECT_TRUE(found->Remove());
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "logs"));
}

TEST_F(StartTest, IsRunningRightAfterStartKeepsOneWatcher) {
  Procedure p = Make({"/bin/sh", "-c", "sleep 0.2"});
  auto existing = p.Start();
  ASSERT_TRUE(existing) << existing.error().Message();
  // Watch refuses a PID that is already watched, so asking twice must leave the one watcher from
  // Start in place.
  for (int i = 0; i < 2; ++i) {
    auto alive = existing->AdoptIfRunning();
    ASSERT_TRUE(alive) << alive.error().Message();
    EXPECT_TRUE(*alive);
  }
  EXPECT_TRUE(supervisor_.IsWatched(existing->PID));
  ASSERT_TRUE(WaitFinished(1));
  // Reaped at once: the ended run is not alive, and nothing is watched again.
  auto alive = existing->AdoptIfRunning();
  ASSERT_TRUE(alive);
  EXPECT_FALSE(*alive);
  // A second watcher would report late: 100 ms covers two of the supervisor's 50 ms polling
  // rounds.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(finished_.load(), 1);
  EXPECT_EQ(recorder_.Count("procedure finished"), 1u);
}

}  // namespace
}  // namespace jw::procedure
