// End-to-end cost of the agent per operation, beside a floor measured in the
// same run. Each run starts the API server emulator and the test driver agent
// (the production manager and reconciler, logging at info) in a process of
// its own; every operation's procedure (bench_procedure, a static program)
// answers a success result at once.
//
//   operation_bench [N] [RATE] [--out DIR] [--workers-runs]
//
// 1. A burst of N operations: operations/s, API requests per operation by
//    verb, the agent's own CPU (user + system, procedures excluded) per
//    operation, and its peak RSS; the procedures' own CPU per run beside it.
//    Then N more created at a steady RATE per second: created-to-done
//    latency of one operation (in a burst that is mostly the time in the
//    queue), and the agent's CPU per operation when the machine is not
//    saturated.
// 2. The floor: this program itself makes the API writes of an operation
//    (claim, three status writes) on one kept-alive connection and starts
//    and waits for one procedure, N times; its thread's CPU per operation is
//    what any agent must spend.
// 3. System calls per operation by kind, from strace attached to the agent's
//    threads over a burst of its own (when strace is installed; tracing
//    makes the agent slow, so it is not the burst of 1).
// 4. With --workers-runs: bursts with 1 and 8 workers against the emulator
//    answering at once and after 5 ms per request.
//
// The figures are printed; with --out, also written to DIR/figures.json and
// DIR/latency.dat (the paced latencies, one per line) for the report.
// JW_BENCH_AGENT=<path> runs another build of the driver agent.
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apis/service/v1/groupversion_info.h"
#include "kube/testing/emulator.h"
#include "test/support/operations.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace v1 = jw::apis::service::v1;
namespace fs = std::filesystem;

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fields of /proc/<pid>/stat after the process name (state first).
std::vector<std::string> StatFields(pid_t pid) {
  std::string stat = ReadText(fmt::format("/proc/{}/stat", pid));
  size_t paren = stat.rfind(')');
  std::vector<std::string> fields;
  if (paren == std::string::npos) return fields;
  std::istringstream in(stat.substr(paren + 2));
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

// CPU seconds (user + system) from the pair of StatFields at `user`.
double StatCpuSeconds(pid_t pid, size_t user) {
  std::vector<std::string> v = StatFields(pid);
  if (v.size() <= user + 1) return -1;
  double ticks = std::stod(v[user]) + std::stod(v[user + 1]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds of the process itself (utime, stime), without its children.
double CpuSeconds(pid_t pid) {
  return StatCpuSeconds(pid, 11);
}

// CPU seconds of the children the process has reaped (cutime, cstime).
double ChildrenCpuSeconds(pid_t pid) {
  return StatCpuSeconds(pid, 13);
}

double ThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Times the process's threads gave up the CPU to wait (voluntary context
// switches, summed over the threads that exist now): each is a wake-up to
// come. The agent's threads live as long as it does, so a difference over a
// burst counts the burst's wake-ups.
long VoluntarySwitches(pid_t pid) {
  long total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::istringstream status(ReadText(task.path().string() + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::atol(line.c_str() + 24);
    }
  }
  return total;
}

long PeakRssKiB(pid_t pid) {
  std::istringstream status(ReadText(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double LoadAverage() {
  double load = -1;
  std::istringstream(ReadText("/proc/loadavg")) >> load;
  return load;
}

std::optional<std::string> FindProgram(std::string_view name) {
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  for (std::string dir; std::getline(path, dir, ':');) {
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& out_path) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// A folder, an emulator and the procedure for one run.
struct Setup {
  std::string dir;
  std::unique_ptr<jw::apiserver::Server> server;
  std::shared_ptr<jw::kube::rest::RESTClient> client;
  std::optional<jw::kube::rest::ResourceClient> ops;
  std::string procedure;

  static std::unique_ptr<Setup> Make() {
    auto made = std::make_unique<Setup>();
    Setup& s = *made;
    s.dir = (fs::temp_directory_path() / "jw-opbench-XXXXXX").string();
    if (::mkdtemp(s.dir.data()) == nullptr) return nullptr;
    fs::create_directories(s.dir + "/logs");
    s.procedure = JW_BINARY_DIR "/bench/bench_procedure";
    auto server = jw::apiserver::Server::Start({.kubeconfig_path = s.dir + "/kubeconfig"});
    if (!server) {
      std::fprintf(stderr, "emulator: %s\n", server.error().Message().c_str());
      return nullptr;
    }
    s.server = std::move(*server);
    s.client = jw::kube::testing::ClientFor(*s.server);
    s.ops = jw::test::Operations(s.client);
    return made;
  }
  ~Setup() {
    if (server) server->Stop();
    if (!dir.empty()) fs::remove_all(dir);
  }
};

// Records when each operation "<prefix><i>" reaches phase "done".
class DoneWatcher {
 public:
  DoneWatcher(jw::kube::rest::ResourceClient& ops, std::string prefix, int total)
      : prefix_(std::move(prefix)),
        done_(static_cast<size_t>(total)),
        finished_(static_cast<size_t>(total)) {
    auto list = ops.List("default");
    std::string rv = list ? (*list)["metadata"].value("resourceVersion", "") : "";
    thread_ = std::jthread([this, &ops, rv](std::stop_token stop) { Watch(ops, rv, stop); });
  }

  bool WaitFor(int count, std::chrono::seconds limit) const {
    auto deadline = Clock::now() + limit;
    while (count_ < count && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return count_ >= count;
  }
  int Count() const { return count_; }
  bool Finished(int i) const { return finished_[static_cast<size_t>(i)]; }
  Clock::time_point Done(int i) const { return done_[static_cast<size_t>(i)]; }

 private:
  void Watch(jw::kube::rest::ResourceClient& ops, const std::string& rv, std::stop_token stop) {
    auto stream = ops.Watch("default", {.resource_version = rv}, stop);
    if (!stream) return;
    while (!stop.stop_requested()) {
      auto event = stream->Next(stop);
      if (!event || !*event) return;
      const auto obj = nlohmann::json::parse((*event)->object, nullptr, /*allow_exceptions=*/false);
      if (!obj.is_object()) continue;
      if (obj.value("status", nlohmann::json::object()).value("phase", "") != "done") continue;
      std::string name = obj["metadata"].value("name", "");
      if (name.rfind(prefix_, 0) != 0) continue;
      int i = std::atoi(name.c_str() + prefix_.size());
      if (i < 0 || static_cast<size_t>(i) >= done_.size()) continue;
      if (finished_[static_cast<size_t>(i)].exchange(true)) continue;
      done_[static_cast<size_t>(i)] = Clock::now();
      ++count_;
    }
  }

  std::string prefix_;
  std::vector<Clock::time_point> done_;
  std::vector<std::atomic<bool>> finished_;
  std::atomic<int> count_{0};
  std::jthread thread_;
};

// The test driver agent in a process of its own, stopped with SIGTERM.
class AgentProcess {
 public:
  static std::unique_ptr<AgentProcess> Start(const Setup& s, int workers,
                                             const std::string& log_level = "info") {
    // JW_BENCH_AGENT names another build of the driver, to compare two.
    const char* other = std::getenv("JW_BENCH_AGENT");
    std::vector<std::string> args = {
        other != nullptr ? other : JW_BINARY_DIR "/test/operation/operation_agent"};
    auto flag = [&args](std::string name, std::string value) {
      args.push_back(std::move(name));
      args.push_back(std::move(value));
    };
    flag("--kubeconfig", s.dir + "/kubeconfig");
    flag("--instance", "db-1");
    flag("--agentname", "agent-a");
    flag("--logdir", s.dir + "/logs");
    flag("--metrics-address", "127.0.0.1:0");
    flag("--workers", std::to_string(workers));
    flag("--log-level", log_level);
    args.insert(args.end(), {"--", s.procedure, "{{PROCEDURE}}"});
    auto agent = std::unique_ptr<AgentProcess>(new AgentProcess());
    const std::string log = s.dir + "/agent.out";
    agent->pid_ = Spawn(args, log);
    if (agent->pid_ < 0) return nullptr;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (ReadText(log).find("ready") == std::string::npos) {
      if (Clock::now() > deadline) return nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return agent;
  }
  ~AgentProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  AgentProcess() = default;
  pid_t pid_ = -1;
};

void CreateOperation(jw::kube::rest::ResourceClient& ops, const std::string& name, int i,
                     bool labelled) {
  std::map<std::string, std::string> labels;
  if (labelled) labels[v1::Keys().OperatorLabelKey] = "db-1";
  v1::Operation op = jw::test::NewOperation(name, std::move(labels));
  op.Spec->Procedure = "default::run";
  op.Spec->Arguments = jw::record::RawJSON(fmt::format(R"({{"i":{}}})", i));
  if (!jw::test::CreateOperation(ops, op)) std::fprintf(stderr, "create %s failed\n", name.c_str());
}

// Creates operations first..last-1 ("<prefix><i>") from four clients at once.
void CreateBurst(jw::kube::rest::ResourceClient& ops, const std::string& prefix, int first,
                 int last, std::vector<Clock::time_point>& created) {
  constexpr int kWriters = 4;
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = first + w; i < last; i += kWriters) {
        created[static_cast<size_t>(i)] = Clock::now();
        CreateOperation(ops, prefix + std::to_string(i), i, true);
      }
    });
  }
}

struct BurstFigures {
  int n = 0, done = 0;
  double seconds = 0, per_second = 0, cpu_ms_per_op = 0, procedure_cpu_ms_per_run = 0;
  double wakeups_per_op = 0;
  std::vector<double> latencies_ms;
};

BurstFigures RunBurst(Setup& s, pid_t agent, int n, const std::string& prefix) {
  DoneWatcher watcher(*s.ops, prefix, n);
  std::vector<Clock::time_point> created(static_cast<size_t>(n));
  double cpu_before = CpuSeconds(agent);
  double children_before = ChildrenCpuSeconds(agent);
  long switches_before = VoluntarySwitches(agent);
  auto start = Clock::now();
  CreateBurst(*s.ops, prefix, 0, n, created);
  watcher.WaitFor(n, std::chrono::seconds(300));
  BurstFigures f;
  f.n = n;
  f.cpu_ms_per_op = (CpuSeconds(agent) - cpu_before) * 1000 / n;
  f.procedure_cpu_ms_per_run = (ChildrenCpuSeconds(agent) - children_before) * 1000 / n;
  f.wakeups_per_op = static_cast<double>(VoluntarySwitches(agent) - switches_before) / n;
  Clock::time_point last = start;
  for (int i = 0; i < n; ++i) {
    if (!watcher.Finished(i)) continue;
    last = std::max(last, watcher.Done(i));
    f.latencies_ms.push_back(
        std::chrono::duration<double, std::milli>(watcher.Done(i) - created[static_cast<size_t>(i)])
            .count());
  }
  f.done = watcher.Count();
  f.seconds = std::chrono::duration<double>(last - start).count();
  f.per_second = f.seconds > 0 ? f.done / f.seconds : 0;
  return f;
}

std::vector<double> RunPaced(Setup& s, int n, double rate) {
  DoneWatcher watcher(*s.ops, "paced-", n);
  std::vector<Clock::time_point> created(static_cast<size_t>(n));
  const auto interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  auto next = Clock::now();
  for (int i = 0; i < n; ++i) {
    std::this_thread::sleep_until(next);
    created[static_cast<size_t>(i)] = Clock::now();
    CreateOperation(*s.ops, "paced-" + std::to_string(i), i, true);
    next += interval;
  }
  watcher.WaitFor(n, std::chrono::seconds(120));
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    if (watcher.Finished(i)) {
      out.push_back(std::chrono::duration<double, std::milli>(watcher.Done(i) -
                                                              created[static_cast<size_t>(i)])
                        .count());
    }
  }
  return out;
}

size_t Discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

// The floor: what any agent must do per operation, done bare on this
// thread. Four merge patches (the claim's label, three status phases) on one
// kept-alive connection, and one procedure started with its parameters on a
// pipe, waited for, and its output read.
double FloorCpuMsPerOp(Setup& s, int n) {
  for (int i = 0; i < n; ++i) CreateOperation(*s.ops, "floor-" + std::to_string(i), i, false);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  CURL* h = curl.get();
  const std::string ca = s.server->CAPem();
  curl_blob blob{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_COPY};
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PATCH");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Authorization: Bearer " + s.server->Token()).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/merge-patch+json");
  headers = curl_slist_append(headers, "Accept: application/json");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  const std::string base = s.server->URL() + "/apis/" + std::string(v1::GroupVersion().Group) +
                           "/v1/namespaces/default/operations/";
  const std::string claim =
      fmt::format(R"({{"metadata":{{"labels":{{"{}":"agent-a"}}}}}})", v1::Keys().AgentLabelKey);
  const std::string phases[] = {R"({"status":{"phase":"waiting"}})",
                                R"({"status":{"phase":"running"}})",
                                R"({"status":{"phase":"done","reason":"ok","values":{"a":1}}})"};
  const std::string out_path = s.dir + "/floor.out";
  int failures = 0;
  auto patch = [&](const std::string& url, const std::string& body) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    long code = 0;
    if (curl_easy_perform(h) != CURLE_OK ||
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code != 200) {
      ++failures;
    }
  };
  double before = ThreadCpuSeconds();
  for (int i = 0; i < n; ++i) {
    const std::string url = base + "floor-" + std::to_string(i);
    patch(url, claim);
    patch(url + "/status", phases[0]);
    patch(url + "/status", phases[1]);
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    char* argv[] = {const_cast<char*>(s.procedure.c_str()), const_cast<char*>("default::run"),
                    nullptr};
    pid_t pid = 0;
    posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    const std::string params = fmt::format("{{\"i\":{}}}\n", i);
    (void)!::write(in[1], params.data(), params.size());
    ::close(in[1]);
    ::waitpid(pid, nullptr, 0);
    std::string output = ReadText(out_path);
    patch(url + "/status", phases[2]);
  }
  double cpu = ThreadCpuSeconds() - before;
  curl_slist_free_all(headers);
  if (failures > 0) std::fprintf(stderr, "floor: %d requests failed\n", failures);
  return cpu * 1000 / n;
}

// strace -c attached to every thread of `pid` (not following children, so
// procedures are not counted) until Stop; answers calls by system call.
class SyscallCounter {
 public:
  static std::unique_ptr<SyscallCounter> Attach(const std::string& strace, pid_t pid,
                                                const std::string& out) {
    std::vector<std::string> args = {strace, "-c", "-q", "-o", out};
    std::vector<pid_t> tids;
    for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/task", pid))) {
      tids.push_back(std::atoi(entry.path().filename().c_str()));
      args.push_back("-p");
      args.push_back(std::to_string(tids.back()));
    }
    auto counter = std::unique_ptr<SyscallCounter>(new SyscallCounter());
    counter->out_ = out;
    counter->pid_ = Spawn(args, "/dev/null");
    if (counter->pid_ < 0) return nullptr;
    // Attached once every thread names a tracer.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    for (pid_t tid : tids) {
      while (ReadText(fmt::format("/proc/{}/task/{}/status", pid, tid)).find("TracerPid:\t0\n") !=
             std::string::npos) {
        if (Clock::now() > deadline) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return counter;
  }

  std::map<std::string, double> Stop() {
    ::kill(pid_, SIGINT);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    std::map<std::string, double> calls;
    std::istringstream in(ReadText(out_));
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string x; fields >> x;) f.push_back(x);
      // "% time seconds usecs/call calls [errors] syscall"
      if (f.size() < 5 || !std::isdigit(static_cast<unsigned char>(f[0][0]))) continue;
      if (f.back() == "total") continue;
      calls[f.back()] = std::atof(f[3].c_str());
    }
    return calls;
  }
  ~SyscallCounter() {
    if (pid_ > 0) Stop();
  }

 private:
  SyscallCounter() = default;
  pid_t pid_ = -1;
  std::string out_;
};

