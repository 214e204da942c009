/*
 * Spawns a program with its two output streams on pipes, and drains both pipes on one thread into
 * strings that callers can wait on. The reader appends under mu_ and signals changed_, and the
 * waits and getters take the same mutex. closed_ means that no more output will be read, which
 * ends a wait early. pid_ is positive only while there is a child to signal or reap; Wait resets
 * it.
 */
#include "utils/testing/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace jw::testing {

using Clock = std::chrono::steady_clock;

// A failed spawn leaves a usable object: Err gives the reason, waits for text return at once, and
// Wait answers status -1.
Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& cwd) {
  int out[2], err[2];
  // Close-on-exec keeps the pipe descriptors themselves out of the program, which gets only the
  // copies made as 1 and 2. A stray write end would hold back end of file, which is also why the
  // parent closes its own after the spawn.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec, and so does the signal mask, so both are reset
  // explicitly.
  for (int s : {SIGINT, SIGTERM, SIGUSR2, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // Pointers are taken only once the strings are all in place, since growing the vector could move
  // them.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child's environment is exactly `env`; nothing is inherited from the test runner.
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  int spawned = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns the error number instead of setting errno.
  if (spawned != 0) {
    pid_ = -1;
    ::close(out[0]);
    ::close(err[0]);
    closed_ = true;
    err_ = "spawn failed: " + std::string(std::strerror(spawned));
    return;
  }
  reader_ = std::jthread([this, o = out[0], e = err[0]] { ReadLoop(o, e); });
}

Process::~Process() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The reader ends when the streams close, which a killed process does
  // unless a child of it still holds them: those are gone with their group
  // in the tests that start any.
  if (reader_.joinable()) reader_.join();
}

void Process::ReadLoop(int out_fd, int err_fd) {
  // Both pipes are polled together, because a child blocked on one full pipe would hang if the
  // reader were waiting on the other.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open = 2;
  char buffer[8192];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Not only POLLIN counts: a hang-up is reported by itself, and the read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        std::lock_guard lock(mu_);
        (i == 0 ? out_ : err_).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips entries with a negative descriptor.
        fds[i].fd = -1;
        --open;
      }
    }
    changed_.notify_all();
  }
  std::lock_guard lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

void Process::Signal(int signal_number) const {
  if (pid_ > 0) ::kill(pid_, signal_number);
}

// `stream` selects out_ or err_. The whole text is searched at each wake-up, so output from before
// the call counts, and so does a match split over two reads. The second search tells a match from
// a closed stream or a timeout.
bool Process::WaitFor(std::string Process::*stream, const std::string& text,
                      std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  const std::string& seen = this->*stream;
  return changed_.wait_for(lock, limit, [&] {
    return seen.find(text) != std::string::npos || closed_;
  }) && seen.find(text) != std::string::npos;
}

bool Process::WaitForErr(const std::string& text, std::chrono::milliseconds limit) {
  return WaitFor(&Process::err_, text, limit);
}

bool Process::WaitForOut(const std::string& text, std::chrono::milliseconds limit) {
  return WaitFor(&Process::out_, text, limit);
}

std::string Process::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::string Process::Out() const {
  std::lock_guard lock(mu_);
  return out_;
}

Outcome Process::Wait(std::chrono::milliseconds limit) {
  Outcome outcome;
  if (pid_ <= 0) {
    outcome.err = Err();
    return outcome;
  }
  auto end = Clock::now() + limit;
  int status = 0;
  pid_t done = 0;
  // waitpid takes no time limit, so the child is polled every 5 ms; 0 means that it still runs.
  while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (done == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    outcome.status = -1;
  } else {
    // Exit status 3 gives 3; an end by SIGTERM (15) gives 143.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Once reaped, the number may be given to another process, so it must not be signalled again.
  pid_ = -1;
  {
    std::unique_lock lock(mu_);
    // A descendant of the child may still hold the pipes open, so this wait is bounded, and the
    // outcome takes what was read by then.
    changed_.wait_for(lock, std::chrono::seconds(2), [&] { return closed_; });
    outcome.out = out_;
    outcome.err = err_;
  }
  return outcome;
}

}  // namespace jw::testing
