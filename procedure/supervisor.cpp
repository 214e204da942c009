/*
 * Watches processes until they end, reaps them, feeds their input and reports the end to a
 * callback. The loop thread waits on one epoll set for process descriptors, input pipes and a
 * wake-up eventfd, and polls processes without a descriptor. A second thread runs the callbacks,
 * so a slow one does not delay reaping. A watched process passes from Watch through Register to
 * Finish, then as a notice to CallbackLoop, and its PID stays claimed until the callback has
 * returned.
 */
#include "procedure/supervisor.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <vector>

#include "procedure/process.h"
#include "utils/task/thread_name.h"

namespace jw::procedure {
namespace {

// Watchers and feeders draw their tokens from next_token_, which must therefore never hand out
// this value.
constexpr uint64_t kWakeToken = 0;
// Used only while some process has no descriptor; it bounds how late the end of such a process is
// noticed.
constexpr int kPollIntervalMs = 50;

// Also the epoll timeout when orphans are reaped, so that the scan goes on while nothing else
// happens.
constexpr auto kOrphanScanInterval = std::chrono::seconds(1);

// Drops a SIGPIPE that a failed write left pending on this thread.
void DiscardPendingSigpipe() {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // With a zero timeout the call takes a pending signal or returns at once. The signal must be
  // blocked on this thread, or it would have been delivered already.
  struct timespec zero {};
  while (::sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
  }
}

// Blocks SIGPIPE on the calling thread while it lives. A write that fails
// with EPIPE drops the SIGPIPE it left pending (WriteSome), so none is
// pending when the old mask comes back.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // The mask belongs to the calling thread alone, so other threads keep their own handling of
    // SIGPIPE.
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
  }
  ~SigpipeBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t old_;
};

// Pending means that the pipe is full for now, and only Failed sets the error.
enum class WriteState { Done, Pending, Failed };

// Needs a non-blocking descriptor. The caller keeps written between calls, so the next call goes
// on where this one stopped: of 1 MiB, a 64 KiB pipe takes 65536 bytes, then the result is
// Pending. Empty input is Done without a write.
WriteState WriteSome(int fd, std::string_view bytes, size_t& written, int& error) {
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return WriteState::Pending;
    } else {
      // A write that returns 0 sets no errno, so EIO stands in. The value is saved before the
      // pending signal is dropped, because that call overwrites errno.
      error = n < 0 ? errno : EIO;
      if (error == EPIPE) DiscardPendingSigpipe();
      return WriteState::Failed;
    }
  }
  return WriteState::Done;
}

}  // namespace

bool Supervisor::WaitTakesProcessDescriptors() {
  // The answer depends on the kernel and does not change, so it is found once; C++ makes this
  // initialization safe between threads.
  static const bool supported = [] {
    // Waiting on a descriptor of this process itself: a kernel that knows
    // P_PIDFD answers that it is no child (ECHILD), one that does not
    // refuses the kind of ID (EINVAL).
    auto self = OpenProcessHandle(::getpid());
    if (!self || !self->valid()) return false;
    siginfo_t info{};
    int rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(self->get()), &info,
                      WEXITED | WNOHANG);
    return rc == 0 || errno != EINVAL;
  }();
  return supported;
}

Result<std::unique_ptr<Supervisor>> Supervisor::Create(Options options) {
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return Fail(Errorf("unable to create process supervisor: {}", ErrnoError(errno)));
  // Non-blocking, so neither Wake nor the read in the loop can get stuck on it.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Fail(Errorf("unable to create process supervisor: {}", ErrnoError(errno)));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeToken;
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event) != 0) {
    return Fail(Errorf("unable to create process supervisor: {}", ErrnoError(errno)));
  }
  // The constructor starts the threads, so it runs only once both descriptors exist. On the
  // earlier returns UniqueFd closes what was opened.
  return std::unique_ptr<Supervisor>(new Supervisor(options, std::move(epoll), std::move(wake)));
}

