#include "kube/rest/exec_credential.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "utils/fd/unique_fd.h"
#include "utils/time/rfc3339.h"

extern char** environ;

namespace jw::kube::rest {
namespace {

using Clock = std::chrono::steady_clock;

// Output beyond this is not a credential; the plugin is stopped.
constexpr size_t kMaxOutput = 1 << 20;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoError(errno, "pipe"));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Owns posix_spawn's attribute objects.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

std::vector<std::string> PluginEnvironment(const ExecConfig& exec) {
  std::vector<std::pair<std::string, std::string>> overrides;
  for (const ExecEnvVar& var : exec.env) overrides.emplace_back(var.name, var.value);
  nlohmann::json info = {{"apiVersion", exec.api_version},
                         {"kind", "ExecCredential"},
                         {"spec", {{"interactive", false}}}};
  overrides.emplace_back("KUBERNETES_EXEC_INFO", info.dump());

  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : overrides) replaced = replaced || key == name;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [key, value] : overrides) env.push_back(key + "=" + value);
  return env;
}

std::string Describe(const ExecConfig& exec) {
  return fmt::format("exec plugin \"{}\"", exec.command);
}

struct PluginRun {
  std::string out;
  std::string err;
  int status = 0;  // as from waitpid
};

// Reads what is buffered in a non-blocking pipe; false at its end or error.
bool ReadAvailable(int fd, std::string& sink) {
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<size_t>(n));
      if (sink.size() > kMaxOutput) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Reads both pipes until the plugin has ended. The plugin runs in a process
// group of its own: when it prints too much or the deadline passes, the
// whole group is killed, so a child that holds the pipes open cannot keep
// the caller (and every request waiting for a credential) beyond the
// deadline. A plugin that ended while such a child lives is done: what it
// printed is its answer.
Result<PluginRun> Collect(pid_t pid, Pipe& out, Pipe& err, const ExecConfig& exec) {
  PluginRun run;
  Clock::time_point deadline = Clock::now() + exec.timeout;
  std::array<pollfd, 2> fds = {pollfd{out.read.get(), POLLIN, 0},
                               pollfd{err.read.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks = {&run.out, &run.err};
  for (const pollfd& p : fds) ::fcntl(p.fd, F_SETFL, ::fcntl(p.fd, F_GETFL) | O_NONBLOCK);
  auto drain = [&] {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd >= 0 && !ReadAvailable(fds[i].fd, *sinks[i])) fds[i].fd = -1;
    }
  };
  // The plugin's end is looked for between reads at least this often.
  constexpr auto kReapInterval = std::chrono::milliseconds(20);
  std::optional<Error> failure;
  bool reaped = false;
  while (!failure) {
    pid_t waited = ::waitpid(pid, &run.status, WNOHANG);
    if (waited == pid || (waited < 0 && errno == ECHILD)) {
      reaped = true;
      drain();  // everything it wrote before it ended is in the pipes
    } else {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        failure = Error(
            fmt::format("{} did not finish within {}s", Describe(exec),
                        std::chrono::duration_cast<std::chrono::seconds>(exec.timeout).count()));
        break;
      }
      int wait_ms = static_cast<int>(std::min(left, kReapInterval).count());
      int ready = ::poll(fds.data(), fds.size(), wait_ms);
      if (ready < 0 && errno != EINTR) failure = ErrnoError(errno, "poll");
      if (ready > 0) drain();
    }
    if (run.out.size() > kMaxOutput || run.err.size() > kMaxOutput) {
      failure = Error(fmt::format("{} printed more than {} bytes", Describe(exec), kMaxOutput));
    }
    if (reaped) break;
  }
  if (failure) {
    ::kill(-pid, SIGKILL);
    // Killed, the plugin ends at once; it was reaped if it had ended.
    while (!reaped && ::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
    }
    return Fail(*failure);
  }
  return run;
}

