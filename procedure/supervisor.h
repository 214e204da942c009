// The supervisor watches the processes of procedure runs and feeds their
// parameters to them.
//
// One event loop serves every watched process: it waits on process
// descriptors (pidfd), reaps a child as soon as it ends, and sees the end of
// a process that is not its child (a run adopted after the agent restarted)
// just as exactly. It also writes each run's parameters to the standard input
// of its process without blocking, so a command that never reads cannot stall
// anything. Callbacks run in order on a second thread, so a callback that
// blocks never delays reaping. That makes two threads however many processes
// are watched.
//
// Where the kernel offers no process descriptors (or none can be opened), the
// loop polls liveness every 50 ms instead. Where it offers them but waitid
// does not take them (Linux 5.3), which the supervisor finds out once when it
// is created, it reaps by PID, and only a process that was its own child when
// it began watching it: a PID that an adopted run left behind may meanwhile
// name another child of the agent, whose status is not the supervisor's.
//
// Orphans: when the agent is PID 1 (the sample Deployment has no init
// process) or a child subreaper, descendants whose parent ended become its
// children, and they would stay zombies for ever. The loop then reaps, about
// once a second, every ended child that is not its own: neither a run it
// started (Spawn registers the PID before anyone can reap it) nor a watched
// process, nor a process of the agent's own process group (a helper that the
// agent itself waits for).
//
// SIGPIPE: writes to a pipe whose reader is gone raise SIGPIPE at the writing
// thread. The loop thread blocks SIGPIPE for itself and discards the pending
// signal after a failed write; the process-wide disposition is left alone.
//
// The agent makes one supervisor when it starts and hands it to the
// reconciler, as it does the client; tests make their own. Destroying it
// finishes the callback that is running and drops the pending ones. The
// process may as well end with _exit while the supervisor runs: nothing is
// lost, because the runs are recorded on disk and the next agent adopts them.
// Processes are never stopped by the supervisor; they outlive it.
//
// The set of watched PIDs belongs to the supervisor: with one supervisor per
// agent, a process has at most one watcher in the agent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "procedure/launch.h"
#include "utils/error/error.h"
#include "utils/fd/unique_fd.h"
#include "utils/log/log.h"

namespace jw::procedure {

// Called once the process of a run has ended.
using ProcessFinishedCallback = std::function<void()>;

struct SupervisorOptions {
  // False makes the loop poll liveness as on kernels without process
  // descriptors.
  bool use_process_descriptors = true;
  // False makes the supervisor reap by PID, as where waitid does not take
  // process descriptors.
  bool wait_on_process_descriptors = true;
};

class Supervisor {
 public:
  using Options = SupervisorOptions;

  // Starts the loop and callback threads; fails when the kernel refuses the
  // event descriptors ("unable to create process supervisor: ...").
  static Result<std::unique_ptr<Supervisor>> Create(Options options = {});
  // Stops and joins both threads.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Whether this kernel's waitid takes process descriptors (P_PIDFD); found
  // out once.
  static bool WaitTakesProcessDescriptors();

  // Starts a process (see procedure::Spawn) as a child of the supervisor's:
  // it is never reaped as an orphan.
  Result<pid_t> Spawn(const SpawnRequest& request);

  // Watches `pid` unless it is watched already (then returns false). Once the
  // process has ended (and, for a child, been reaped), "procedure finished" is
  // logged and `callback` (may be empty) runs on the callback thread; the PID
  // leaves the watched set after the callback returned. `handle` is a process
  // descriptor for `pid`, or invalid to poll.
  bool Watch(pid_t pid, UniqueFd handle, log::Logger logger, ProcessFinishedCallback callback);

  // Writes `bytes` to `pipe` (made non-blocking), then closes it: what fits
  // into the pipe at once before returning, the rest from the loop. A failed write,
  // or the end of process `pid` before every byte was written, is logged as
  // "failed to write params to stdin" and closes the pipe.
  void FeedInput(pid_t pid, UniqueFd pipe, std::string bytes, log::Logger logger);

  // Reaps child `pid` once it has ended, telling nobody and leaving the
  // watched set alone. For a process that was started and had to be stopped.
  void Reap(pid_t pid, UniqueFd handle);

  // Kills the process group of every watched run (SIGKILL), for an agent
  // that has lost the right to act on their operations. Answers how many
  // groups were signalled. The runs end as usual: they are reaped and their
  // callbacks run.
  int KillAll(const log::Logger& logger);

  // The set of watched PIDs. AddWatchedPID returns false when `pid` is in it
  // already; test and insertion happen under one hold of the lock.
  bool AddWatchedPID(pid_t pid);
  void RemoveWatchedPID(pid_t pid);
  bool IsWatched(pid_t pid) const;
  // How many processes are watched now: the runs in flight.
  size_t WatchedCount() const;

 private:
  struct Watcher {
    pid_t pid = 0;
    UniqueFd handle;
    log::Logger logger;
    ProcessFinishedCallback callback;
    bool notify = true;
    // The process was the agent's child when watching began: only then may
    // it be reaped by PID.
    bool child = false;
  };
  struct Feeder {
    pid_t pid = 0;
    UniqueFd pipe;
    std::string bytes;
    size_t written = 0;
    log::Logger logger;
  };
  struct Notice {
    pid_t pid = 0;
    log::Logger logger;
    ProcessFinishedCallback callback;
  };

  Supervisor(Options options, UniqueFd epoll, UniqueFd wake);
  void Register(Watcher watcher);
  void Wake();
  void Loop(std::stop_token stop);
  void OnWatcherEvent(uint64_t token);
  void OnFeederEvent(uint64_t token);
  void PollWatchers();
  bool PolledProcessEnded(const Watcher& watcher);
  void ReapChild(const Watcher& watcher);
  bool IsOwnChild(pid_t pid);
  void ReapOrphans();
  // A watched process has ended: reap it, release its input, pass it on.
  void Finish(Watcher watcher);
  void CallbackLoop(std::stop_token stop);

  const Options options_;
  const bool wait_on_descriptors_;
  const bool reap_orphans_;
  UniqueFd epoll_;
  UniqueFd wake_;

  mutable std::mutex watched_mu_;
  std::unordered_set<pid_t> watched_;

  std::mutex mu_;            // guards the maps below
  uint64_t next_token_ = 1;  // token 0 is the wake-up descriptor
  std::unordered_map<uint64_t, Watcher> watchers_;
  std::vector<Watcher> polled_;
  std::unordered_map<uint64_t, Feeder> feeders_;
  std::unordered_map<pid_t, uint64_t> feeder_of_pid_;

  // Children started by Spawn and not reaped yet.
  std::mutex children_mu_;
  std::unordered_set<pid_t> children_;
  std::chrono::steady_clock::time_point next_orphan_scan_{};

  std::mutex notices_mu_;
  std::condition_variable_any notices_cv_;
  std::deque<Notice> notices_;

  std::jthread callback_thread_;
  std::jthread loop_thread_;
};

}  // namespace jw::procedure