Supervisor::Supervisor(Options options, UniqueFd epoll, UniqueFd wake)
    : options_(options),
      wait_on_descriptors_(options.wait_on_process_descriptors && WaitTakesProcessDescriptors()),
      reap_orphans_(::getpid() == 1 ||
                    [] {
                      // Only PID 1 or a subreaper inherits the orphaned descendants of its runs;
                      // any other process has none to collect.
                      int subreaper = 0;
                      return ::prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper != 0;
                    }()),
      epoll_(std::move(epoll)),
      wake_(std::move(wake)) {
  // Started in the body, after all members are initialized, because both loops use them at once.
  callback_thread_ = std::jthread([this](std::stop_token stop) {
    task::NameThisThread("callbacks");
    CallbackLoop(stop);
  });
  loop_thread_ = std::jthread([this](std::stop_token stop) {
    task::NameThisThread("supervisor");
    Loop(stop);
  });
}

// The loop stops first, so no new notices can arrive, then the callback thread delivers those
// still queued. Processes that are still running are not killed.
Supervisor::~Supervisor() {
  loop_thread_.request_stop();
  // The loop may be in an epoll wait without a timeout and would not notice the stop request by
  // itself.
  Wake();
  loop_thread_.join();
  callback_thread_.request_stop();
  callback_thread_.join();
}

bool Supervisor::AddWatchedPID(pid_t pid) {
  std::lock_guard lock(watched_mu_);
  // False for a PID already in the set; test and insertion are one step under the lock, so of two
  // callers only one gets true.
  return watched_.insert(pid).second;
}

void Supervisor::RemoveWatchedPID(pid_t pid) {
  std::lock_guard lock(watched_mu_);
  watched_.erase(pid);
}

// Only sends the signal and returns how many groups got it. Reaping and callbacks follow the usual
// way through the loop.
int Supervisor::KillAll(const log::Logger& logger) {
  std::vector<pid_t> pids;
  {
    // Works on a copy so that the lock is not held while signalling and logging.
    std::lock_guard lock(watched_mu_);
    pids.assign(watched_.begin(), watched_.end());
  }
  int killed = 0;
  for (pid_t pid : pids) {
    // Gives -1 if the process is gone. The check below matters because of the negation: for group
    // 1 it would be kill(-1), which reaches every process the agent may signal, and for -1 it
    // would be kill(1), which is init.
    pid_t group = ::getpgid(pid);
    // Runs lead groups of their own; never the agent's or init's.
    if (group <= 1 || group == ::getpgrp()) continue;
    // A negative number addresses the whole group, so descendants of the run that stayed in it get
    // the signal too.
    if (::kill(-group, SIGKILL) != 0) {
      logger.Warn("unable to kill the process group of a run", "pid", pid, "error",
                  ErrnoError(errno, fmt::format("kill -{}", group)));
      continue;
    }
    logger.Info("killed the process group of a run", "pid", pid);
    ++killed;
  }
  return killed;
}

bool Supervisor::IsWatched(pid_t pid) const {
  std::lock_guard lock(watched_mu_);
  return watched_.contains(pid);
}

size_t Supervisor::WatchedCount() const {
  std::lock_guard lock(watched_mu_);
  return watched_.size();
}

bool Supervisor::Watch(pid_t pid, UniqueFd handle, log::Logger logger,
                       ProcessFinishedCallback callback) {
  // The PID is claimed before anything is registered. If it is taken, the passed descriptor is
  // closed on return and the first watcher stays as it is.
  if (!AddWatchedPID(pid)) return false;
  logger.Trace("waiting for procedure to finish");
  Register(Watcher{.pid = pid,
                   .handle = std::move(handle),
                   .logger = std::move(logger),
                   .callback = std::move(callback),
                   .notify = true,
                   .child = IsOwnChild(pid)});
  return true;
}

// For a process nobody waits for: it is collected when it ends, but there is no notice, no
// callback and no entry in the watched set.
void Supervisor::Reap(pid_t pid, UniqueFd handle) {
  Register(Watcher{.pid = pid,
                   .handle = std::move(handle),
                   .logger = log::Framework(),
                   .callback = {},
                   .notify = false,
                   .child = IsOwnChild(pid)});
}

