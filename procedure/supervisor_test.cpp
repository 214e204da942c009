// The supervisor: watching, callbacks, adoption of runs after a restart.
#include "procedure/supervisor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>

#include "procedure/procedure.h"
#include "procedure/process.h"
#include "procedure/test_support.h"

// POSIX leaves this declaration to the program. SpawnSleep passes it on, so the child gets the
// test's own environment.
extern char** environ;

namespace jw::procedure {
namespace {

using namespace std::chrono_literals;

// The child is started without Supervisor::Spawn, so a supervisor learns of it only through Watch.
// Its 30 seconds outlast the 10 seconds that WaitFor allows by default, so an end that a test sees
// comes from its signal and not from the sleep running out.
pid_t SpawnSleep() {
  pid_t pid = 0;
  const char* argv[] = {"/bin/sleep", "30", nullptr};
  EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  return pid;
}

// A failure is recorded but does not stop the test: the invalid descriptor returned then makes
// Watch fall back to polling.
UniqueFd Handle(pid_t pid) {
  auto handle = OpenProcessHandle(pid);
  EXPECT_TRUE(handle) << handle.error().Message();
  return handle ? std::move(*handle) : UniqueFd();
}

// `seconds` chooses between a run that a test must end itself (30) and one that soon ends by
// itself ("0.1").
std::shared_ptr<const Config> SleepConfig(const std::string& log_dir, std::string seconds = "30") {
  return std::make_shared<const Config>(
      Config{.Command = {"/bin/sleep", std::move(seconds)}, .LogDir = log_dir, .WorkDir = ""});
}

// top -H, perf and gdb tell the supervisor's two threads apart.
TEST(Supervisor, ItsThreadsCarryTheirNames) {
  testing::Recorder recorder;
  auto supervisor = testing::NewSupervisor();
  pid_t child = SpawnSleep();
  std::promise<std::string> callback_thread;
  ASSERT_TRUE(supervisor->Watch(child, Handle(child), recorder.Logger(), [&] {
    // Linux limits a thread name to 15 characters and the closing null, and pthread_getname_np
    // refuses a smaller buffer.
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    callback_thread.set_value(name);
  }));
  ::kill(child, SIGTERM);
  // get() blocks until the callback has run, so the supervisor has certainly started both threads
  // by the time the names are listed.
  EXPECT_EQ(callback_thread.get_future().get(), "callbacks");
  std::set<std::string> names;
  // The loop thread runs no code of the test, so its name has to be read from outside. The kernel
  // keeps one directory per thread here, and getline drops the newline that ends `comm`.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  EXPECT_TRUE(names.contains("supervisor"));
}

// The first callback holds the callback thread until `release` is set. Whatever happens to the
// second process in the meantime must therefore be the work of the loop thread alone.
TEST(Supervisor, CallbacksRunInOrderWithoutHoldingUpReaping) {
  testing::Recorder recorder;
  auto owned = testing::NewSupervisor();
  Supervisor& supervisor = *owned;
  pid_t first = SpawnSleep();
  pid_t second = SpawnSleep();

  std::atomic<bool> release{false};
  std::mutex order_mu;
  std::vector<int> order;
  auto record = [&](int which) {
    std::lock_guard lock(order_mu);
    order.push_back(which);
  };
  EXPECT_TRUE(supervisor.Watch(first, Handle(first), recorder.Logger(), [&] {
    record(1);
    while (!release) std::this_thread::sleep_for(1ms);
  }));
  // The PID is in the watched set already, so this call is refused. Its callback must be dropped
  // too: a 9 in `order` would show that it ran.
  EXPECT_FALSE(supervisor.Watch(first, Handle(first), recorder.Logger(), [&] { record(9); }));
  EXPECT_TRUE(supervisor.Watch(second, Handle(second), recorder.Logger(), [&] { record(2); }));

  ::kill(first, SIGTERM);
  // The second process is killed only once the first callback is running. Otherwise both ends
  // could reach the loop together, and their order would be left to chance.
  ASSERT_TRUE(testing::WaitFor([&] {
    std::lock_guard lock(order_mu);
    return order.size() == 1;
  }));
  ::kill(second, SIGTERM);
  // Reaped although the first callback still blocks; its PID stays watched.
  EXPECT_TRUE(testing::WaitFor([&] { return ::kill(second, 0) != 0; }));
  // The first callback is still running and the second waits behind it. A PID leaves the set only
  // after its own callback returned, so both are still in it.
  EXPECT_TRUE(supervisor.IsWatched(first));
  EXPECT_TRUE(supervisor.IsWatched(second));

  release = true;
  // Waiting for the second is enough: one thread runs the callbacks in order and removes each PID
  // before it goes on. For the same reason `order` can be read below without its lock.
  ASSERT_TRUE(testing::WaitFor([&] { return !supervisor.IsWatched(second); }));
  EXPECT_FALSE(supervisor.IsWatched(first));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // Two and not three: the refused Watch must log neither message.
  EXPECT_EQ(recorder.Count("procedure finished"), 2u);
  EXPECT_EQ(recorder.Count("waiting for procedure to finish"), 2u);
}

TEST(Supervisor, ARunWithoutCallbackIsStillWatched) {
  testing::Recorder recorder;
  auto owned = testing::NewSupervisor();
  Supervisor& supervisor = *owned;
  pid_t pid = SpawnSleep();
  // nullptr becomes an empty std::function. Calling one throws std::bad_function_call, so the
  // supervisor has to test for it and still log the end and release the PID.
  ASSERT_TRUE(supervisor.Watch(pid, Handle(pid), recorder.Logger(), nullptr));
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(testing::WaitFor([&] { return !supervisor.IsWatched(pid); }));
  EXPECT_EQ(recorder.Count("procedure finished"), 1u);
  // Signal 0 sends nothing and only asks whether the PID exists. A zombie still exists, so a
  // failure here means that the child was reaped.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(Supervisor, AdoptsARunAfterTheSupervisorWasReplaced) {
  testing::TempDir dir;
  testing::Recorder recorder;
  // Separate counters show which supervisor's callback ran.
  std::atomic<int> before{0}, after{0};

  auto first = testing::NewSupervisor();
  auto started = NewProcedure({.logger = recorder.Logger(),
                               .config = SleepConfig(dir.path()),
                               .callback = [&] { ++before; },
                               .source = "ns/op",
                               .procedure = "x",
                               .uid = "uid-1",
                               .supervisor = first.get()})
                     .Start();
  ASSERT_TRUE(started) << started.error().Message();
  first.reset();  // the agent stops; the run goes on

  auto owned_second = testing::NewSupervisor();

  Supervisor& second = *owned_second;
  // The same source, procedure, uid and log directory as above, so that FindExisting answers the
  // run that is already going.
  Procedure again = NewProcedure({.logger = recorder.Logger(),
                                  .config = SleepConfig(dir.path()),
                                  .callback = [&] { ++after; },
                                  .source = "ns/op",
                                  .procedure = "x",
                                  .uid = "uid-1",
                                  .supervisor = &second});
  auto found = again.FindExisting();
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->PID, started->PID);
  auto alive = found->AdoptIfRunning();
  // The result is tested before its value: an error and a plain "not running" both end the test
  // here.
  ASSERT_TRUE(alive && *alive);
  EXPECT_TRUE(second.IsWatched(found->PID));

