#include "procedure/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

extern char** environ;

namespace jw::procedure {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return CleanPath(name);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Frees posix_spawn's attribute and file-action objects on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The working directory is tested here so that a missing one is reported as
// such: the process layer would report it like a missing program.
Result<void> CheckWorkDir(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return Fail(ErrnoError(errno, "chdir " + dir));
  if (!S_ISDIR(st.st_mode)) return Fail(ErrnoError(ENOTDIR, "chdir " + dir));
  return {};
}

Result<void> Prepare(SpawnSetup& setup, const SpawnRequest& request) {
  auto check = [](int rc, std::string_view what) -> Result<void> {
    if (rc != 0) return Fail(ErrnoError(rc, what));
    return {};
  };
  posix_spawn_file_actions_t* actions = &setup.actions;
  posix_spawnattr_t* attr = &setup.attr;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  for (auto step : {
           check(posix_spawnattr_setflags(attr, flags), "spawn flags"),
           check(posix_spawnattr_setpgroup(attr, 0), "spawn process group"),
           check(posix_spawnattr_setsigmask(attr, &none), "spawn signal mask"),
           check(posix_spawnattr_setsigdefault(attr, &all), "spawn signal defaults"),
           check(posix_spawn_file_actions_adddup2(actions, request.stdin_fd, 0), "spawn stdin"),
           check(posix_spawn_file_actions_adddup2(actions, request.stdout_fd, 1), "spawn stdout"),
           check(posix_spawn_file_actions_adddup2(actions, request.stderr_fd, 2), "spawn stderr"),
           // Every descriptor the agent opens is close-on-exec; this also
           // covers descriptors that libraries opened without the flag.
           check(posix_spawn_file_actions_addclosefrom_np(actions, 3), "spawn close"),
       }) {
    if (!step) return step;
  }
  if (!request.work_dir.empty()) {
    return check(posix_spawn_file_actions_addchdir_np(actions, request.work_dir.c_str()),
                 "spawn chdir");
  }
  return {};
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  const char* env = std::getenv("PATH");
  std::string_view search = env != nullptr ? env : "/bin:/usr/bin";
  size_t pos = 0;
  while (pos <= search.size()) {
    size_t end = search.find(':', pos);
    if (end == std::string_view::npos) end = search.size();
    std::string_view dir = search.substr(pos, end - pos);
    pos = end + 1;
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + std::string(name);
    if (!name.empty() && IsExecutableFile(candidate)) return candidate;
  }
  return Fail(Errorf("exec: \"{}\": executable file not found in $PATH", name));
}

namespace {

// glibc's posix_spawn: validates every file action with getrlimit, maps and
// unmaps a stack for each child (a TLB flush across the agent's threads),
// and leaves its own two signals ignored in the child.
Result<pid_t> SpawnWithLibrary(const SpawnRequest& request, const std::string& program,
                               char* const* argv) {
  SpawnSetup setup;
  if (auto ok = Prepare(setup, request); !ok) return Fail(ok.error());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv, environ);
  if (rc != 0) return Fail(ErrnoError(rc, "spawn " + program));
  return pid;
}

// The sanitizers' run-times treat vfork as fork (ThreadSanitizer) or watch
// every stack they know of (AddressSanitizer): their builds use the library.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// close_range (Linux 5.9) closes the agent's descriptors in the child with
// one call; without it the library, which knows other ways, starts runs.
bool KernelClosesRanges() {
  static const bool supported = [] {
    // A range of one descriptor that cannot be open: 0 where the call exists.
    return ::syscall(SYS_close_range, ~0U, ~0U, 0) == 0;
  }();
  return supported;
}

// What the child of Spawn does, prepared before the fork. The child shares the
// agent's memory until it execs, so it may only make system calls: nothing
// allocates, locks or throws after the fork.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int fds[3] = {-1, -1, -1};  // standard input, output and error
  const char* work_dir = nullptr;
  // The errno of the step that failed, written by the child before it exits.
  volatile int failed = 0;
};