// A process this supervisor spawned is its child until reaped here, without
// a look at /proc.
bool Supervisor::IsOwnChild(pid_t pid) {
  {
    std::lock_guard lock(children_mu_);
    if (children_.contains(pid)) return true;
  }
  // Covers children started by other means. If the process can no longer be read, it does not
  // count as a child.
  auto stat = ReadProcessStat(pid);
  return stat && stat->parent == ::getpid();
}

Result<pid_t> Supervisor::Spawn(const SpawnRequest& request) {
  // Held from before the fork until the PID is listed. A child that ends at once could otherwise
  // look like an orphan to ReapOrphans, which checks the list under the same lock.
  std::lock_guard lock(children_mu_);
  auto pid = procedure::Spawn(request);
  if (pid) children_.insert(*pid);
  return pid;
}

void Supervisor::ReapChild(const Watcher& watcher) {
  siginfo_t info{};
  // The descriptor names exactly this process, even if its number were given out again. Waiting by
  // number is left to children without that option.
  if (watcher.handle.valid() && wait_on_descriptors_) {
    ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(watcher.handle.get()), &info,
             WEXITED | WNOHANG);
  } else if (watcher.child) {
    ::waitid(P_PID, static_cast<id_t>(watcher.pid), &info, WEXITED | WNOHANG);
  }
  std::lock_guard lock(children_mu_);
  children_.erase(watcher.pid);
}

// Without a process descriptor: has the process ended? A child is reaped here.
bool Supervisor::PolledProcessEnded(const Watcher& watcher) {
  if (watcher.child) {
    pid_t rc = ::waitpid(watcher.pid, nullptr, WNOHANG);
    // 0 means that the child exists and has not ended.
    if (rc == 0) return false;
    if (rc == watcher.pid) {
      std::lock_guard lock(children_mu_);
      children_.erase(watcher.pid);
      return true;
    }
  }
  // Reached for a process that is no child, or a child that waitpid could not collect. Signal 0
  // sends nothing and only tests the PID; a refusal for lack of rights still means that the
  // process exists, so only ESRCH counts as ended.
  return (::kill(watcher.pid, 0) != 0 && errno == ESRCH) || EndedElsewhere(watcher.pid);
}

void Supervisor::ReapOrphans() {
  auto now = std::chrono::steady_clock::now();
  // The loop calls this after every wake-up, however frequent, but the walk through /proc runs at
  // most once a second.
  if (now < next_orphan_scan_) return;
  next_orphan_scan_ = now + kOrphanScanInterval;
  const pid_t self = ::getpid();
  const pid_t own_group = ::getpgrp();
  // With an error code, a failure while reading /proc ends this scan instead of throwing on the
  // loop thread; the next scan starts afresh.
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    // The whole name must be a number: 1234 passes, self fails at once, and 12ab stops before its
    // end.
    auto [ptr, parse_ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parse_ec != std::errc() || ptr != name.data() + name.size() || pid <= 0) continue;
    auto stat = ReadProcessStat(pid);
    // Only ended children outside the agent's own group qualify; runs lead groups of their own.
    if (!stat || stat->state != 'Z' || stat->parent != self || stat->group == own_group) continue;
    if (IsWatched(pid)) continue;
    // Kept until after the waitpid, so Spawn cannot add a child between the check and the reaping.
    std::lock_guard lock(children_mu_);
    if (children_.contains(pid)) continue;
    ::waitpid(pid, nullptr, WNOHANG);
  }
}

void Supervisor::Register(Watcher watcher) {
  // Without the descriptor the watcher falls through to the polled list below.
  if (!options_.use_process_descriptors) watcher.handle.Reset();
  std::unique_lock lock(mu_);
  if (watcher.handle.valid()) {
    uint64_t token = next_token_++;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = token;
    int fd = watcher.handle.get();
    // Stored before epoll knows the descriptor, with mu_ held throughout: the event of a process
    // that has already ended can come at once, and OnWatcherEvent must then find the entry.
    auto [it, inserted] = watchers_.emplace(token, std::move(watcher));
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0) return;
    // If epoll refuses the descriptor, the watcher is taken back out and its process is polled
    // instead.
    watcher = std::move(it->second);
    watchers_.erase(it);
    watcher.handle.Reset();
  }
  // Copied because the watcher is moved away before the message is logged, and logging waits until
  // the lock is released.
  log::Logger logger = watcher.logger;
  pid_t pid = watcher.pid;
  polled_.push_back(std::move(watcher));
  lock.unlock();
  logger.Debug("process descriptor unavailable, polling liveness", "pid", pid);
  Wake();  // the loop may be waiting without a timeout
}