  ::kill(found->PID, SIGTERM);
  // Only the supervisor was replaced, not the process, so the run is still a child of this one and
  // `second` can reap it.
  ASSERT_TRUE(testing::WaitFor([&] { return after == 1; }));
  // The first supervisor was destroyed before the run ended, and its callback went with it.
  EXPECT_EQ(before, 0);
  // The run can still be found after its end. AdoptIfRunning then answers false, which is not an
  // error.
  auto ended = again.FindExisting()->AdoptIfRunning();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);
}

TEST(Supervisor, AdoptsARunStartedByAnotherProcess) {
  testing::TempDir dir;
  testing::Recorder recorder;
  // A previous agent process starts the run and ends.
  pid_t agent = ::fork();
  // The supervisor is made after the fork because only the calling thread lives on in a forked
  // child. _exit skips destructors and the test framework's own exit work, so this agent ends with
  // its supervisor still running. The exit code tells the parent whether the start succeeded.
  if (agent == 0) {
    auto owned = testing::NewSupervisor();
    Supervisor& supervisor = *owned;
    auto started = NewProcedure({.logger = recorder.Logger(),
                                 .config = SleepConfig(dir.path()),
                                 .source = "ns/op",
                                 .procedure = "x",
                                 .uid = "uid-1",
                                 .supervisor = &supervisor})
                       .Start();
    ::_exit(started ? 0 : 1);
  }
  int status = 0;
  // Once the agent has ended, the run has lost its parent, which is the state the rest of the test
  // needs.
  ASSERT_EQ(::waitpid(agent, &status, 0), agent);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto owned = testing::NewSupervisor();

  Supervisor& supervisor = *owned;
  std::atomic<int> finished{0};
  Procedure p = NewProcedure({.logger = recorder.Logger(),
                              .config = SleepConfig(dir.path()),
                              .callback = [&] { ++finished; },
                              .source = "ns/op",
                              .procedure = "x",
                              .uid = "uid-1",
                              .supervisor = &supervisor});
  auto found = p.FindExisting();
  ASSERT_TRUE(found) << found.error().Message();
  // waitpid fails for a process that is not a child. The supervisor therefore cannot learn of this
  // end by reaping and must notice it another way.
  EXPECT_EQ(::waitpid(found->PID, nullptr, WNOHANG), -1);  // not our child
  auto alive = found->AdoptIfRunning();
  ASSERT_TRUE(alive && *alive);

  // Gives a false end time to show: that the process cannot be waited for must not be taken to
  // mean that it has ended.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(finished, 0);
  ::kill(found->PID, SIGTERM);
  ASSERT_TRUE(testing::WaitFor([&] { return finished == 1; }));
  // Another process has to reap this run, so it may remain a zombie for a while. kill with signal
  // 0 would still find it, whereas ProcessGone accepts a zombie.
  EXPECT_TRUE(testing::ProcessGone(found->PID));
  EXPECT_EQ(recorder.Count("procedure finished"), 1u);
}

