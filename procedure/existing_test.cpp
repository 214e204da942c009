// Recorded runs: discovery, liveness, kill and clean-up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "procedure/procedure.h"
#include "procedure/process.h"
#include "procedure/test_support.h"

namespace jw::procedure {
namespace {

using namespace std::chrono_literals;

class ExistingTest : public ::testing::Test {
 protected:
  Procedure Make(std::vector<std::string> command = {"/bin/true"}) {
    auto config = std::make_shared<const Config>(
        Config{.Command = std::move(command), .LogDir = dir_.path(), .WorkDir = ""});
    return NewProcedure({.logger = recorder_.Logger(),
                         .config = config,
                         .callback = [this] { ++finished_; },
                         .source = "ns/op",
                         .procedure = "x",
                         .uid = "uid-1",
                         .supervisor = &supervisor_});
  }
  ExistingProcedure StartRun(std::vector<std::string> command) {
    auto existing = Make(std::move(command)).Start();
    EXPECT_TRUE(existing) << existing.error().Message();
    return *existing;
  }

  testing::TempDir dir_;
  testing::Recorder recorder_;
  std::atomic<int> finished_{0};
  std::unique_ptr<Supervisor> owned_supervisor_ = testing::NewSupervisor();
  Supervisor& supervisor_ = *owned_supervisor_;
};

// A child that ended but is never reaped: SIGKILL cannot end it.
pid_t ForkZombie(bool own_group) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (own_group) ::setpgid(0, 0);
    ::_exit(0);
  }
  return pid;
}

// A complete identity, as Start writes it, for `pid` (which need not exist).
std::string IdentityText(const std::string& uid, pid_t pid) {
  auto start = ProcessStartTime(pid);
  RunIdentity identity{.UID = uid,
                       .StartTime = start ? *start : 1,
                       .BootID = BootID().value_or("boot"),
                       .Source = "ns_op"};
  return identity.Text();
}

TEST_F(ExistingTest, FindExistingReadsThePidFile) {
  Procedure p = Make();
  auto missing = p.FindExisting();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameAs(ErrProcedureNotFound));
  std::filesystem::create_directories(dir_.path());
  testing::WriteFile(p.IdentityFilepath(), IdentityText("uid-1", ::getpid()));

  struct Case {
    std::string content;
    pid_t pid;  // 0: ErrProcedureNotFound
  } cases[] = {
      {" 4711\n", 4711}, {"4711", 4711},     {"\t+12 \r\n", 12}, {"", 0},   {" \n", 0}, {"abc", 0},
      {"12a", 0},        {"1 2", 0},         {"0", 0},           {"-5", 0}, {"-0", 0},  {"+-3", 0},
      {"0x10", 0},       {"99999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    testing::WriteFile(p.PidFilepath(), c.content);
    auto found = p.FindExisting();
    if (c.pid == 0) {
      ASSERT_FALSE(found);
      EXPECT_TRUE(found.error().SameAs(ErrProcedureNotFound)) << found.error().Message();
      continue;
    }
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(found->PID, c.pid);
    EXPECT_EQ(found->Source, "ns_op");
  }

  std::filesystem::remove(p.PidFilepath());
  std::filesystem::create_directory(p.PidFilepath());
  auto directory = p.FindExisting();
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Message(), "read run file ns_op.pid: is a directory");
  EXPECT_FALSE(Is(directory.error(), ErrProcedureNotFound));

  // Files that are not the agent's own records: refused, without blocking
  // on a FIFO or following a link.
  std::filesystem::remove(p.PidFilepath());
  ASSERT_EQ(::mkfifo(p.PidFilepath().c_str(), 0600), 0);
  auto fifo = p.FindExisting();
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Message(),
            "run file ns_op.pid is not a regular file; refusing to read it");
  std::filesystem::remove(p.PidFilepath());
  testing::WriteFile(dir_ / "elsewhere", "4711");
  std::filesystem::create_symlink(dir_ / "elsewhere", p.PidFilepath());
  auto link = p.FindExisting();
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Message(), "run file ns_op.pid is a symbolic link; refusing to read it");
}

