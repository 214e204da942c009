// End-to-end throughput of the agent: the API server emulator, the test
// driver agent in a process of its own and operations whose procedure
// prints a success result at once. A burst of N operations gives operations
// per second, API requests per operation by verb and the agent's CPU time;
// N more, created at a steady RATE per second, give the created-to-done
// latency of one operation (in a burst that is mostly time in the queue).
// Also prints the agent's peak memory.
//
//   operation_bench [N] [RATE]     (default 1000 and 100)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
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

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// CPU seconds (user + system) of the process itself, without its children.
double CpuSeconds(pid_t pid) {
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(stat.substr(paren + 2));
  std::string f;
  std::vector<std::string> v;
  while (fields >> f) v.push_back(f);
  // After the command: state is field 3, utime 14 and stime 15 (1-based).
  double ticks = std::stod(v.at(11)) + std::stod(v.at(12));
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long PeakRssKiB(pid_t pid) {
  std::istringstream status(ReadText("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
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

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  const double rate = argc > 2 ? std::atof(argv[2]) : 100;
  std::string dir = (std::filesystem::temp_directory_path() / "jw-opbench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  std::filesystem::create_directories(dir + "/logs");
  std::string script = dir + "/proc";
  // The procedure reads its parameters and answers with shell built-ins only:
  // an extra program per run (cat) would cost the machine more than the agent.
  std::ofstream(script)
      << "#!/bin/sh\nwhile read -r line; do :; done\n"
         "echo '{\"status\":\"success\",\"reason\":\"ok\",\"values\":{\"ovix\":{\"a\":1}}}'\n";
  ::chmod(script.c_str(), 0755);

  auto server = jw::apiserver::Server::Start({.kubeconfig_path = dir + "/kubeconfig"});
  if (!server) {
    std::fprintf(stderr, "emulator: %s\n", server.error().Message().c_str());
    return 1;
  }
  auto client = jw::kube::testing::ClientFor(**server);
  auto ops = jw::test::Operations(client);

  std::vector<std::string> args = {std::string(JW_BINARY_DIR) + "/test/operation/operation_agent",
                                   "--kubeconfig", dir + "/kubeconfig", "--instance", "db-1",
                                   "--agentname", "agent-a", "--logdir", dir + "/logs",
                                   "--metrics-address", "127.0.0.1:0", "--", script,
                                   "{{PROCEDURE}}"};
  std::vector<char*> argv_agent;
  for (auto& a : args) argv_agent.push_back(a.data());
  argv_agent.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string agent_log = dir + "/agent.log";
  posix_spawn_file_actions_addopen(&actions, 1, agent_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t agent = 0;
  if (posix_spawn(&agent, argv_agent[0], &actions, nullptr, argv_agent.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv_agent[0]);
    return 1;
  }
  posix_spawn_file_actions_destroy(&actions);
  auto ready_deadline = Clock::now() + std::chrono::seconds(20);
  while (ReadText(agent_log).find("ready") == std::string::npos) {
    if (Clock::now() > ready_deadline) {
      std::fprintf(stderr, "agent did not start\n");
      ::kill(agent, SIGKILL);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  double cpu_idle = CpuSeconds(agent);

  // Operation i is named "op-<i>": 0..n-1 the burst, n..2n-1 the paced run.
  const int total = 2 * n;
  std::vector<Clock::time_point> created(total), done(total);
  std::vector<std::atomic<bool>> finished(total);
  std::atomic<int> finished_count{0};
  std::stop_source stop;

  // Watch from now on; a done phase is the end of an operation.
  auto list = ops.List("default");
  std::string rv = list ? (*list)["metadata"].value("resourceVersion", "") : "";
  std::jthread watcher([&] {
    auto stream = ops.Watch("default", {.resource_version = rv}, stop.get_token());
    if (!stream) return;
    while (!stop.stop_requested()) {
      auto event = stream->Next(stop.get_token());
      if (!event || !*event) return;
      const auto& obj = (*event)->object;
      if (obj.value("status", nlohmann::json::object()).value("phase", "") != "done") continue;
      std::string name = obj["metadata"].value("name", "");
      int i = std::atoi(name.c_str() + 3);
      if (i < 0 || i >= total || finished[i].exchange(true)) continue;
      done[i] = Clock::now();
      finished_count++;
    }
  });

  auto create = [&](int i) {
    v1::Operation op =
        jw::test::NewOperation("op-" + std::to_string(i), {{v1::Keys().OperatorLabelKey, "db-1"}});
    op.Spec->Procedure = "default::run";
    op.Spec->Arguments = jw::record::RawJSON(R"({"i":)" + std::to_string(i) + "}");
    created[i] = Clock::now();
    if (!jw::test::CreateOperation(ops, op)) {
      std::fprintf(stderr, "create op-%d failed\n", i);
    }
  };
  auto wait_for = [&](int count) {
    auto deadline = Clock::now() + std::chrono::seconds(120);
    while (finished_count < count && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  auto latencies = [&](int from, int to) {
    std::vector<double> out;
    for (int i = from; i < to; ++i) {
      if (finished[i]) {
        out.push_back(std::chrono::duration<double, std::milli>(done[i] - created[i]).count());
      }
    }
    return out;
  };

  // Burst: all n at once, as fast as four clients can create them. Its
  // latency is mostly the wait in the agent's queue (n / throughput).
  server->get()->ResetCounts();
  const int kWriters = 4;
  auto start = Clock::now();
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = w; i < n; i += kWriters) create(i);
      });
    }
  }
  wait_for(n);
  double cpu = CpuSeconds(agent) - cpu_idle;
  auto counts = server->get()->counts();
  const int burst_done = finished_count.load();
  Clock::time_point last_done = start;
  for (int i = 0; i < n; ++i) {
    if (finished[i]) last_done = std::max(last_done, done[i]);
  }
  std::vector<double> burst = latencies(0, n);

  // Paced: n more at a steady rate below the agent's capacity, so that the
  // latency is the work on one operation and not the queue.
  const auto interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  auto next = Clock::now();
  for (int i = n; i < total; ++i) {
    std::this_thread::sleep_until(next);
    create(i);
    next += interval;
  }
  wait_for(total);
  std::vector<double> paced = latencies(n, total);
  long rss = PeakRssKiB(agent);
  stop.request_stop();
  ::kill(agent, SIGTERM);
  ::waitpid(agent, nullptr, 0);

  double seconds = std::chrono::duration<double>(last_done - start).count();
  std::printf("operation_bench: %d operations, %d done (%u cores)\n", n, burst_done,
              std::thread::hardware_concurrency());
  std::printf("  throughput           %.1f operations/s (%.2f s for a burst of %d)\n",
              static_cast<double>(burst_done) / seconds, seconds, n);
  std::printf("  burst created-to-done p50 %.1f ms  p99 %.1f ms  max %.1f ms\n",
              Percentile(burst, 0.50), Percentile(burst, 0.99), Percentile(burst, 1.0));
  std::printf(
      "  created-to-done      p50 %.1f ms  p95 %.1f ms  p99 %.1f ms  max %.1f ms"
      "  (%zu of %d paced at %.0f/s)\n",
      Percentile(paced, 0.50), Percentile(paced, 0.95), Percentile(paced, 0.99),
      Percentile(paced, 1.0), paced.size(), n, rate);
  std::printf("  API requests per operation by verb (all clients, burst):\n");
  for (const auto& [verb, count] : counts.by_verb) {
    std::printf("    %-16s %.3f\n", verb.c_str(), static_cast<double>(count) / n);
  }
  uint64_t agent_writes = 0;
  for (const auto& [verb, count] : counts.by_verb) {
    if (verb == "update" || verb == "update/status" || verb == "patch") agent_writes += count;
  }
  std::printf("  agent writes         %.3f per operation (claim, waiting, running, final: 4)\n",
              static_cast<double>(agent_writes) / n);
  std::printf("  agent CPU            %.2f s (%.2f ms per operation, burst)\n", cpu,
              cpu * 1000 / n);
  std::printf("  agent peak RSS       %.1f MiB\n", static_cast<double>(rss) / 1024);
  std::filesystem::remove_all(dir);
  return finished_count == total ? 0 : 1;
}
