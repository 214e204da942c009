// The agent as a process: how soon it answers readiness after exec, how much
// memory it holds while idle, and how big its binary is. Prints its figures.
//
//   agent_startup_bench [runs]      (default 20)
//
// Needs the fixed ports 8080 and 8081 free. The API server is the emulator,
// in this process.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/apiserver/server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Both the program to start and, once made canonical, the path by which the agent's own mappings
// are recognised.
const char* const kAgent = JW_BINARY_DIR "/cmd/jobwarden/jobwarden";

// Starts the agent with its output discarded and returns its pid, or -1 on failure. The caller has
// to end and reap it with Stop().
pid_t Spawn(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored signals and the signal mask survive exec. Resetting both makes sure that the SIGTERM
  // from Stop() reaches the agent whatever this process inherited.
  for (int s : {SIGINT, SIGTERM, SIGUSR2}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and the default set take effect only when their flags are set.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argv_text = {kAgent};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only after argv_text is complete, since a later insertion could move the
  // strings and leave them dangling.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // HOME is the agent's whole environment, so variables of the calling shell cannot influence the
  // figures.
  std::string home = "HOME=" + fs::temp_directory_path().string();
  char* envp[] = {home.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno, and pid is unspecified after a
  // failure, so it is put back to -1.
  if (posix_spawn(&pid, kAgent, &actions, &attr, argv.data(), envp) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// One probe over a fresh connection. A refused connection, a timeout (0.2 s for connecting) and
// any status other than 200 all count as no answer.
bool Answers(int port, const char* path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(0, 200000);
  auto res = client.Get(path);
  return res && res->status == 200;
}

// Waits until the process is gone, so its ports are released before the next agent starts. Returns
// the raw wait status, not an exit code.
int Stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

long RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // For "VmRSS:    5120 kB" strtol starts after the 6 characters of the label, skips the blanks
    // and stops at the unit, giving 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Proportional and private resident memory (shared library pages counted by
// share, and not at all).
std::pair<long, long> PssAndPrivateKiB(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  long pss = -1, priv = 0;
  for (std::string line; std::getline(rollup, line);) {
    auto value = [&](size_t skip) { return std::strtol(line.c_str() + skip, nullptr, 10); };
    // The colon matters: without it the test would also match lines such as "Pss_Anon:".
    if (line.rfind("Pss:", 0) == 0) pss = value(4);
    // Private memory is the sum of two lines: 300 kB clean and 1700 kB dirty give 2000.
    if (line.rfind("Private_Clean:", 0) == 0) priv += value(14);
    if (line.rfind("Private_Dirty:", 0) == 0) priv += value(14);
  }
  return {pss, priv};
}

// Resident memory by mapping: the file's canonical path, or the kernel's name
// for anonymous memory ("[heap]", "[stack]", "" for the rest).
std::map<std::string, long> ResidentByMappingKiB(pid_t pid) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> resident;
  std::string mapping;
  for (std::string line; std::getline(smaps, line);) {
    // An Rss line belongs to the mapping whose header came last. Segments of one file add up: 400
    // kB of code and 20 kB of data give 420 under a single path.
    if (line.rfind("Rss:", 0) == 0) {
      resident[mapping] += std::strtol(line.c_str() + 4, nullptr, 10);
    } else if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
               line.find('-') < line.find(' ')) {
      // A header starts with an address range such as "7f12a000-7f12b000 r-xp", where the dash
      // comes before the first space. Attribute lines like "AnonHugePages:" also begin with a hex
      // digit but have no dash, so they do not get here.
      std::istringstream fields(line);
      std::string range, perms, offset, device, inode;
      // Anonymous mappings have no sixth column, and the failed read would then leave the previous
      // mapping's name in place.
      mapping.clear();
      fields >> range >> perms >> offset >> device >> inode >> mapping;
      std::error_code ec;
      // Canonical paths let these names match those from LoadedBy() even when one side goes
      // through a symlink.
      if (mapping.starts_with("/")) mapping = fs::canonical(mapping, ec).string();
    }
  }
  return resident;
}

// The libraries that `library` loads, by canonical path (ldd's list).
std::set<std::string> LoadedBy(const std::string& library) {
  std::set<std::string> loaded;
  std::string command = "ldd '" + library + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return loaded;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream fields(line);
    std::string name, arrow, path;
    fields >> name >> arrow >> path;
    std::error_code ec;
    // Accepts lines like "libz.so.1 => /lib/libz.so.1 (0x...)". A "=> not found" line yields the
    // word "not" as its path and is dropped, as are entries without an arrow.
    if (arrow == "=>" && path.starts_with("/")) loaded.insert(fs::canonical(path, ec).string());
  }
  ::pclose(pipe);
  return loaded;
}

// Where an idle agent's resident memory comes from, so that the figure can
// be read against what the libraries cost by themselves.
void PrintResidentByOrigin(pid_t pid) {
  std::map<std::string, long> resident = ResidentByMappingKiB(pid);
  std::error_code ec;
  const std::string agent = fs::canonical(kAgent, ec).string();
  std::set<std::string> curl_brings;
  for (const auto& [path, kib] : resident) {
    if (path.find("/libcurl") != std::string::npos) {
      curl_brings = LoadedBy(path);
      // ldd lists what libcurl loads but not libcurl itself, so it is added here. Without libcurl
      // in the process the set stays empty.
      curl_brings.insert(path);
    }
  }
  auto named = [](std::initializer_list<const char*> prefixes) {
    return [prefixes](const std::string& path) {
      // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is taken as
      // the name.
      std::string base = path.substr(path.rfind('/') + 1);
      return std::any_of(prefixes.begin(), prefixes.end(),
                         [&](const char* prefix) { return base.starts_with(prefix); });
    };
  };
  // Each mapping counts for the first origin that claims it, in this order.
  struct Origin {
    const char* name;
    std::function<bool(const std::string&)> claims;
    long kib = 0;
  };
  // Order decides the result. OpenSSL and the C runtime may also be among the libraries libcurl
  // loads, so they come before its entry to be counted on their own. The last entry claims
  // whatever is left, so the parts add up to the whole.
  std::vector<Origin> origins = {
      {"the agent's binary", [&](const std::string& path) { return path == agent; }},
      {"anonymous (heap, stacks)", [](const std::string& path) { return !path.starts_with("/"); }},
      {"C and C++ runtime",
       named({"libc.so", "libm.so", "libstdc++.so", "libgcc_s.so", "ld-linux"})},
      {"OpenSSL", named({"libssl.so", "libcrypto.so"})},
      {"libcurl and the other libraries it loads",
       [&](const std::string& path) { return curl_brings.contains(path); }},
      {"other libraries", [](const std::string&) { return true; }},
  };
  for (const auto& [path, kib] : resident) {
    for (Origin& origin : origins) {
      if (origin.claims(path)) {
        origin.kib += kib;
        break;
      }
    }
  }
  std::printf("  of which");
  for (size_t i = 0; i < origins.size(); ++i) {
    std::printf("%s %s %.1f MB", i == 0 ? "" : ",", origins[i].name, origins[i].kib / 1024.0);
  }
  std::printf("\n");
}

// CPU time the process's threads spent running so far, from the scheduler's
// nanosecond counters (the tick-based utime and stime of /proc/PID/stat are
// too coarse for a start-up of a few milliseconds).
double CpuMs(pid_t pid) {
  fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  std::error_code ec;
  unsigned long long ns = 0;
  // Sums over the threads that exist now; those that have already ended are no longer listed.
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    std::ifstream schedstat(task.path() / "schedstat");
    unsigned long long on_cpu = 0;
    // The first number in schedstat is the time on the CPU. A thread that ends before its file is
    // read adds nothing.
    if (schedstat >> on_cpu) ns += on_cpu;
  }
  return ec ? -1 : static_cast<double>(ns) / 1e6;
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  // At least one run, also for text that atoi turns into 0, because the figures below need a
  // non-empty vector.
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  fs::path dir = fs::temp_directory_path() / ("jw-agent-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "podinfo");
  // The temporary stream closes at the end of the statement, so the labels are on disk before an
  // agent reads them.
  std::ofstream(dir / "podinfo/labels")
      << "service.ovix.io/instance=\"bench\"\ndns.service.ovix.io/name=\"bench-agent\"\n";
  auto server = jw::apiserver::Server::Start({.kubeconfig_path = (dir / "kubeconfig").string()});
  if (!server) {
    std::fprintf(stderr, "emulator: %s\n", server.error().Message().c_str());
    return 1;
  }
  // Anything already answering here would be measured in place of the agent.
  if (Answers(8081, "/readyz") || Answers(8080, "/metrics")) {
    std::fprintf(stderr, "ports 8080/8081 are in use; stop what listens there\n");
    return 1;
  }
  const std::vector<std::string> args = {"--kubeconfig",        (dir / "kubeconfig").string(),
                                         "--podinfo",           (dir / "podinfo").string(),
                                         "--procedure-logdir",  (dir / "output").string(),
                                         "--procedure-command", "/bin/true"};

  // exec -> first 200 from /readyz
  std::vector<double> ready_ms, cpu_ms;
  // Each run is a new process. Stop() at the end of the loop matters for the timing: an old agent
  // still listening would answer the next run's first probe.
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    pid_t pid = Spawn(args);
    if (pid < 0) return 1;
    while (!Answers(8081, "/readyz")) {
      if (Clock::now() - start > 10s) {
        std::fprintf(stderr, "no readiness answer within 10 s\n");
        Stop(pid);
        return 1;
      }
      // The pause limits the precision: readiness may be noticed some 0.2 ms late, plus the time
      // of the probe.
      std::this_thread::sleep_for(200us);
    }
    ready_ms.push_back(Ms(Clock::now() - start));
    // Read after the wall time is taken, so that it does not add to it, and before Stop(), while
    // the /proc entry still exists.
    cpu_ms.push_back(CpuMs(pid));
    Stop(pid);
  }
  std::sort(ready_ms.begin(), ready_ms.end());
  std::sort(cpu_ms.begin(), cpu_ms.end());
  auto at = [](const std::vector<double>& v, double q) {
    // Expects sorted values and rounds the index down: with 20 runs the median is index 9 (0.5 *
    // 19 = 9.5) and p90 is index 17 (17.1).
    return v[static_cast<size_t>(q * (v.size() - 1))];
  };
  std::printf(
      "exec to /readyz 200   min %.2f ms  median %.2f ms  p90 %.2f ms  max %.2f ms  "
      "(%d runs; target < 20 ms)\n",
      ready_ms.front(), at(ready_ms, 0.5), at(ready_ms, 0.9), ready_ms.back(), runs);
  std::printf(
      "  CPU time until then median %.1f ms, min %.1f ms (all threads, including start-up work "
      "that goes on beside the readiness server; on an idle machine the wall time approaches "
      "it)\n",
      at(cpu_ms, 0.5), cpu_ms.front());
  double load = 0;
  if (std::ifstream loadavg("/proc/loadavg"); loadavg >> load) {
    std::printf("  machine load average %.2f on %ld cores\n", load,
                ::sysconf(_SC_NPROCESSORS_ONLN));
  }

  // Idle: connected, caches synced, no operations.
  pid_t pid = Spawn(args);
  auto start = Clock::now();
  while (!Answers(8080, "/metrics") && Clock::now() - start < 10s) std::this_thread::sleep_for(1ms);
  // Gives start-up work time to settle, so that the memory read next is that of an idle agent.
  std::this_thread::sleep_for(2s);
  long rss = RssKiB(pid);
  auto [pss, priv] = PssAndPrivateKiB(pid);
  std::printf("idle resident memory  %.1f MB RSS, %.1f MB PSS, %.1f MB private (target < 10 MB)\n",
              rss / 1024.0, pss / 1024.0, priv / 1024.0);
  PrintResidentByOrigin(pid);
  Stop(pid);

  // The binary as built (with debug information) and stripped.
  auto size = fs::file_size(kAgent);
  fs::path stripped = dir / "jobwarden.stripped";
  std::string strip = "strip -o '" + stripped.string() + "' '" + kAgent + "' 2>/dev/null";
  // Without a working strip the stripped figure is left out and the benchmark still succeeds.
  bool have_stripped = std::system(strip.c_str()) == 0 && fs::exists(stripped);
  std::printf("binary size           %.1f MB as built", size / 1048576.0);
  if (have_stripped) std::printf(", %.1f MB stripped", fs::file_size(stripped) / 1048576.0);
  std::printf("\n");

  (*server)->Stop();
  fs::remove_all(dir);
  return 0;
}
