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
#include <map>
#include <sstream>
#include <string>

#include "procedure/procedure.h"
#include "procedure/test_support.h"

namespace jw::procedure {
namespace {

using namespace std::chrono_literals;

// Children of this test process (all threads).
size_t ChildCount() {
  size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::istringstream children(testing::ReadFileText(task.path().string() + "/children"));
    std::string pid;
    while (children >> pid) ++count;
  }
  return count;
}

class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

class StartTest : public ::testing::Test {
 protected:
  struct Options {
    std::string params = "";
    std::string source = "ns/op";
    std::optional<std::string> log_dir = std::nullopt;  // default: <tmp>/logs
    std::string work_dir = "";
  };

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
                         .supervisor = &supervisor_});
  }
  Procedure Make(std::vector<std::string> command) { return Make(std::move(command), Options{}); }

  bool WaitFinished(int count) {
    return testing::WaitFor([&] { return finished_.load() >= count; });
  }

  testing::TempDir dir_;
  testing::Recorder recorder_;
  std::atomic<int> finished_{0};
  std::unique_ptr<Supervisor> owned_supervisor_ = testing::NewSupervisor();
  Supervisor& supervisor_ = *owned_supervisor_;
};

TEST_F(StartTest, RecordsTheRunAndFeedsTheParameters) {
  // The most permissive mask: only the modes the agent asks for count.
  UmaskScope mask(0);
  std::string script = testing::WriteScript(dir_ / "proc.sh", R"(cat > "$2"
echo "out $1"
echo err >&2)");
  const std::string params = R"({"name":"it's"})";
  Procedure p = Make({script, "{{PROCEDURE}}", dir_ / "stdin.txt"},
                     {.params = params, .log_dir = dir_ / "logs/a/../b"});

  auto existing = p.Start();
  ASSERT_TRUE(existing) << existing.error().Message();
  ASSERT_TRUE(WaitFinished(1));

  EXPECT_EQ(p.stdoutFilepath(), dir_ / "logs/b/ns_op.stdout");
  EXPECT_EQ(testing::FileMode(dir_ / "logs"), 0755u);
  for (const std::string& path :
       {p.stdoutFilepath(), p.stderrFilepath(), p.pidFilepath(), p.cmdFilepath()}) {
    EXPECT_EQ(testing::FileMode(path), 0600u) << path;
  }
  EXPECT_EQ(testing::ReadFileText(p.pidFilepath()), std::to_string(existing->PID));
  EXPECT_EQ(testing::ReadFileText(p.cmdFilepath()),
            formatCommandForShell(p.buildCommand(), params) + "\n");
  EXPECT_EQ(testing::ReadFileText(p.stdoutFilepath()), "out default::deploy\n");
  EXPECT_EQ(testing::ReadFileText(p.stderrFilepath()), "err\n");
  EXPECT_EQ(testing::ReadFileText(dir_ / "stdin.txt"), params);

  auto started = recorder_.Find("procedure command started");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->level, log::LevelInfo);
  EXPECT_EQ(started->Attr("pid"), std::to_string(existing->PID));
  EXPECT_EQ(started->Attr("source"), "ns_op");
  auto starting = recorder_.Find("starting procedure command");
  ASSERT_TRUE(starting);
  EXPECT_EQ(starting->level, log::LevelTrace);
  ASSERT_TRUE(recorder_.Find("procedure finished"));
  EXPECT_EQ(recorder_.Count("failed to write params to stdin"), 0u);
  EXPECT_TRUE(testing::WaitFor([&] { return !supervisor_.isWatched(existing->PID); }));
}

TEST_F(StartTest, EmptyParametersAndLogDirUseBracesAndTheWorkingDirectory) {
  auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  Procedure p = Make({"/bin/sh", "-c", "cat > stdin.txt"}, {.log_dir = ""});
  auto existing = p.Start();
  ASSERT_TRUE(existing) << existing.error().Message();
  ASSERT_TRUE(WaitFinished(1));
  std::filesystem::current_path(old_cwd);

  EXPECT_EQ(p.pidFilepath(), "ns_op.pid");
  EXPECT_EQ(testing::ReadFileText(dir_ / "ns_op.pid"), std::to_string(existing->PID));
  EXPECT_EQ(testing::ReadFileText(dir_ / "stdin.txt"), "{}");
  EXPECT_EQ(testing::ReadFileText(dir_ / "ns_op.cmd"),
            "# Command representation for debugging\necho '{}' | /bin/sh -c 'cat > stdin.txt'\n");
}

TEST_F(StartTest, RestartTruncatesTheFilesOfAnEarlierAttemptAndMakesThemPrivate) {
  Procedure p = Make({"/bin/true"});
  std::filesystem::create_directories(dir_ / "logs");
  const std::string junk(4096, 'x');
  for (const std::string& path :
       {p.stdoutFilepath(), p.stderrFilepath(), p.pidFilepath(), p.cmdFilepath()}) {
    testing::WriteFile(path, junk);
    std::filesystem::permissions(path, std::filesystem::perms(0664));
  }
  auto existing = p.Start();
  ASSERT_TRUE(existing) << existing.error().Message();
  ASSERT_TRUE(WaitFinished(1));
  EXPECT_EQ(testing::ReadFileText(p.pidFilepath()), std::to_string(existing->PID));
  EXPECT_EQ(testing::ReadFileText(p.cmdFilepath()),
            formatCommandForShell(p.buildCommand(), "{}") + "\n");
  EXPECT_EQ(testing::ReadFileText(p.stdoutFilepath()), "");
  EXPECT_EQ(testing::ReadFileText(p.stderrFilepath()), "");
  for (const std::string& path :
       {p.stdoutFilepath(), p.stderrFilepath(), p.pidFilepath(), p.cmdFilepath()}) {
    EXPECT_EQ(testing::FileMode(path), 0600u) << path;
  }
}

