// Procedure runs: start latency, end-to-callback latency, many watched
// processes, adoption after a restart. A harness that prints its figures.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "procedure/procedure.h"

// Three measurements run one after another on a single temporary log directory, each with a
// supervisor of its own that is destroyed before the next begins. Every run is built by
// NewProcedure from a shared config, and its end is seen through a callback that raises an atomic
// counter, which the measuring thread polls with WaitFor. Samples are collected in microseconds
// and reduced to percentiles only at printing. The targets are printed next to the figures but not
// enforced: missing one does not change the exit code.
extern char** environ;

namespace {

using namespace jw;
using namespace jw::procedure;
using Clock = std::chrono::steady_clock;

// Keeps logging out of the timings. Derived loggers get another Discard, so adding attributes or a
// group cannot bring output back.
class Discard : public log::Handler {
 public:
  bool Enabled(log::Level) const override { return false; }
  void Handle(const log::Record&) const override {}
  std::shared_ptr<const log::Handler> WithAttrs(log::Attrs) const override {
    return std::make_shared<Discard>();
  }
  std::shared_ptr<const log::Handler> WithGroup(std::string) const override {
    return std::make_shared<Discard>();
  }
};

double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Takes its own copy, so sorting leaves the caller's samples in the order they were measured. The
// rank is rounded down without interpolation: for 300 values, p = 0.9 gives 0.9 * 299 = 269.1 and
// so index 269, and p = 0.5 gives index 149. There must be at least one value.
double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

// The kernel lists one entry per live thread of this process here, so the difference of two calls
// is the number of threads added between them.
int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// Polls every 200 us, so a return can lag the event by about that much; a latency finer than this
// has to be stamped by the callback itself, as EndToCallback does. A counter already at the target
// answers true without sleeping.
bool WaitFor(const std::atomic<int>& counter, int target, std::chrono::seconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (counter.load() < target) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

struct Bench {
  std::string dir;
  log::Logger logger{std::make_shared<Discard>()};

  std::shared_ptr<const Config> MakeConfig(std::vector<std::string> command) const {
    return std::make_shared<const Config>(
        Config{.Command = std::move(command), .LogDir = dir, .WorkDir = ""});
  }
};

// Start until the pid file is written, against a bare posix_spawn of /bin/true.
// The reconciler removes a finished run's files before it starts the run again,
// so Start normally creates them; starting over files of an earlier attempt
// (truncated and rewritten) is measured apart: on ext4 closing such a file
// starts its writeback (auto_da_alloc).
void StartLatency(const Bench& bench) {
  constexpr int kRounds = 300;
  auto owned = Supervisor::Create().value();
  Supervisor& supervisor = *owned;
  std::atomic<int> finished{0};
  auto config = bench.MakeConfig({"/bin/true"});
  std::vector<double> bare, fresh, rewrite;
  const char* argv[] = {"/bin/true", nullptr};
  // Only Start lies between the two clock readings. The wait afterwards lets the run finish before
  // the next one begins, because all of them share the same source, procedure name and uid and so
  // must not overlap.
  auto timed_start = [&](std::vector<double>& into) {
    Procedure p = NewProcedure({.logger = bench.logger,
                                .config = config,
                                .callback = [&] { ++finished; },
                                .source = "bench/start",
                                .procedure = "x",
                                .uid = "uid-1",
                                .supervisor = &supervisor});
    int before = finished.load();
    auto t0 = Clock::now();
    auto existing = p.Start();
    into.push_back(Micros(Clock::now() - t0));
    if (!existing) std::printf("start failed: %s\n", existing.error().Message().c_str());
    WaitFor(finished, before + 1, std::chrono::seconds(5));
    return existing;
  };
  // The bare spawn and both kinds of start alternate within each round, so a change in machine
  // load falls on all three sets of samples alike.
  for (int i = 0; i < kRounds; ++i) {
    pid_t pid = 0;
    auto t0 = Clock::now();
    posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ);
    bare.push_back(Micros(Clock::now() - t0));
    // Reaps the child outside the timed part, so that no zombies pile up over the rounds.
    waitpid(pid, nullptr, 0);

    // The order matters: this start finds the files left by the previous round's fresh start, and
    // Remove then clears them so that the next start has to create its own.
    if (auto existing = timed_start(rewrite)) (void)existing->Remove();
    timed_start(fresh);
  }
  double bare_median = Percentile(bare, 0.5), fresh_median = Percentile(fresh, 0.5);
  std::printf("bare posix_spawn /bin/true:  median %7.1f us  p90 %7.1f us  (%d rounds)\n",
              bare_median, Percentile(bare, 0.9), kRounds);
  std::printf(
      "start to written pid file:   median %7.1f us  p90 %7.1f us  ratio %.2fx (target "
      "<= 1.5x)\n",
      fresh_median, Percentile(fresh, 0.9), fresh_median / bare_median);
  std::printf("  over an earlier attempt:   median %7.1f us  p90 %7.1f us\n",
              Percentile(rewrite, 0.5), Percentile(rewrite, 0.9));
}

// From a process's end (SIGKILL sent) to its callback.
void EndToCallback(const Bench& bench) {
  constexpr int kRounds = 200;
  auto owned = Supervisor::Create().value();
  Supervisor& supervisor = *owned;
  auto config = bench.MakeConfig({"/bin/sleep", "30"});
  std::atomic<int> finished{0};
  std::atomic<int64_t> called_at{0};
  std::vector<double> latency;
  for (int i = 0; i < kRounds; ++i) {
    Procedure p = NewProcedure({.logger = bench.logger,
                                .config = config,
                                .callback =
                                    [&] {
                                      // The time is stored before the counter goes up, so once
                                      // WaitFor sees the new count, called_at already belongs to
                                      // this run. Swapping the two lines could pair a run with the
                                      // previous run's time.
                                      called_at = Clock::now().time_since_epoch().count();
                                      ++finished;
                                    },
                                .source = "bench/end",
                                .procedure = "x",
                                .uid = "uid-1",
                                .supervisor = &supervisor});
    auto existing = p.Start();
    if (!existing) continue;
    // Gives the new process a moment to get going, so that the cost of starting it does not mix
    // with the cost of noticing its end.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto t0 = Clock::now();
    kill(existing->PID, SIGKILL);
    WaitFor(finished, i + 1, std::chrono::seconds(5));
    // Both sides are counted from the epoch of the same steady clock, so the raw tick count can be
    // turned back into a duration and subtracted. A callback 300,000 ns after t0 is recorded as
    // 300.0 us, whatever the polling in WaitFor adds.
    latency.push_back(Micros(Clock::duration(called_at.load()) - t0.time_since_epoch()));
  }
  // For scale on a busy machine: the same end seen by a blocking waitpid.
  std::vector<double> direct;
  const char* argv[] = {"/bin/sleep", "30", nullptr};
  for (int i = 0; i < kRounds; ++i) {
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto t0 = Clock::now();
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    direct.push_back(Micros(Clock::now() - t0));
  }
  std::printf(
      "process end to callback:     median %7.1f us  p99 %7.1f us  (%zu rounds) target "
      "median < 1000 us\n",
      Percentile(latency, 0.5), Percentile(latency, 0.99), latency.size());
  std::printf("  blocking waitpid instead:  median %7.1f us  p99 %7.1f us\n",
              Percentile(direct, 0.5), Percentile(direct, 0.99));
}

// 1,000 sleeping runs watched at once, then adopted by a new supervisor.
void ManyAndAdoption(const Bench& bench) {
  constexpr int kRuns = 1000;
  auto config = bench.MakeConfig({"/bin/sleep", "60"});
  // Taken before any supervisor exists here, so that later differences show only the threads added
  // since.
  const int threads_before = ThreadCount();
  std::vector<pid_t> pids;
  {
    auto first = Supervisor::Create().value();
    auto t0 = Clock::now();
    for (int i = 0; i < kRuns; ++i) {
      // The number in the source gives each run a record of its own. The adoption loop below
      // builds the same source, procedure and uid again to find it. No callback is set, since
      // these runs are meant to outlive this supervisor.
      auto existing = NewProcedure({.logger = bench.logger,
                                    .config = config,
                                    .source = "bench/many-" + std::to_string(i),
                                    .procedure = "x",
                                    .uid = "uid-1",
                                    .supervisor = first.get()})
                          .Start();
      if (!existing) {
        std::printf("start %d failed: %s\n", i, existing.error().Message().c_str());
        continue;
      }
      pids.push_back(existing->PID);
    }
    auto took = Clock::now() - t0;
    std::printf("started %zu sleeping runs in %.0f ms; supervisor threads %d (target <= 4)\n",
                pids.size(), Micros(took) / 1000, ThreadCount() - threads_before);
  }  // the agent "restarts": the old supervisor is gone, the runs go on

  auto owned_second = Supervisor::Create().value();

  Supervisor& second = *owned_second;
  std::atomic<int> finished{0};
  auto t0 = Clock::now();
  int adopted = 0;
  for (int i = 0; i < kRuns; ++i) {
    Procedure p = NewProcedure({.logger = bench.logger,
                                .config = config,
                                .callback = [&] { ++finished; },
                                .source = "bench/many-" + std::to_string(i),
                                .procedure = "x",
                                .uid = "uid-1",
                                .supervisor = &second});
    auto found = p.FindExisting();
    if (!found) continue;
    auto alive = found->AdoptIfRunning();
    // Adds 1 only when the check itself succeeded and reported a running process; an error or a
    // finished run adds nothing.
    adopted += alive && *alive;
  }
  auto took = Clock::now() - t0;
  std::printf("adopted %d recorded runs in %.1f ms (target < 1000 ms); threads now %d\n", adopted,
              Micros(took) / 1000, ThreadCount() - threads_before);

  auto k0 = Clock::now();
  // A negative pid signals the whole process group with that id, so this relies on each run
  // leading its own group.
  for (pid_t pid : pids) kill(-pid, SIGKILL);
  // Waits for the adopted count rather than for kRuns, because only runs taken over by the second
  // supervisor can report to this counter.
  bool all = WaitFor(finished, adopted, std::chrono::seconds(30));
  std::printf("killed them: %d callbacks %s in %.1f ms\n", finished.load(),
              all ? "arrived" : "MISSING", Micros(Clock::now() - k0) / 1000);
}

}  // namespace

// Usage: procedure_bench [parent directory of the log directory, default /tmp]
int main(int argc, char** argv) {
  std::string pattern = std::string(argc > 1 ? argv[1] : "/tmp") + "/jw-proc-bench-XXXXXX";
  // mkdtemp replaces the X characters in place, which is why it gets the string's own buffer; from
  // here on pattern holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  std::printf("log directory %s\n", pattern.c_str());
  Bench bench{.dir = pattern};
  StartLatency(bench);
  EndToCallback(bench);
  ManyAndAdoption(bench);
  std::filesystem::remove_all(pattern);
  return 0;
}
