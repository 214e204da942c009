// Runs of an agent in a process of its own, looked at from outside: how much
// memory untrusted output costs it, what it does with a PID that a restart
// handed to a stranger, and who reaps the orphans of its procedures when it
// is PID 1.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "test/operation/agent_process.h"
#include "test/operation/support.h"
#include "test/support/cluster.h"

namespace jw::optest {
namespace {

using namespace std::chrono_literals;
using procedure::testing::WriteFile;
using procedure::testing::WriteScript;

// The peak resident set of process `pid` in bytes (VmHWM), or 0.
size_t PeakRss(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// Children of `parent` that are zombies.
std::vector<pid_t> ZombieChildren(pid_t parent) {
  std::vector<pid_t> zombies;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFileText(it->path() / "stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) != 2) continue;
    if (state == 'Z' && ppid == parent) zombies.push_back(std::stoi(name));
  }
  return zombies;
}

class RunsOfAnAgentProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cluster = test::StartAgentCluster();
    ASSERT_TRUE(cluster.has_value()) << cluster.error().Message();
    ASSERT_TRUE(cluster->WriteAgentKubeconfig(dir_ / "kubeconfig"));
    server_ = std::move(cluster->server);
    ops_.emplace(test::Operations(kube::testing::ClientFor(*server_)));
    script_ = WriteScript(dir_ / "proc", kExecScript);
    ::mkdir((dir_ / "logs").c_str(), 0755);
  }
  void TearDown() override {
    WriteFile(dir_ / "release", "");
    agent_.reset();
  }

  std::vector<std::string> AgentArgs(std::vector<std::string> prefix = {}) {
    std::vector<std::string> args = std::move(prefix);
    for (std::string arg :
         {std::string(JW_BINARY_DIR) + "/test/operation/operation_agent",
          std::string("--kubeconfig"), std::string(dir_ / "kubeconfig"), std::string("--instance"),
          kInstance, std::string("--agentname"), std::string("agent-a"), std::string("--logdir"),
          std::string(dir_ / "logs"), std::string("--metrics-address"), std::string("127.0.0.1:0"),
          std::string("--"), script_, std::string("{{PROCEDURE}}")}) {
      args.push_back(std::move(arg));
    }
    return args;
  }
  // Starts an agent and waits until it is ready (its `nth` start in this test).
  void StartAgent(std::vector<std::string> args, int nth = 1) {
    agent_ = std::make_unique<AgentProcess>(std::move(args), dir_ / "agent.log");
    ASSERT_GT(agent_->pid(), 0);
    ASSERT_TRUE(WaitFor(
        [&] {
          std::string text = ReadFileText(dir_ / "agent.log");
          int n = 0;
          for (size_t p = text.find("ready\n"); p != std::string::npos;
               p = text.find("ready\n", p + 1))
            ++n;
          return n >= nth;
        },
        kAgentStartLimit))
        << LogTail();
  }
  std::string LogTail() const {
    std::string text = ReadFileText(dir_ / "agent.log");
    return text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
  }
  void Create(std::string_view name, std::string_view procedure) {
    auto created = test::CreateOperation(*ops_, MakeOperation(name, procedure));
    ASSERT_TRUE(created.has_value()) << created.error().Message();
  }
  std::string PidFile(std::string_view name) const {
    return dir_ / ("logs/default_" + std::string(name) + ".pid");
  }
  void ExpectPhase(std::string_view name, std::string_view phase, std::string_view reason,
                   std::chrono::milliseconds timeout = 60s) {
    auto op = WaitForPhase(*ops_, name, phase, timeout);
    ASSERT_TRUE(op.has_value()) << name << " is " << PhaseOf(*ops_, name) << "\n" << LogTail();
    EXPECT_EQ(op->GetReason(), reason) << name;
  }

  TempDir dir_;
  std::unique_ptr<apiserver::Server> server_;
  std::optional<kube::rest::ResourceClient> ops_;
  std::string script_;
  std::unique_ptr<AgentProcess> agent_;
};

// Output is untrusted: deep nesting, hundreds of megabytes on standard
// output or standard error end the operation, never the agent, and cost it
// no more than a bounded amount of memory.
TEST_F(RunsOfAnAgentProcess, UntrustedOutputLeavesTheAgentAliveAndSmall) {
  struct Case {
    std::string procedure, phase, reason;
  };
  const std::vector<Case> cases = {
      {"nested", "error", "NotParsable"},
      {"huge", "error", "procedure output too large: 200000021 bytes (limit 1048576 bytes)"},
      {"noisy", "done", "quiet stdout"},
  };
  StartAgent(AgentArgs());
  // Growth over the agent's own peak after start-up: under the sanitizers,
  // whose tables make that start hundreds of megabytes, it still tells
  // bounded reading from output held whole.
  const size_t started = PeakRss(agent_->pid());
  for (const auto& c : cases) Create(c.procedure, c.procedure);
  for (const auto& c : cases) ExpectPhase(c.procedure, c.phase, c.reason);
  ASSERT_FALSE(procedure::testing::ProcessGone(agent_->pid()));
  const size_t peak = PeakRss(agent_->pid());
  EXPECT_LT(peak - started, size_t{48} << 20);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peak, size_t{64} << 20);
#endif
  for (const auto& c : cases) {
    std::filesystem::remove(dir_ / ("logs/default_" + c.procedure + ".stdout"));
    std::filesystem::remove(dir_ / ("logs/default_" + c.procedure + ".stderr"));
  }
}