TEST_F(StartTest, RunsInTheWorkDirInAProcessGroupOfItsOwnWithoutAgentDescriptors) {
  std::filesystem::create_directories(dir_ / "work");
  // A descriptor without close-on-exec, as a careless library might leave.
  UniqueFd leaked(::open("/dev/null", O_RDONLY));
  ASSERT_GT(leaked.get(), 2);

  Procedure p = Make({"/bin/sh", "-c", "pwd; ls /proc/$$/fd; read line; echo \"$line\""},
                     {.params = "{\"a\":1}", .work_dir = dir_ / "work"});
  auto existing = p.Start();
  ASSERT_TRUE(existing) << existing.error().Message();
  EXPECT_EQ(::getpgid(existing->PID), existing->PID);
  ASSERT_TRUE(WaitFinished(1));
  // The shell reads its commands from -c: only the three standard streams.
  EXPECT_EQ(testing::ReadFileText(p.stdoutFilepath()), dir_ / "work" + "\n0\n1\n2\n{\"a\":1}\n");
}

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
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGHUP);
  sigaddset(&blocked, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

  Procedure p = Make({"/bin/cat", "/proc/self/status"});
  auto existing = p.Start();
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGUSR2, &old_usr2, nullptr);
  ASSERT_TRUE(existing) << existing.error().Message();
  ASSERT_TRUE(WaitFinished(1));
  std::map<std::string, uint64_t> masks;
  std::istringstream status(testing::ReadFileText(p.stdoutFilepath()));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Sig") && line.find(":\t") == 6) {
      masks[line.substr(0, 6)] = std::stoull(line.substr(8), nullptr, 16);
    }
  }
  EXPECT_EQ(masks["SigBlk"], 0u);
  EXPECT_EQ(masks["SigCgt"], 0u);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitizer builds start runs with glibc's posix_spawn, which leaves its
  // own two signals (32 and 33) ignored.
  masks["SigIgn"] &= ~uint64_t{0x180000000};
#endif
  EXPECT_EQ(masks["SigIgn"], 0u) << std::hex << masks["SigIgn"];
}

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
       "mkdir " + dir_ / "file" + ": not a directory",
       ENOTDIR},
      {"file name too long",
       {"/bin/true"},
       {.source = std::string(300, 'x')},
       "open " + dir_ / "logs/" + std::string(300, 'x') + ".stdout: file name too long",
       ENAMETOOLONG},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t children = ChildCount();
    Procedure p = Make(c.command, c.options);
    auto existing = p.Start();
    ASSERT_FALSE(existing);
    EXPECT_EQ(existing.error().Message(), c.error);
    if (c.errnum != 0) {
      EXPECT_TRUE(IsErrno(existing.error(), c.errnum));
    }
    EXPECT_EQ(ChildCount(), children);
    if (c.errnum != ENOTDIR && c.errnum != ENAMETOOLONG) {
      EXPECT_EQ(testing::ReadFileText(p.pidFilepath()), "");
      EXPECT_TRUE(std::filesystem::exists(p.cmdFilepath()));
    }
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(finished_.load(), 0);
}

TEST_F(StartTest, ACommandThatDoesNotTakeItsInputStillRuns) {
  const std::string big(1 << 20, ' ');  // more than a pipe holds
  struct Case {
    std::string name;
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
    EXPECT_EQ(testing::ReadFileText(p.stdoutFilepath()), "done\n");
    EXPECT_TRUE(testing::WaitFor(
        [&] { return recorder_.Count("failed to write params to stdin") == size_t(runs); }));
  }
  for (const auto& entry : recorder_.Entries()) {
    if (entry.message != "failed to write params to stdin") continue;
    EXPECT_EQ(entry.level, log::LevelError);
    EXPECT_FALSE(entry.Attr("error").empty());
  }
}

TEST_F(StartTest, AFailedPidFileStopsTheStartedProcess) {
  Procedure p = Make({"/bin/sleep", "30"});
  std::filesystem::create_directories(dir_ / "logs");
  std::filesystem::create_symlink("/dev/full", p.pidFilepath());

  auto existing = p.Start();
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error().Message(), "write " + p.pidFilepath() + ": no space left on device");
  // The process did start: its PID is in the log, as the pid file could not take it.
  auto started = recorder_.Find("procedure command started");
  ASSERT_TRUE(started);
  pid_t pid = std::stoi(started->Attr("pid"));
  // Killed and reaped, not merely killed.
  EXPECT_TRUE(testing::WaitFor([&] { return ::kill(pid, 0) != 0; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(finished_.load(), 0);
  EXPECT_FALSE(supervisor_.isWatched(pid));
}

TEST_F(StartTest, IsRunningRightAfterStartKeepsOneWatcher) {
  Procedure p = Make({"/bin/sh", "-c", "sleep 0.2"});
  auto existing = p.Start();
  ASSERT_TRUE(existing) << existing.error().Message();
  for (int i = 0; i < 2; ++i) {
    auto alive = existing->IsRunning();
    ASSERT_TRUE(alive) << alive.error().Message();
    EXPECT_TRUE(*alive);
  }
  EXPECT_TRUE(supervisor_.isWatched(existing->PID));
  ASSERT_TRUE(WaitFinished(1));
  // Reaped at once: the ended run is not alive, and nothing is watched again.
  auto alive = existing->IsRunning();
  ASSERT_TRUE(alive);
  EXPECT_FALSE(*alive);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(finished_.load(), 1);
  EXPECT_EQ(recorder_.Count("procedure finished"), 1u);
}

}  // namespace
}  // namespace jw::procedure
