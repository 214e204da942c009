#include "procedure/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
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

Result<pid_t> Spawn(const SpawnRequest& request) {
  if (request.args.empty()) return Fail("spawn: empty command");
  std::string program = request.args.front();
  if (program.find('/') == std::string::npos) {
    auto found = LookPath(program);
    if (!found) return Fail(found.error());
    program = std::move(*found);
  }
  if (auto ok = CheckWorkDir(request.work_dir); !ok) return Fail(ok.error());

  SpawnSetup setup;
  if (auto ok = Prepare(setup, request); !ok) return Fail(ok.error());

  std::vector<char*> argv;
  argv.reserve(request.args.size() + 1);
  for (const std::string& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return Fail(ErrnoError(rc, "spawn " + program));
  return pid;
}

}  // namespace jw::procedure
