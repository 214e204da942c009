// The agent under faults: killed with procedures in flight, an API server
// that goes away and comes back, and bursts of refused requests. Every
// operation must end with its own result, and no procedure may run twice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "test/e2e/agent.h"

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

}  // namespace
}  // namespace jw::e2e
