// A restarted agent (a new process with the same name) adopts the runs of the
// one before it: runs that ended while no agent ran and runs still alive
// finish with their own results, and none runs twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "procedure/run_folder.h"
#include "test/operation/agent_process.h"
#include "test/operation/support.h"
#include "test/support/cluster.h"

namespace jw::optest {
namespace {

using namespace std::chrono_literals;
using procedure::testing::WriteFile;
using procedure::testing::WriteScript;

// Run with one worker and with several.
class AgentRestart : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Workers, AgentRestart, ::testing::Values(1, 4),
                         [](const auto& info) { return std::to_string(info.param); });

TEST_P(AgentRestart, RunsAreAdoptedAndFinishOnce) {
  TempDir dir;
  auto cluster = test::StartAgentCluster();
  ASSERT_TRUE(cluster.has_value()) << cluster.error().Message();
  ASSERT_TRUE(cluster->WriteAgentKubeconfig(dir / "kubeconfig"));
  auto ops = test::Operations(kube::testing::ClientFor(*cluster->server));
  std::string script = WriteScript(dir / "proc", kExecScript);
  ::mkdir((dir / "logs").c_str(), 0755);
  std::vector<std::string> args = {std::string(JW_BINARY_DIR) + "/test/operation/operation_agent",
                                   "--kubeconfig",
                                   dir / "kubeconfig",
                                   "--instance",
                                   kInstance,
                                   "--agentname",
                                   "agent-a",
                                   "--logdir",
                                   dir / "logs",
                                   "--metrics-address",
                                   "127.0.0.1:0",
                                   "--workers",
                                   std::to_string(GetParam()),
                                   "--",
                                   script,
                                   "{{PROCEDURE}}"};
  auto ready = [&](const std::string& output, int nth) {
    return WaitFor(
        [&] {
          std::string text = ReadFileText(output);
          int n = 0;
          for (size_t p = text.find("ready\n"); p != std::string::npos;
               p = text.find("ready\n", p + 1))
            ++n;
          return n >= nth;
        },
        kAgentStartLimit);
  };

  // The end of the agents' log, for failure messages.
  auto log_tail = [&] {
    std::string text = ReadFileText(dir / "agent.log");
    return text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
  };

  auto first = std::make_unique<AgentProcess>(args, dir / "agent.log");
  ASSERT_GT(first->pid(), 0);
  ASSERT_TRUE(ready(dir / "agent.log", 1)) << ReadFileText(dir / "agent.log");

  const std::vector<std::string> ended = {"ended-1", "ended-2", "ended-3"};
  const std::vector<std::string> alive = {"alive-1", "alive-2", "alive-3"};
  // The longest valid name (253 characters) ends while no agent runs: its
  // run files, whose names are shortened, are found again. Its parameters
  // name it "long".
  const std::string long_name = std::string(200, 'l') + "." + std::string(52, 'o');
  v1::Operation long_op = MakeOperation(long_name, "gated");
  long_op.Spec->Arguments = record::RawJSON(R"({"id":"long"})");
  ASSERT_TRUE(test::CreateOperation(ops, long_op));
  for (const auto& name : ended)
    ASSERT_TRUE(test::CreateOperation(ops, MakeOperation(name, "gated")));
  for (const auto& name : alive)
    ASSERT_TRUE(test::CreateOperation(ops, MakeOperation(name, "gated")));
  for (const auto& name : ended) ASSERT_TRUE(WaitForPhase(ops, name, "running")) << name;
  ASSERT_TRUE(WaitForPhase(ops, long_name, "running")) << PhaseOf(ops, long_name);
  for (const auto& name : alive) ASSERT_TRUE(WaitForPhase(ops, name, "running")) << name;

  // The agent dies; some runs end while no agent is there.
  first->Kill();
  for (const auto& name : ended) WriteFile(dir / ("release-" + name), "");
  WriteFile(dir / "release-long", "");
  for (const auto& name : ended) {
    pid_t pid = std::atoi(ReadFileText(dir / ("logs/default_" + name + ".pid")).c_str());
    ASSERT_TRUE(WaitFor([&] { return procedure::testing::ProcessGone(pid); })) << name;
  }
  const std::string long_pid_file =
      dir / ("logs/" + procedure::RunFileBase("default_" + long_name) + ".pid");
  pid_t long_pid = std::atoi(ReadFileText(long_pid_file).c_str());
  ASSERT_GT(long_pid, 0);
  ASSERT_TRUE(WaitFor([&] { return procedure::testing::ProcessGone(long_pid); }));
  // An operation created while the agent is down is picked up as well.
  ASSERT_TRUE(test::CreateOperation(ops, MakeOperation("late", "ok")));

  AgentProcess second(args, dir / "agent.log");
  ASSERT_TRUE(ready(dir / "agent.log", 2)) << ReadFileText(dir / "agent.log");
  for (const auto& name : ended) {
    auto op = WaitForPhase(ops, name, "done", 5s);
    ASSERT_TRUE(op) << name << " is " << PhaseOf(ops, name) << "\n" << log_tail();
    EXPECT_EQ(op->GetReason(), "released");
  }
  ASSERT_TRUE(WaitForPhase(ops, "late", "done", 5s));
  auto long_done = WaitForPhase(ops, long_name, "done", 5s);
  ASSERT_TRUE(long_done) << PhaseOf(ops, long_name) << "\n" << log_tail();
  EXPECT_EQ(long_done->GetReason(), "released");
  EXPECT_EQ(RunsOf(dir, "long"), 1);
  for (const auto& name : alive) EXPECT_EQ(PhaseOf(ops, name), "running") << name;

  // Adopted runs that end now are seen at once, not at the next poll.
  auto start = std::chrono::steady_clock::now();
  for (const auto& name : alive) WriteFile(dir / ("release-" + name), "");
  for (const auto& name : alive) {
    auto op = WaitForPhase(ops, name, "done", 20s);
    ASSERT_TRUE(op) << name << " is " << PhaseOf(ops, name) << "\n" << log_tail();
    EXPECT_EQ(op->GetReason(), "released");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  for (const auto& name : ended) EXPECT_EQ(RunsOf(dir, name), 1) << name;
  for (const auto& name : alive) EXPECT_EQ(RunsOf(dir, name), 1) << name;
  EXPECT_EQ(RunsOf(dir, "late"), 1);
}

}  // namespace
}  // namespace jw::optest