// The identity beside the pid file decides whether a recorded PID still
// names the run: a process that got the PID later is neither alive to the
// run nor ever signalled, and a record without a complete identity is no run.
TEST_F(ExistingTest, TheRecordedIdentityTellsTheRunFromAStranger) {
  Procedure p = Make({"/bin/sleep", "30"});
  p.UID = "uid-1";
  auto started = p.Start();
  ASSERT_TRUE(started) << started.error().Message();
  ASSERT_TRUE(started->Identity.has_value());
  EXPECT_EQ(started->Identity->UID, "uid-1");
  ASSERT_TRUE(started->Identity->StartTime.has_value());
  EXPECT_FALSE(started->Identity->BootID.empty());
  EXPECT_EQ(testing::ReadFileText(p.PidFilepath()), std::to_string(started->PID));

  auto found = p.FindExisting();
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_TRUE(found->Identity.has_value());
  EXPECT_EQ(found->Identity->Text(), started->Identity->Text());
  EXPECT_FALSE(found->RecordedForOther());
  auto alive = found->AdoptIfRunning();
  ASSERT_TRUE(alive && *alive);

  Procedure other = p;
  other.UID = "uid-2";
  auto foreign = other.FindExisting();
  ASSERT_TRUE(foreign);
  EXPECT_TRUE(foreign->RecordedForOther());
  // Another operation's record is never read for this one.
  EXPECT_FALSE(foreign->ParseOutput());

  // A stranger at the recorded PID: this test process, with the run's identity.
  pid_t stranger = ::fork();
  if (stranger == 0) {
    ::pause();
    ::_exit(0);
  }
  // A record is a run only with the operation's UID, the process's start
  // time and the boot's ID; a planted pid file with a partial identity, or
  // none, names no run, so its process is never signalled and its output
  // never read.
  enum Outcome { kNoRun, kTrusted, kStranger };
  struct Case {
    std::string name;
    std::string identity;  // empty: no identity file
    Outcome outcome;
  };
  auto start_of = [](pid_t pid) { return std::to_string(*ProcessStartTime(pid)); };
  const std::string boot = *BootID();
  const std::vector<Case> cases = {
      {"no identity file", "", kNoRun},
      {"uid only", "uid=uid-1\n", kNoRun},
      {"no start time", "uid=uid-1\nbootid=" + boot + "\n", kNoRun},
      {"no boot id", "uid=uid-1\nstarttime=" + start_of(stranger) + "\n", kNoRun},
      {"no uid", "starttime=" + start_of(stranger) + "\nbootid=" + boot + "\n", kNoRun},
      {"bad start time", "uid=uid-1\nstarttime=x1\nbootid=" + boot + "\n", kNoRun},
      {"too large",
       "uid=uid-1\nstarttime=" + start_of(stranger) + "\nbootid=" + boot + "\n" +
           std::string(8192, '#'),
       kNoRun},
      {"same process", "uid=uid-1\nstarttime=" + start_of(stranger) + "\nbootid=" + boot + "\n",
       kTrusted},
      // Start times count clock ticks: two processes forked within one tick share
      // one, so the recorded run's time is made to differ from the stranger's.
      {"other start time",
       "uid=uid-1\nstarttime=" + std::to_string(*ProcessStartTime(stranger) + 1) +
           "\nbootid=" + boot + "\n",
       kStranger},
      {"other boot", "uid=uid-1\nstarttime=" + start_of(stranger) + "\nbootid=x\n", kStranger},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteFile(p.PidFilepath(), std::to_string(stranger));
    if (c.identity.empty()) {
      std::filesystem::remove(p.IdentityFilepath());
    } else {
      testing::WriteFile(p.IdentityFilepath(), c.identity);
    }
    auto run = p.FindExisting();
    if (c.outcome == kNoRun) {
      ASSERT_FALSE(run);
      EXPECT_TRUE(run.error().SameAs(ErrProcedureNotFound)) << run.error().Message();
      continue;
    }
    ASSERT_TRUE(run) << run.error().Message();
    ASSERT_TRUE(run->Identity.has_value());
    auto running = run->AdoptIfRunning();
    ASSERT_TRUE(running) << running.error().Message();
    EXPECT_EQ(*running, c.outcome == kTrusted);
    EXPECT_EQ(supervisor_.IsWatched(stranger), c.outcome == kTrusted);
    if (c.outcome == kStranger) {
      auto killed = run->Kill();
      ASSERT_FALSE(killed);
      EXPECT_TRUE(IsErrno(killed.error(), ESRCH)) << killed.error().Message();
      EXPECT_FALSE(testing::ProcessGone(stranger));
    }
    supervisor_.RemoveWatchedPID(stranger);
  }
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);

  // The identity goes with the other files.
  testing::WriteFile(p.PidFilepath(), std::to_string(started->PID));
  ASSERT_TRUE(found->Kill());
  ASSERT_TRUE(found->Remove());
  EXPECT_FALSE(std::filesystem::exists(p.IdentityFilepath()));
}