void Supervisor::FeedInput(pid_t pid, UniqueFd pipe, std::string bytes, log::Logger logger) {
  // Parameters that fit into the pipe are written at once, so they are in
  // place before the run counts as started: an agent that stops right after
  // a start cannot leave the command with cut-off input. The rest (a command
  // that does not read) goes to the loop.
  // The write end of a fresh pipe has no other status flag to keep.
  ::fcntl(pipe.get(), F_SETFL, O_NONBLOCK);
  size_t written = 0;
  int error = 0;
  WriteState state;
  {
    // This runs on the caller's thread, where a command that has closed its input would otherwise
    // raise SIGPIPE.
    SigpipeBlocked blocked;
    state = WriteSome(pipe.get(), bytes, written, error);
  }
  if (state == WriteState::Done) return;  // closing the pipe ends the input
  if (state == WriteState::Failed) {
    logger.Error("failed to write params to stdin", "error", ErrnoError(error, "write stdin"));
    return;
  }
  std::lock_guard lock(mu_);
  uint64_t token = next_token_++;
  epoll_event event{};
  event.events = EPOLLOUT;
  event.data.u64 = token;
  int fd = pipe.get();
  feeders_.emplace(token, Feeder{.pid = pid,
                                 .pipe = std::move(pipe),
                                 .bytes = std::move(bytes),
                                 .written = written,
                                 .logger = std::move(logger)});
  // Lets Finish find the unfinished input of a process by its PID.
  feeder_of_pid_[pid] = token;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
    // Without epoll nothing would resume the write, so the feeder is dropped, and its pipe closes
    // at the end of this block.
    Feeder feeder = std::move(feeders_.at(token));
    feeders_.erase(token);
    feeder_of_pid_.erase(pid);
    feeder.logger.Error("failed to write params to stdin", "error", ErrnoError(errno, "epoll"));
  }
}

void Supervisor::Wake() {
  uint64_t one = 1;
  // Several wake-ups add up and are cleared by one read. The write can only be refused when the
  // counter is full, and then the loop has a wake-up waiting anyway.
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void Supervisor::Loop(std::stop_token stop) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // Stays blocked for the life of this thread, since OnFeederEvent writes to pipes whose readers
  // may be gone.
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);

  std::array<epoll_event, 64> events;
  while (!stop.stop_requested()) {
    int timeout = reap_orphans_
                      ? static_cast<int>(std::chrono::milliseconds(kOrphanScanInterval).count())
                      : -1;
    {
      // Looked up anew each round. A process added to the polled list during the wait is followed
      // by a Wake, so the shorter timeout takes effect at once.
      std::lock_guard lock(mu_);
      if (!polled_.empty()) timeout = kPollIntervalMs;
    }
    // An interrupted wait returns -1; the event loop below is then skipped and the round goes on
    // with polling.
    int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), timeout);
    for (int i = 0; i < n; ++i) {
      uint64_t token = events[static_cast<size_t>(i)].data.u64;
      if (token == kWakeToken) {
        uint64_t count;
        // Resets the counter; otherwise the descriptor would stay readable and the loop would
        // spin.
        [[maybe_unused]] ssize_t r = ::read(wake_.get(), &count, sizeof count);
        continue;
      }
      // A token belongs to a watcher or a feeder, so at least one of the two lookups misses. Both
      // can miss when an earlier event of the same batch finished the process and removed its
      // feeder.
      OnWatcherEvent(token);
      OnFeederEvent(token);
    }
    PollWatchers();
    if (reap_orphans_) ReapOrphans();
  }
}

void Supervisor::OnWatcherEvent(uint64_t token) {
  std::optional<Watcher> ended;
  {
    std::lock_guard lock(mu_);
    auto it = watchers_.find(token);
    if (it == watchers_.end()) return;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.handle.get(), nullptr);
    // Moved out so that Finish runs without mu_, which it locks itself.
    ended.emplace(std::move(it->second));
    watchers_.erase(it);
  }
  Finish(std::move(*ended));
}