// The kernel's signal set is 64 bits wide on every architecture but MIPS.
constexpr long kKernelSigsetBytes = 8;
constexpr int kLastSignal = 64;

[[noreturn]] void ChildFails(ChildPlan& plan) noexcept {
  plan.failed = errno != 0 ? errno : EINVAL;
  ::_exit(127);
}

// Every signal back to its default, the agent's handlers included: none may
// run in the child while it shares the agent's memory, and the command
// starts as if from a fresh process. The raw call also reaches glibc's own
// signals, which its sigaction refuses.
void ResetSignals() noexcept {
  // An all-zero kernel sigaction is SIG_DFL with no flags and an empty mask,
  // whatever the order of its fields.
  alignas(8) unsigned char default_action[64] = {};
  for (int sig = 1; sig <= kLastSignal; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, default_action, nullptr, kKernelSigsetBytes);
  }
}

[[noreturn]] [[gnu::noinline]] void RunChild(ChildPlan& plan) noexcept {
  ResetSignals();
  if (::setpgid(0, 0) != 0) ChildFails(plan);
  for (int target = 0; target < 3; ++target) {
    int fd = plan.fds[target];
    // dup2 onto itself keeps close-on-exec: clear it instead.
    int rc = fd == target ? ::fcntl(fd, F_SETFD, 0) : ::dup2(fd, target);
    if (rc < 0) ChildFails(plan);
  }
  // Every descriptor the agent opens is close-on-exec; this also covers
  // descriptors that libraries opened without the flag.
  if (::syscall(SYS_close_range, 3U, ~0U, 0) != 0) ChildFails(plan);
  if (plan.work_dir != nullptr && ::chdir(plan.work_dir) != 0) ChildFails(plan);
  const unsigned char no_signals[kKernelSigsetBytes] = {};
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, no_signals, nullptr, kKernelSigsetBytes);
  ::execve(plan.program, plan.argv, plan.envp);
  ChildFails(plan);
}

// vfork: the child borrows this thread and its stack until it execs, so no
// stack is mapped and no file action validated. Every signal is blocked
// around the fork so that no handler runs in the child before RunChild has
// reset them all.
Result<pid_t> SpawnWithVfork(const SpawnRequest& request, const std::string& program,
                             char* const* argv) {
  ChildPlan plan;
  plan.program = program.c_str();
  plan.argv = argv;
  plan.envp = environ;
  plan.fds[0] = request.stdin_fd;
  plan.fds[1] = request.stdout_fd;
  plan.fds[2] = request.stderr_fd;
  plan.work_dir = request.work_dir.empty() ? nullptr : request.work_dir.c_str();

  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::vfork();
  if (pid == 0) RunChild(plan);
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return Fail(ErrnoError(fork_errno, "spawn " + program));
  if (int failed = plan.failed; failed != 0) {
    // The child has exited: reap it, as no watcher will.
    ::waitpid(pid, nullptr, 0);
    return Fail(ErrnoError(failed, "spawn " + program));
  }
  return pid;
}

}  // namespace

Result<pid_t> Spawn(const SpawnRequest& request) {
  if (request.args.empty()) return Fail("spawn: empty command");
  std::string program = request.args.front();
  if (program.find('/') == std::string::npos) {
    auto found = LookPath(program);
    if (!found) return Fail(found.error());
    program = std::move(*found);
  }
  if (auto ok = CheckWorkDir(request.work_dir); !ok) return Fail(ok.error());

  std::vector<char*> argv;
  argv.reserve(request.args.size() + 1);
  for (const std::string& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  if (!kSanitized && KernelClosesRanges()) return SpawnWithVfork(request, program, argv.data());
  return SpawnWithLibrary(request, program, argv.data());
}

}  // namespace jw::procedure