TEST_F(ExistingTest, IsRunningTellsAliveEndedAndInvalid) {
  Procedure p = Make();
  auto self = ExistingProcedure{p, ::getpid(), std::nullopt}.ProbeRunning();
  ASSERT_TRUE(self);
  EXPECT_TRUE(*self);

  ExistingProcedure ended = StartRun({"/bin/true"});
  ASSERT_TRUE(testing::WaitFor([&] { return finished_ == 1; }));
  auto gone = ended.AdoptIfRunning();
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_FALSE(*gone);

  // Zero and below would address process groups, never a single run.
  for (pid_t pid : {0, -1}) {
    auto invalid = ExistingProcedure{p, pid, std::nullopt}.AdoptIfRunning();
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().Message(), "invalid process id " + std::to_string(pid));
    EXPECT_FALSE((ExistingProcedure{p, pid, std::nullopt}.Kill()));
  }

  // Another user's process: the test fails with EPERM and is an error, not "alive".
  pid_t parent = ::getpid();
  pid_t probe = ::fork();
  if (probe == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto denied = ExistingProcedure{p, parent, std::nullopt}.ProbeRunning();
    ::_exit(!denied && IsErrno(denied.error(), EPERM) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(probe, &status, 0), probe);
  if (WEXITSTATUS(status) != 2) {  // 2: not allowed to drop privileges here
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  // A zombie child still counts as alive until the agent reaps it.
  pid_t zombie = ForkZombie(true);
  ASSERT_TRUE(testing::WaitFor([&] { return testing::ProcessGone(zombie); }));
  auto unreaped = ExistingProcedure{p, zombie, std::nullopt}.ProbeRunning();
  ASSERT_TRUE(unreaped);
  EXPECT_TRUE(*unreaped);
  ::waitpid(zombie, nullptr, 0);
}

TEST_F(ExistingTest, AZombieOfAnotherParentHasEnded) {
  // As a run adopted after a restart: its parent is not the agent and never
  // reaps it. It has ended, and killing it succeeds.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  pid_t parent = ::fork();
  if (parent == 0) {
    pid_t run = ForkZombie(true);
    [[maybe_unused]] ssize_t n = ::write(ends[1], &run, sizeof run);
    ::pause();
    ::_exit(0);
  }
  ::close(ends[1]);
  pid_t run = 0;
  ASSERT_EQ(::read(ends[0], &run, sizeof run), static_cast<ssize_t>(sizeof run));
  ::close(ends[0]);
  ASSERT_TRUE(testing::WaitFor([&] { return testing::ProcessGone(run); }));
  ASSERT_EQ(::kill(run, 0), 0);  // still there, as a zombie

  ExistingProcedure adopted{Make(), run, std::nullopt};
  auto alive = adopted.AdoptIfRunning();
  ASSERT_TRUE(alive) << alive.error().Message();
  EXPECT_FALSE(*alive);
  auto killed = adopted.Kill();
  EXPECT_TRUE(killed) << killed.error().Message();

  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
}

TEST_F(ExistingTest, KillEndsTheWholeProcessGroup) {
  std::string script = testing::WriteScript(dir_ / "tree.sh", R"(sleep 60 &
echo $! >> "$1"
sh -c 'sleep 60 & echo $! >> "$0"; wait' "$1" &
echo $! >> "$1"
trap '' TERM
echo ready > "$2"
wait)");
  ExistingProcedure run = StartRun({script, dir_ / "pids", dir_ / "ready"});
  ASSERT_TRUE(testing::WaitFor([&] {
    std::string pids = testing::ReadFileText(dir_ / "pids");
    return testing::ReadFileText(dir_ / "ready") == "ready\n" &&
           std::count(pids.begin(), pids.end(), '\n') == 3;
  }));
  std::vector<pid_t> tree = {run.PID};
  std::istringstream pids(testing::ReadFileText(dir_ / "pids"));
  for (pid_t pid; pids >> pid;) tree.push_back(pid);
  ASSERT_EQ(tree.size(), 4u);

  auto begin = std::chrono::steady_clock::now();
  auto killed = run.Kill();
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(killed) << killed.error().Message();
  // It waits for the first liveness test and not much beyond the deadline.
  EXPECT_GE(took, 40ms);
  EXPECT_LE(took, 1s);
  for (pid_t pid : tree) {
    EXPECT_TRUE(testing::WaitFor([&] { return testing::ProcessGone(pid); })) << pid;
  }
  EXPECT_TRUE(testing::WaitFor([&] { return finished_ == 1; }));
}

TEST_F(ExistingTest, KillReportsWhatItCouldNotDo) {
  ExistingProcedure ended = StartRun({"/bin/true"});
  ASSERT_TRUE(testing::WaitFor([&] { return finished_ == 1; }));
  auto gone = ended.Kill();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "getpgid " + std::to_string(ended.PID) + ": no such process");
  EXPECT_TRUE(IsErrno(gone.error(), ESRCH));

  // A process that SIGKILL cannot end: a zombie nobody reaps.
  pid_t zombie = ForkZombie(true);
  ASSERT_TRUE(testing::WaitFor([&] { return testing::ProcessGone(zombie); }));
  auto begin = std::chrono::steady_clock::now();
  auto stuck = ExistingProcedure{Make(), zombie, std::nullopt}.Kill();
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().Message(), "process error: not ended after kill");
  EXPECT_TRUE(Is(stuck.error(), ErrProcessError));
  EXPECT_GE(took, 150ms);
  ::waitpid(zombie, nullptr, 0);

  // A reused PID in the agent's own process group is never killed.
  pid_t sibling = ::fork();
  if (sibling == 0) {
    ::pause();
    ::_exit(0);
  }
  auto refused = ExistingProcedure{Make(), sibling, std::nullopt}.Kill();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            fmt::format("kill {}: refusing to kill process group {}", sibling, ::getpgrp()));
  EXPECT_FALSE(testing::ProcessGone(sibling));
  ::kill(sibling, SIGKILL);
  ::waitpid(sibling, nullptr, 0);
}