// After the agent and its runs died, a restarted container hands the runs'
// PIDs to strangers. The new agent neither reports them running nor kills
// them on cancel, and both operations reach a terminal phase.
TEST_F(RunsOfAnAgentProcess, ARecycledPidIsNeitherReportedRunningNorKilled) {
  StartAgent(AgentArgs());
  Create("stale", "gated");
  Create("cancelled", "gated");
  std::map<std::string, pid_t> runs;
  for (std::string name : {"stale", "cancelled"}) {
    ASSERT_TRUE(WaitForPhase(*ops_, name, "running")) << name << "\n" << LogTail();
    runs[name] = std::atoi(ReadFileText(PidFile(name)).c_str());
  }
  agent_->Kill();
  for (const auto& [name, pid] : runs) {
    ::kill(-pid, SIGKILL);
    // Named capture: clang 14 (the naming check) cannot capture a structured binding.
    ASSERT_TRUE(WaitFor([pid = pid] { return procedure::testing::ProcessGone(pid); })) << name;
  }

  // Strangers in process groups of their own, as a new run would be.
  std::map<std::string, pid_t> strangers;
  for (const auto& [name, pid] : runs) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const char* argv[] = {"/bin/sleep", "60", nullptr};
    pid_t stranger = 0;
    ASSERT_EQ(posix_spawn(&stranger, argv[0], nullptr, &attr, const_cast<char**>(argv), environ),
              0);
    posix_spawnattr_destroy(&attr);
    strangers[name] = stranger;
    WriteFile(PidFile(name), std::to_string(stranger));
  }
  struct Cleanup {
    std::map<std::string, pid_t>& pids;
    ~Cleanup() {
      for (const auto& [name, pid] : pids) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } cleanup{strangers};

  auto op = GetOperation(*ops_, "cancelled");
  ASSERT_TRUE(op.has_value());
  op->Spec->Cancel = true;
  ASSERT_TRUE(ops_->Update(op->ToJson()));

  StartAgent(AgentArgs(), 2);
  ExpectPhase("stale", "error", "NoOutput", 20s);
  ExpectPhase("cancelled", "cancelled", "", 20s);
  for (const auto& [name, pid] : strangers) {
    EXPECT_FALSE(procedure::testing::ProcessGone(pid)) << name;
  }
  EXPECT_EQ(ReadFileText(dir_ / "agent.log").find("killing running procedure"), std::string::npos);
}

// The sample Deployment runs the agent as PID 1: children that procedures
// leave behind become its children when their parents end. They are reaped,
// and the runs themselves still end through their watchers with their results.
TEST_F(RunsOfAnAgentProcess, OrphansAreReapedWhenTheAgentIsPidOne) {
  const std::vector<std::string> unshare = {
      "/usr/bin/unshare", "--user",       "--map-root-user", "--pid",
      "--fork",           "--mount-proc", "--kill-child"};
  std::string probe;
  for (const auto& arg : unshare) probe += arg + " ";
  if (std::system((probe + "/bin/true >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "this machine cannot create a PID namespace (" << probe << "/bin/true failed)";
  }
  StartAgent(AgentArgs(unshare));
  // The agent is the child of unshare, and PID 1 inside the namespace.
  pid_t agent = 0;
  ASSERT_TRUE(WaitFor([&] {
    std::string children = ReadFileText("/proc/" + std::to_string(agent_->pid()) + "/task/" +
                                        std::to_string(agent_->pid()) + "/children");
    agent = std::atoi(children.c_str());
    return agent > 0;
  }));
  const std::vector<std::string> names = {"orphans-1", "orphans-2", "orphans-3"};
  for (const auto& name : names) Create(name, "orphans");
  for (const auto& name : names) ExpectPhase(name, "done", "left children", 20s);
  // The orphans (two per run) end after 0.5 s at most; the agent reaps them.
  EXPECT_TRUE(WaitFor([&] { return ZombieChildren(agent).empty(); }, 5s))
      << ZombieChildren(agent).size() << " zombies\n"
      << LogTail();
  std::string log = ReadFileText(dir_ / "agent.log");
  size_t finished = 0;
  for (size_t p = log.find("procedure finished"); p != std::string::npos;
       p = log.find("procedure finished", p + 1)) {
    ++finished;
  }
  EXPECT_EQ(finished, names.size());
}

}  // namespace
}  // namespace jw::optest
