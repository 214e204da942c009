// The agent under faults: killed with procedures in flight, an API server
// that goes away and comes back, and bursts of refused requests. Every
// operation must end with its own result, and no procedure may run twice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "test/e2e/agent.h"
#include "test/e2e/netns.h"
#include "tools/apiserver/tls.h"

namespace jw::e2e {
namespace {

using namespace std::chrono_literals;

// A procedure that notes each start in runs/<name>, sleeps the time its
// arguments ask for and answers with the operation's name.
constexpr char kCountingProcedure[] = R"sh(params=$(cat)
name=$(printf '%s' "$params" | sed -n 's/.*"name" *: *"\([^"]*\)".*/\1/p')
secs=$(printf '%s' "$params" | sed -n 's/.*"sleep" *: *\([0-9.]*\).*/\1/p')
echo "$$" >>"RUNS/$name"
sleep "${secs:-0}"
printf '{"status":"success","reason":"slept","values":{"ovix":{"name":"%s"}}}\n' "$name"
)sh";

class ChaosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(env_.error(), "");
    std::filesystem::create_directories(env_.dir() / "runs");
    std::string body = kCountingProcedure;
    body.replace(body.find("RUNS"), 4, env_.dir() / "runs");
    script_ = testing::WriteScript(env_.dir() / "procedure.sh", body);
  }

  std::unique_ptr<Process> StartAgent() {
    return env_.Start(env_.Args({"--procedure-command", script_ + ",{{PROCEDURE}}"}));
  }

  void Create(const std::string& name, double sleep_seconds) {
    auto created = env_.CreateOperation(name, "deploy", {{"name", name}, {"sleep", sleep_seconds}});
    ASSERT_EQ(created.code, 201) << created.body;
  }

  // Every operation ends done with its own name in the values, and its
  // procedure ran exactly once.
  void ExpectEachDoneOnce(int count, const std::string& prefix, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (int i = 0; i < count; ++i) {
      std::string name = prefix + std::to_string(i);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto op = env_.WaitTerminal(name, std::max(left, std::chrono::milliseconds(1)));
      ASSERT_TRUE(op) << name << " did not end in time: "
                      << (env_.GetOperation(name) ? env_.GetOperation(name)->dump() : "gone");
      EXPECT_EQ((*op)["status"].value("phase", ""), "done") << op->dump();
      EXPECT_EQ((*op)["status"]["values"].value("name", ""), name) << op->dump();
      std::string runs = testing::ReadFileText(env_.dir() / ("runs/" + name));
      EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 1) << name << " ran as: " << runs;
    }
  }

  size_t Started() const {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(env_.dir() / "runs")) ++n;
    return n;
  }

  AgentEnv env_;
  std::string script_;
};