TEST_F(ExistingTest, RemoveDeletesEveryFileAndReportsEachFailure) {
  ExistingProcedure run{Make(), 1, std::nullopt};
  const std::vector<std::string> files = {run.StdoutFilepath(), run.StderrFilepath(),
                                          run.PidFilepath(), run.CmdFilepath()};
  auto line = [](const std::string& path) {
    return "remove run file " + std::filesystem::path(path).filename().string() +
           ": no such file or directory";
  };
  for (const auto& path : files) testing::WriteFile(path, "x");
  ASSERT_TRUE(run.Remove());
  for (const auto& path : files) EXPECT_FALSE(std::filesystem::exists(path));

  for (size_t i = 1; i < files.size(); ++i) testing::WriteFile(files[i], "x");
  auto one = run.Remove();
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().Message(), line(files[0]));
  for (const auto& path : files) EXPECT_FALSE(std::filesystem::exists(path));

  auto all = run.Remove();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Message(),
            line(files[0]) + "\n" + line(files[1]) + "\n" + line(files[2]) + "\n" + line(files[3]));
  EXPECT_TRUE(IsErrno(all.error().Causes()[3], ENOENT));
  auto found = run.FindExisting();
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().SameAs(ErrProcedureNotFound));
}

// A folder holding runs of every age and shape, and files that are no run's:
// exactly the recorded runs are listed, once each, in the order of their
// file names.
TEST_F(ExistingTest, RecordedRunsAreTheRunsThatTheFilesRecord) {
  const std::string header = std::string(kCommandFileHeader) + "\necho '{}' | run\n";
  const std::string long_source = std::string(63, 'n') + "_" + std::string(253, 'a');
  const std::string shortened = RunFileBase(long_source);
  auto identity = [](const std::string& source) {
    return RunIdentity{.UID = "u", .StartTime = 1, .BootID = "b", .Source = source}.Text();
  };
  const std::vector<std::pair<std::string, std::string>> files = {
      // Run files of a current agent, and of an older one without identity.
      {"ns_current.stdout", "{}"},
      {"ns_current.stderr", ""},
      {"ns_current.pid", "4711"},
      {"ns_current.cmd", header},
      {"ns_current.identity", identity("ns_current")},
      {"ns_older.stdout", ""},
      {"ns_older.pid", "4711"},
      {"ns_older.cmd", header},
      // What is left of runs: either marker alone is enough.
      {"ns_cmd-only.cmd", header},
      {"ns_identity-only.identity", identity("ns_identity-only")},
      {"ns_identity-only.stderr", ""},
      // A long source is named by its identity only.
      {shortened + ".identity", identity(long_source)},
      {shortened + ".pid", "4711"},
      {RunFileBase(std::string(63, 'm') + "_" + std::string(253, 'b')) + ".cmd", header},
      {RunFileBase(std::string(63, 'm') + "_" + std::string(253, 'c')) + ".identity",
       identity("ns_other")},
      // Files that no run wrote.
      {"ns_notes.stdout", "mine"},
      {"ns_notes.pid", "1"},
      {"ns_script.cmd", "echo hello\n"},
      {"ns_cut.cmd", std::string(kCommandFileHeader)},
      {"ns_longer.cmd", std::string(kCommandFileHeader) + "!\n"},
      {"ns_log.txt", header},
      {".pid", "1"},
      // Sources that name no operation.
      {"nosep.identity", identity("nosep")},
      {"_name.cmd", header},
      {"ns_.cmd", header},
  };
  for (const auto& [name, content] : files) testing::WriteFile(dir_ / name, content);
  std::filesystem::create_directory(dir_ / "ns_folder.stdout");

  auto runs = RecordedRuns(dir_.path());
  ASSERT_TRUE(runs) << runs.error().Message();
  std::vector<std::string> sources;
  for (const RecordedRun& run : *runs) sources.push_back(run.Source());
  EXPECT_EQ(sources, (std::vector<std::string>{std::string(63, 'n') + "/" + std::string(253, 'a'),
                                               "ns/cmd-only", "ns/current", "ns/identity-only",
                                               "ns/older"}));

  auto missing = RecordedRuns(dir_ / "missing");
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_TRUE(missing->empty());
  std::filesystem::create_directory_symlink(dir_.path(), dir_ / "link");
  auto link = RecordedRuns(dir_ / "link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Message(), "the run folder is a symbolic link; refusing to use it");
}

// What is left of the run of an operation that no longer exists: removed once
// the process has ended, whatever part of the record there is; a live run
// and an unreadable record are left as they are.
TEST_F(ExistingTest, RemoveEndedRunRemovesOnlyRunsThatEnded) {
  auto look = [&](Procedure p) {
    p.UID.clear();  // the operation, and so its UID, is gone
    return p.RemoveEndedRun();
  };
  auto empty = look(Make());
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(empty->outcome, LeftoverRun::kNothingRecorded);

  ExistingProcedure alive = StartRun({"/bin/sleep", "30"});
  auto running = look(Make());
  ASSERT_TRUE(running) << running.error().Message();
  EXPECT_EQ(running->outcome, LeftoverRun::kStillRunning);
  EXPECT_EQ(running->pid, alive.PID);
  EXPECT_TRUE(std::filesystem::exists(alive.PidFilepath()));
  ASSERT_TRUE(alive.Kill());
  ASSERT_TRUE(testing::WaitFor([&] { return finished_ == 1; }));
  auto ended = look(Make());
  ASSERT_TRUE(ended) << ended.error().Message();
  EXPECT_EQ(ended->outcome, LeftoverRun::kRemoved);
  EXPECT_EQ(ended->pid, alive.PID);
  EXPECT_FALSE(ended->remove_error.has_value()) << ended->remove_error->Message();
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));

  auto nothing = look(Make());
  ASSERT_TRUE(nothing) << nothing.error().Message();
  EXPECT_EQ(nothing->outcome, LeftoverRun::kNothingRecorded);

  // A start that failed before any process: every file but a PID.
  ASSERT_FALSE(Make({dir_ / "no-such-program"}).Start());
  auto unstarted = look(Make());
  ASSERT_TRUE(unstarted) << unstarted.error().Message();
  EXPECT_EQ(unstarted->outcome, LeftoverRun::kRemoved);
  EXPECT_EQ(unstarted->pid, 0);
  EXPECT_FALSE(unstarted->remove_error.has_value()) << unstarted->remove_error->Message();
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));

  // A part of a record goes too; the files that were missing are reported.
  Procedure p = Make();
  testing::WriteFile(p.StderrFilepath(), "");
  testing::WriteFile(p.IdentityFilepath(), IdentityText("uid-1", ::getpid()));
  auto partial = look(p);
  ASSERT_TRUE(partial) << partial.error().Message();
  EXPECT_EQ(partial->outcome, LeftoverRun::kRemoved);
  ASSERT_TRUE(partial->remove_error.has_value());
  EXPECT_EQ(partial->remove_error->Message(),
            "remove run file ns_op.stdout: no such file or directory\n"
            "remove run file ns_op.pid: no such file or directory\n"
            "remove run file ns_op.cmd: no such file or directory");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));

  std::filesystem::create_directory(p.PidFilepath());
  testing::WriteFile(p.StdoutFilepath(), "{}");
  auto unreadable = look(p);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Message(), "read run file ns_op.pid: is a directory");
  EXPECT_TRUE(std::filesystem::exists(p.StdoutFilepath()));
}

}  // namespace
}  // namespace jw::procedure