Result<PluginRun> Spawn(const ExecConfig& exec) {
  Result<Pipe> out = MakePipe();
  if (!out) return Fail(out.error());
  Result<Pipe> err = MakePipe();
  if (!err) return Fail(err.error());

  SpawnActions actions;
  posix_spawn_file_actions_addopen(&actions.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.actions, out->write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions.actions, err->write.get(), 2);
  // The plugin gets default signal handling, whatever this process blocks.
  SpawnAttr attr;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr.attr, &defaults);
  // A process group of its own, which is killed whole at the deadline.
  posix_spawnattr_setpgroup(&attr.attr, 0);
  posix_spawnattr_setflags(&attr.attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> args = {exec.command};
  args.insert(args.end(), exec.args.begin(), exec.args.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = PluginEnvironment(exec);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  bool search_path = exec.command.find('/') == std::string::npos;
  int rc = search_path ? ::posix_spawnp(&pid, exec.command.c_str(), &actions.actions, &attr.attr,
                                        argv.data(), envp.data())
                       : ::posix_spawn(&pid, exec.command.c_str(), &actions.actions, &attr.attr,
                                       argv.data(), envp.data());
  if (rc != 0) {
    Error cause = ErrnoError(rc);
    if (!exec.install_hint.empty()) {
      return Fail(Errorf("unable to start {}: {}\n\n{}", Describe(exec), cause, exec.install_hint));
    }
    return Fail(Errorf("unable to start {}: {}", Describe(exec), cause));
  }
  out->write.Reset();
  err->write.Reset();
  return Collect(pid, *out, *err, exec);
}

}  // namespace

Result<ExecCredential> ParseExecCredential(std::string_view output, std::string_view api_version) {
  nlohmann::json json = nlohmann::json::parse(output, nullptr, /*allow_exceptions=*/false);
  // What the plugin printed may hold a credential: errors describe it and
  // never quote it.
  if (json.is_discarded() || !json.is_object()) {
    return Fail(
        fmt::format("the output ({} bytes) is not an ExecCredential JSON object", output.size()));
  }
  auto text = [](const nlohmann::json& obj, const char* key) -> std::string {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text(json, "kind") != "ExecCredential") {
    return Fail("the output's kind is not \"ExecCredential\"");
  }
  if (text(json, "apiVersion") != api_version) {
    return Fail(fmt::format("the output's apiVersion is not \"{}\"", api_version));
  }
  auto status = json.find("status");
  if (status == json.end() || !status->is_object()) return Fail("the output has no status");
  ExecCredential credential;
  credential.token = text(*status, "token");
  credential.client_certificate_data = text(*status, "clientCertificateData");
  credential.client_key_data = text(*status, "clientKeyData");
  if (credential.client_certificate_data.empty() != credential.client_key_data.empty()) {
    return Fail("the status must hold both clientCertificateData and clientKeyData, or neither");
  }
  if (credential.token.empty() && credential.client_certificate_data.empty()) {
    return Fail("the status holds neither a token nor a client certificate");
  }
  if (std::string expiry = text(*status, "expirationTimestamp"); !expiry.empty()) {
    auto when = ParseRFC3339(expiry);
    if (!when) return Fail("the status's expirationTimestamp is not an RFC 3339 time");
    credential.expiration = *when;
  }
  return credential;
}

Result<ExecCredential> RunExecPlugin(const ExecConfig& exec) {
  Result<PluginRun> run = Spawn(exec);
  if (!run) return Fail(run.error());
  // Neither output is quoted in errors: a plugin may print its credential
  // on either.
  if (WIFSIGNALED(run->status)) {
    return Fail(fmt::format("{} was killed by signal {}", Describe(exec), WTERMSIG(run->status)));
  }
  if (int code = WEXITSTATUS(run->status); code != 0) {
    return Fail(fmt::format("{} failed with exit status {}", Describe(exec), code));
  }
  Result<ExecCredential> credential = ParseExecCredential(run->out, exec.api_version);
  if (!credential)
    return Fail(Errorf("{} printed an invalid answer: {}", Describe(exec), credential.error()));
  return credential;
}

Result<ExecCredential> ExecCredentialProvider::Get() {
  std::lock_guard lock(mu_);
  if (cached_ &&
      (!cached_->expiration || std::chrono::system_clock::now() < *cached_->expiration)) {
    return *cached_;
  }
  cached_.reset();
  Result<ExecCredential> fresh = RunExecPlugin(exec_);
  if (!fresh) return Fail(Errorf("getting credentials: {}", fresh.error()));
  cached_ = *fresh;
  return fresh;
}

void ExecCredentialProvider::Invalidate() {
  std::lock_guard lock(mu_);
  cached_.reset();
}

}  // namespace jw::kube::rest