void Supervisor::OnFeederEvent(uint64_t token) {
  // Declared outside the locked block, so logging and closing the pipe happen after mu_ is
  // released.
  std::optional<Feeder> finished;
  WriteState state;
  int error = 0;
  {
    std::lock_guard lock(mu_);
    auto it = feeders_.find(token);
    if (it == feeders_.end()) return;
    Feeder& feeder = it->second;
    state = WriteSome(feeder.pipe.get(), feeder.bytes, feeder.written, error);
    // The pipe stays registered, and epoll reports it again once the command has read enough to
    // make room.
    if (state == WriteState::Pending) return;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, feeder.pipe.get(), nullptr);
    feeder_of_pid_.erase(feeder.pid);
    finished.emplace(std::move(feeder));
    feeders_.erase(it);
  }
  if (state == WriteState::Failed) {
    finished->logger.Error("failed to write params to stdin", "error",
                           ErrnoError(error, "write stdin"));
  }
}  // closing the pipe shows the command the end of its input

void Supervisor::PollWatchers() {
  std::vector<Watcher> ended;
  {
    std::lock_guard lock(mu_);
    if (polled_.empty()) return;
    // PolledProcessEnded takes children_mu_ while mu_ is held here, so code that holds
    // children_mu_ must not lock mu_.
    std::erase_if(polled_, [&](Watcher& watcher) {
      if (!PolledProcessEnded(watcher)) return false;
      ended.push_back(std::move(watcher));
      return true;
    });
  }
  for (Watcher& watcher : ended) Finish(std::move(watcher));
}

void Supervisor::Finish(Watcher watcher) {
  // Comes before the descriptor is closed, because the wait may go through it, and before the
  // notice, so the process is already reaped when its callback runs.
  ReapChild(watcher);
  watcher.handle.Reset();

  // A process that ended before taking all its parameters will not take
  // them; a descendant that inherited its input must not keep the pipe open.
  std::optional<Feeder> unfinished;
  {
    std::lock_guard lock(mu_);
    if (auto it = feeder_of_pid_.find(watcher.pid); it != feeder_of_pid_.end()) {
      auto feeder = feeders_.find(it->second);
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, feeder->second.pipe.get(), nullptr);
      unfinished.emplace(std::move(feeder->second));
      feeders_.erase(feeder);
      feeder_of_pid_.erase(it);
    }
  }
  if (unfinished) {
    // No write failed here, so EPIPE is supplied as the error.
    unfinished->logger.Error("failed to write params to stdin", "error",
                             ErrnoError(EPIPE, "process ended before reading its input"));
  }
  // Processes handed to Reap end here.
  if (!watcher.notify) return;
  {
    std::lock_guard lock(notices_mu_);
    notices_.push_back(Notice{.pid = watcher.pid,
                              .logger = std::move(watcher.logger),
                              .callback = std::move(watcher.callback)});
  }
  notices_cv_.notify_one();
}

void Supervisor::CallbackLoop(std::stop_token stop) {
  while (true) {
    std::optional<Notice> notice;
    {
      std::unique_lock lock(notices_mu_);
      // After a stop request this still returns true while notices are queued, so the thread
      // leaves only when the queue is empty.
      if (!notices_cv_.wait(lock, stop, [this] { return !notices_.empty(); })) return;
      // Taken out of the queue so that the callback runs without the lock and the loop can go on
      // adding notices.
      notice.emplace(std::move(notices_.front()));
      notices_.pop_front();
    }
    notice->logger.Info("procedure finished");
    if (notice->callback) {
      // An exception that left the thread's function would end the whole program.
      try {
        notice->callback();
      } catch (const std::exception& e) {
        notice->logger.Error("procedure callback failed", "error", std::string(e.what()));
      } catch (...) {
        notice->logger.Error("procedure callback failed");
      }
    }
    // Last on purpose: until the callback has returned, the PID counts as watched and a second
    // Watch for it is refused.
    RemoveWatchedPID(notice->pid);
  }
}

}  // namespace jw::procedure