void PrintLatencies(const char* what, const std::vector<double>& ms) {
  std::printf("  %-20s p50 %.1f ms  p95 %.1f ms  p99 %.1f ms  max %.1f ms  (%zu)\n", what,
              Percentile(ms, 0.50), Percentile(ms, 0.95), Percentile(ms, 0.99), Percentile(ms, 1.0),
              ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  std::string out_dir;
  bool workers_runs = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--out" && i + 1 < argc) {
      out_dir = argv[++i];
    } else if (arg == "--workers-runs") {
      workers_runs = true;
    } else {
      positional.emplace_back(arg);
    }
  }
  const int n = positional.size() > 0 ? std::atoi(positional[0].c_str()) : 1000;
  const double rate = positional.size() > 1 ? std::atof(positional[1].c_str()) : 100;
  if (n <= 0 || rate <= 0) {
    std::fprintf(stderr, "usage: operation_bench [N] [RATE] [--out DIR] [--workers-runs]\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  nlohmann::json figures = {{"operations", n},
                            {"cores", std::thread::hardware_concurrency()},
                            {"load_before", LoadAverage()}};
  bool complete = true;

  // 1. A burst, one worker.
  long rss = 0;
  {
    auto s = Setup::Make();
    if (!s) return 1;
    auto agent = AgentProcess::Start(*s, 1);
    if (!agent) {
      std::fprintf(stderr, "agent did not start\n");
      return 1;
    }
    s->server->ResetCounts();
    BurstFigures burst = RunBurst(*s, agent->pid(), n, "op-");
    auto counts = s->server->counts();
    rss = PeakRssKiB(agent->pid());
    complete = complete && burst.done == n;

    std::printf("operation_bench: %d operations, %d done (%u cores, load %.2f)\n", n, burst.done,
                std::thread::hardware_concurrency(), LoadAverage());
    std::printf("  throughput           %.1f operations/s (%.2f s for a burst of %d)\n",
                burst.per_second, burst.seconds, n);
    PrintLatencies("burst created-to-done", burst.latencies_ms);
    std::printf("  API requests per operation by verb (all clients, burst):\n");
    double writes = 0;
    for (const auto& [verb, count] : counts.by_verb) {
      std::printf("    %-16s %.3f\n", verb.c_str(), static_cast<double>(count) / n);
      if (verb == "update" || verb == "update/status" || verb == "patch") writes += count;
    }
    std::printf("  agent writes         %.3f per operation (claim, waiting, running, final: 4)\n",
                writes / n);
    std::printf("  agent CPU            %.3f ms per operation (burst)\n", burst.cpu_ms_per_op);
    std::printf("  procedure CPU        %.3f ms per run (burst; not counted above)\n",
                burst.procedure_cpu_ms_per_run);
    std::printf("  agent wake-ups       %.1f per operation (burst; voluntary context switches)\n",
                burst.wakeups_per_op);
    figures["throughput_per_s"] = burst.per_second;
    figures["cpu_ms_per_op"] = burst.cpu_ms_per_op;
    figures["procedure_cpu_ms_per_run"] = burst.procedure_cpu_ms_per_run;
    figures["wakeups_per_op"] = burst.wakeups_per_op;
    figures["writes_per_op"] = writes / n;

    // 2. The floor, on the same emulator once the agent is gone.
    agent.reset();
    double floor = FloorCpuMsPerOp(*s, n);
    std::printf("  floor CPU            %.3f ms per operation (ratio %.2f)\n", floor,
                floor > 0 ? burst.cpu_ms_per_op / floor : 0);
    figures["floor_cpu_ms_per_op"] = floor;
  }

  // 1b. The same burst logging at warning only: the difference is what
  // logging at info costs.
  {
    auto s = Setup::Make();
    auto agent = s ? AgentProcess::Start(*s, 1, "warning") : nullptr;
    if (agent) {
      BurstFigures quiet = RunBurst(*s, agent->pid(), n, "op-");
      complete = complete && quiet.done == n;
      const double info = figures.value("cpu_ms_per_op", 0.0);
      std::printf("  agent CPU            %.3f ms per operation (burst, logging at warning)\n",
                  quiet.cpu_ms_per_op);
      if (info > 0) {
        std::printf("  logging's share      %.0f%% of the agent's CPU at info\n",
                    100 * (info - quiet.cpu_ms_per_op) / info);
      }
      figures["warning_cpu_ms_per_op"] = quiet.cpu_ms_per_op;
    }
  }

  // 2b. Paced, on an emulator and agent of their own: the burst's liveness
  // polls, due 10 s after each running phase, would land in it.
  {
    auto s = Setup::Make();
    if (!s) return 1;
    auto agent = AgentProcess::Start(*s, 1);
    if (!agent) {
      std::fprintf(stderr, "agent did not start\n");
      return 1;
    }
    const double cpu_before = CpuSeconds(agent->pid());
    const long switches_before = VoluntarySwitches(agent->pid());
    std::vector<double> paced = RunPaced(*s, n, rate);
    const double cpu_ms_per_op = (CpuSeconds(agent->pid()) - cpu_before) * 1000 / n;
    const double wakeups_per_op =
        static_cast<double>(VoluntarySwitches(agent->pid()) - switches_before) / n;
    rss = std::max(rss, PeakRssKiB(agent->pid()));
    complete = complete && static_cast<int>(paced.size()) == n;
    PrintLatencies("paced created-to-done", paced);
    std::printf("  agent CPU            %.3f ms per operation (paced at %.0f/s)\n", cpu_ms_per_op,
                rate);
    std::printf("  agent wake-ups       %.1f per operation (paced)\n", wakeups_per_op);
    figures["paced_wakeups_per_op"] = wakeups_per_op;
    figures["paced_cpu_ms_per_op"] = cpu_ms_per_op;
    figures["paced"] = {
        {"rate", rate}, {"p50_ms", Percentile(paced, 0.5)}, {"p99_ms", Percentile(paced, 0.99)}};
    if (!out_dir.empty()) {
      fs::create_directories(out_dir);
      std::ofstream latency(out_dir + "/latency.dat");
      for (double ms : paced) latency << ms << "\n";
    }
  }
  std::printf("  agent peak RSS       %.1f MiB\n", static_cast<double>(rss) / 1024);
  figures["peak_rss_mib"] = static_cast<double>(rss) / 1024;

  // 3. System calls of the agent's own threads.
  if (auto strace = FindProgram("strace")) {
    auto s = Setup::Make();
    auto agent = s ? AgentProcess::Start(*s, 1) : nullptr;
    // strace follows only the threads that exist when it attaches; the
    // controller's workers and the supervisor start with the first
    // operations, after the agent says it is ready.
    if (agent) RunBurst(*s, agent->pid(), 3, "warm-");
    auto counter =
        agent ? SyscallCounter::Attach(*strace, agent->pid(), s->dir + "/strace") : nullptr;
    if (counter) {
      const int traced = std::min(n, 300);
      BurstFigures burst = RunBurst(*s, agent->pid(), traced, "op-");
      auto calls = counter->Stop();
      double total = 0;
      std::vector<std::pair<double, std::string>> sorted;
      for (const auto& [name, count] : calls) {
        total += count;
        sorted.emplace_back(count / traced, name);
      }
      std::sort(sorted.rbegin(), sorted.rend());
      std::printf("  system calls         %.1f per operation (agent threads, %d traced)\n",
                  total / traced, burst.done);
      for (const auto& [per_op, name] : sorted) {
        if (per_op >= 0.05) std::printf("    %-16s %.2f\n", name.c_str(), per_op);
        figures["syscalls_per_op"][name] = per_op;
      }
      figures["syscalls_total_per_op"] = total / traced;
    }
  } else {
    std::printf("  system calls         (strace is not installed)\n");
  }

  // 4. Workers against a quick and a slow API server.
  if (workers_runs) {
    std::printf("  operations/s by workers and API latency:\n");
    for (int latency_ms : {0, 5}) {
      for (int workers : {1, 8}) {
        auto s = Setup::Make();
        if (!s) return 1;
        s->server->faults().SetLatency(std::chrono::milliseconds(latency_ms));
        auto agent = AgentProcess::Start(*s, workers);
        if (!agent) return 1;
        const int count = latency_ms > 0 && workers == 1 ? std::min(n, 300) : n;
        BurstFigures burst = RunBurst(*s, agent->pid(), count, "op-");
        complete = complete && burst.done == count;
        std::printf("    %d ms, %d worker%s  %.1f\n", latency_ms, workers, workers > 1 ? "s" : " ",
                    burst.per_second);
        figures["workers"].push_back(
            {{"latency_ms", latency_ms}, {"workers", workers}, {"per_second", burst.per_second}});
      }
    }
  }

  if (!out_dir.empty()) std::ofstream(out_dir + "/figures.json") << figures.dump(2) << "\n";
  curl_global_cleanup();
  return complete ? 0 : 1;
}