TEST(Supervisor, ParametersThatFitThePipeAreInPlaceWhenFeedingReturns) {
  // An agent may stop right after a start; the command must still get all of
  // its input.
  testing::Recorder recorder;
  auto owned = testing::NewSupervisor();
  Supervisor& supervisor = *owned;
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd reader(ends[0]);
  // This test's own PID stands in for the run: it cannot end during the test, so only the finished
  // write closes the pipe.
  supervisor.FeedInput(::getpid(), UniqueFd(ends[1]), R"({"k":1})", recorder.Logger());
  ::fcntl(reader.get(), F_SETFL, O_NONBLOCK);
  char buffer[64];
  // The reader is non-blocking, so missing bytes, or a writing end left open at the second read,
  // give -1 at once and do not hang the test. The text {"k":1} is 7 bytes long.
  ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
  ASSERT_EQ(n, 7);
  EXPECT_EQ(std::string_view(buffer, 7), R"({"k":1})");
  EXPECT_EQ(::read(reader.get(), buffer, sizeof buffer), 0);  // and the input has ended
  EXPECT_EQ(recorder.Count("failed to write params to stdin"), 0u);
}

// Kernels without what the loop prefers: without process descriptors it
// polls liveness; where waitid does not take them (Linux 5.3) it reaps by
// PID. Either way each run ends once, is reaped and is not running.
TEST(Supervisor, RunsEndOnceAndAreReapedOnOlderKernels) {
  // Shows that the second case below reaps by PID because its option says so and not because the
  // kernel leaves no choice.
  EXPECT_TRUE(Supervisor::WaitTakesProcessDescriptors());  // this machine's kernel
  struct Case {
    std::string name;
    Supervisor::Options options;
    bool polls;
  };
  // Only the first case polls. In the second, descriptors still announce the end and only the
  // reaping goes by PID, so the polling message must not appear.
  const Case cases[] = {
      {"no process descriptors", {.use_process_descriptors = false}, true},
      {"waitid refuses process descriptors", {.wait_on_process_descriptors = false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::Recorder recorder;
    auto owned = testing::NewSupervisor(c.options);
    Supervisor& supervisor = *owned;
    std::atomic<int> finished{0};
    auto run = NewProcedure({.logger = recorder.Logger(),
                             .config = SleepConfig(dir.path(), "0.1"),
                             .callback = [&] { ++finished; },
                             .source = "ns/op",
                             .procedure = "x",
                             .uid = "uid-1",
                             .supervisor = &supervisor})
                   .Start();
    ASSERT_TRUE(run) << run.error().Message();
    // Start has the run watched already. Adopting it must answer true without adding a second
    // watcher, which would raise `finished` to 2.
    auto alive = run->AdoptIfRunning();
    ASSERT_TRUE(alive && *alive);
    ASSERT_TRUE(testing::WaitFor([&] { return finished == 1; }));
    EXPECT_NE(::kill(run->PID, 0), 0);  // reaped, not a zombie
    auto ended = run->AdoptIfRunning();
    ASSERT_TRUE(ended) << ended.error().Message();
    EXPECT_FALSE(*ended);
    EXPECT_EQ(static_cast<bool>(recorder.Find("process descriptor unavailable, polling liveness")),
              c.polls);
    // Two rounds of the 50 ms polling, enough for a second report of the same end to show.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(finished, 1);
  }
}

// Ends of orphans reach a subreaper (or PID 1) as its children. The
// supervisor reaps them, but never a run of its own: every run still ends
// through its watcher, however quickly it ends.
TEST(Supervisor, ASubreaperReapsOrphansButNotItsRuns) {
  // Must come before the supervisor is made: whether it reaps orphans is a const member, settled
  // on construction.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The setting belongs to the whole process. The destructor undoes it even when an ASSERT returns
  // early; otherwise orphans of later tests would become children of this process.
  struct Reset {
    ~Reset() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } reset;
  testing::TempDir dir;
  testing::Recorder recorder;
  auto owned = testing::NewSupervisor();
  Supervisor& supervisor = *owned;
  // After `-c` and the script, the next argument becomes $0, here the path of the file that
  // receives the PID of the background sleep. The shell then ends at once and leaves that sleep
  // without a parent.
  auto config = std::make_shared<const Config>(
      Config{.Command = {"/bin/sh", "-c", "sleep 0.3 & echo $! > \"$0\"", dir / "orphan"},
             .LogDir = dir.path(),
             .WorkDir = ""});
  std::atomic<int> finished{0};
  std::vector<ExistingProcedure> runs;
  // Several short runs give the orphan scan a chance to take one from its watcher. Each has its
  // own source, "ns/op0" to "ns/op4", and so counts as a separate run.
  for (int i = 0; i < 5; ++i) {
    auto run = NewProcedure({.logger = recorder.Logger(),
                             .config = config,
                             .callback = [&] { ++finished; },
                             .source = "ns/op" + std::to_string(i),
                             .procedure = "x",
                             .uid = "uid-1",
                             .supervisor = &supervisor})
                   .Start();
    ASSERT_TRUE(run) << run.error().Message();
    runs.push_back(*run);
  }
  ASSERT_TRUE(testing::WaitFor([&] { return finished == 5; }));
  // Each shell wrote the file before it ended, so it is filled by now. It holds the PID of just
  // one of the five sleeps.
  pid_t orphan = std::atoi(testing::ReadFileText(dir / "orphan").c_str());
  // atoi gives 0 for an empty file, and kill(0, 0) would ask about this process's own group. The 5
  // seconds below cover the 0.3 second sleep and a scan that comes about once a second.
  ASSERT_GT(orphan, 0);
  // The orphan became this process's child, ended, and was reaped.
  EXPECT_TRUE(testing::WaitFor([&] { return ::kill(orphan, 0) != 0; }, 5s));
  for (const auto& run : runs) EXPECT_NE(::kill(run.PID, 0), 0);
  // The orphans were never watched, so they add no message of their own.
  EXPECT_EQ(recorder.Count("procedure finished"), 5u);
}

}  // namespace
}  // namespace jw::procedure