// One in three procedures ends while no agent runs, the others after the next
// one started; the new agent finds every run from its files.
TEST_F(ChaosTest, KillNineWithAHundredRunning) {
  constexpr int kCount = 100;
  auto first = StartAgent();
  ASSERT_TRUE(WaitStarted(*first)) << first->Err();
  for (int i = 0; i < kCount; ++i) Create("k" + std::to_string(i), i % 3 == 0 ? 2 : 12);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (Started() < kCount && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(Started(), size_t(kCount)) << first->Err();
  first->Signal(SIGKILL);
  first->Wait(10s);
  std::this_thread::sleep_for(4s);

  auto second = StartAgent();
  ASSERT_TRUE(WaitStarted(*second)) << second->Err();
  ExpectEachDoneOnce(kCount, "k", 90s);
}

// The API server stops for 20 s while operations are created and their
// procedures end, and comes back on the same port with its data.
TEST_F(ChaosTest, ApiServerAwayTwentySeconds) {
  auto agent = StartAgent();
  ASSERT_TRUE(WaitStarted(*agent)) << agent->Err();
  for (int i = 0; i < 20; ++i) Create("o" + std::to_string(i), i % 2 == 0 ? 1 : 8);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (Started() < 20 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(Started(), 20u);

  apiserver::Options again = env_.server().RestartOptions();
  env_.server().Stop();
  std::this_thread::sleep_for(20s);
  auto restarted = apiserver::Server::Start(again);
  ASSERT_TRUE(restarted) << restarted.error().Message();
  for (int i = 20; i < 30; ++i) Create("o" + std::to_string(i), 1);
  // Back: the 10 s poll and the watch's return bring every operation to its end.
  ExpectEachDoneOnce(30, "o", 40s);
  (*restarted)->Stop();
}

// Bursts of 429 (Retry-After 1 s) and 500 on every verb.
TEST_F(ChaosTest, BurstsOfTooManyRequestsAndServerErrors) {
  auto agent = StartAgent();
  ASSERT_TRUE(WaitStarted(*agent)) << agent->Err();
  for (int i = 0; i < 30; ++i) Create("b" + std::to_string(i), 0.2);
  for (int round = 0; round < 5; ++round) {
    env_.server().faults().FailNext({.count = 10, .code = 429, .retry_after_seconds = 1});
    std::this_thread::sleep_for(1500ms);
    env_.server().faults().FailNext({.count = 10, .code = 500});
    std::this_thread::sleep_for(1500ms);
  }
  ExpectEachDoneOnce(30, "b", 60s);
  EXPECT_GE(env_.server().counts().injected, 50u) << "the bursts met requests";
}

// Two agents of one instance, each in a network namespace of its own (so each
// binds its own :8080 and :8081), race for 500 operations: the claim lets
// exactly one of them run each procedure.
TEST(TwoAgentsTest, RaceForFiveHundredOperations) {
  if (::geteuid() != 0) GTEST_SKIP() << "making network namespaces needs root";
  NetworkNamespace a("a", "10.213.1"), b("b", "10.213.2");
  if (!a.error().empty() || !b.error().empty()) {
    GTEST_SKIP() << "this machine cannot make network namespaces: " << a.error() << b.error();
  }
  // The emulator listens on the test's side of a's link; b reaches it through
  // its own link, as the test's namespace accepts any of its addresses there.
  AgentEnv env(kAgentBinary, {.address = "10.213.1.1"});
  ASSERT_EQ(env.error(), "");
  std::filesystem::create_directories(env.dir() / "runs");
  std::string body = kCountingProcedure;
  body.replace(body.find("RUNS"), 4, env.dir() / "runs");
  std::string script = testing::WriteScript(env.dir() / "procedure.sh", body);

  std::vector<std::unique_ptr<Process>> agents;
  for (const auto* ns : {&a, &b}) {
    // Each agent keeps its run files in a folder of its own and has a name of
    // its own, as two pods of one instance do.
    std::string index = std::to_string(agents.size());
    agents.push_back(
        ns->Start(kAgentBinary,
                  env.Args({"--procedure-command", script + ",{{PROCEDURE}}", "--procedure-logdir",
                            env.dir() / ("output-" + index), "--agentname", "agent-" + index}),
                  env.Env(), env.dir().path()));
  }
  for (auto& agent : agents) ASSERT_TRUE(WaitStarted(*agent)) << agent->Err();

  constexpr int kCount = 500;
  for (int i = 0; i < kCount; ++i) {
    std::string name = "r" + std::to_string(i);
    auto created = env.CreateOperation(name, "deploy", {{"name", name}, {"sleep", 0}});
    ASSERT_EQ(created.code, 201) << created.body;
  }
  auto deadline = std::chrono::steady_clock::now() + 180s;
  for (int i = 0; i < kCount; ++i) {
    std::string name = "r" + std::to_string(i);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto op = env.WaitTerminal(name, std::max(left, std::chrono::milliseconds(1)));
    ASSERT_TRUE(op) << name << " did not end in time";
    EXPECT_EQ((*op)["status"].value("phase", ""), "done") << op->dump();
    EXPECT_EQ((*op)["status"]["values"].value("name", ""), name) << op->dump();
    std::string runs = testing::ReadFileText(env.dir() / ("runs/" + name));
    EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 1) << name << " ran as: " << runs;
  }
  // Both took part: the race was real.
  for (const auto& dir : {"output-0", "output-1"}) {
    size_t runs = 0;
    if (std::filesystem::exists(env.dir() / dir)) {
      for ([[maybe_unused]] auto& e :
           std::filesystem::recursive_directory_iterator(env.dir() / dir))
        ++runs;
    }
    EXPECT_GT(runs, 0u) << dir << " holds no run files";
  }
}

}  // namespace
}  // namespace jw::e2e
