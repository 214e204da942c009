// The operation reconciler against the API server emulator with real
// procedure processes: one agent (or two) in this process, operations created
// through the REST API, results read back from the cluster.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "procedure/procedure.h"
#include "procedure/process.h"
#include "test/operation/agent.h"
#include "test/operation/support.h"
#include "test/support/cluster.h"

namespace jw::optest {
namespace {

using namespace std::chrono_literals;
using procedure::testing::Recorder;
using procedure::testing::WriteScript;

class OperationE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cluster = test::StartAgentCluster();
    ASSERT_TRUE(cluster.has_value()) << cluster.error().Message();
    cluster_ = std::move(*cluster);
    server_ = cluster_.server.get();
    ops_.emplace(test::Operations(kube::testing::ClientFor(*server_)));
    script_ = WriteScript(dir_ / "proc", kExecScript);
    bolt_ = WriteScript(dir_ / "fake-bolt", kBoltScript);
    ::mkdir((dir_ / "logs").c_str(), 0755);
    supervisor_ = procedure::Supervisor::Create().value();
  }
  void TearDown() override {
    // Let gated procedures end so that no test leaves processes behind.
    procedure::testing::WriteFile(dir_ / "release", "");
    agents_.clear();
  }

  AgentOptions ExecAgent(std::string name = "agent-a") {
    AgentOptions o;
    o.name = std::move(name);
    o.command = {script_, "{{PROCEDURE}}"};
    o.log_dir = dir_ / "logs";
    o.workers = workers_;
    o.supervisor = supervisor_.get();
    return o;
  }
  AgentOptions BoltAgent() {
    AgentOptions o = ExecAgent();
    o.command = {bolt_, "plan", "run", "{{PROCEDURE}}", "--format", "json", "--params", "-"};
    return o;
  }
  Agent& StartAgent(AgentOptions options) {
    auto agent = Agent::Start(cluster_.AgentConfig(), std::move(options), log_.Logger());
    EXPECT_TRUE(agent.has_value()) << (agent ? "" : agent.error().Message());
    agents_.push_back(std::move(*agent));
    return *agents_.back();
  }
  void Create(const v1::Operation& op) {
    auto created = test::CreateOperation(*ops_, op);
    ASSERT_TRUE(created.has_value()) << created.error().Message();
  }
  // Applies `change` to the stored operation, retrying on conflicts.
  template <typename Change>
  void Modify(std::string_view name, Change change) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto op = GetOperation(*ops_, name);
      ASSERT_TRUE(op.has_value());
      change(*op);
      auto updated = ops_->Update(op->ToJson());
      if (updated) return;
      ASSERT_TRUE(kube::IsConflict(updated.error())) << updated.error().Message();
    }
    FAIL() << "operation kept changing";
  }
  std::string PidFile(std::string_view name) const {
    return dir_ / ("logs/default_" + std::string(name) + ".pid");
  }
  pid_t RecordedPid(const std::string& path) const {
    return static_cast<pid_t>(std::atoi(ReadFileText(path).c_str()));
  }

  TempDir dir_;
  Recorder log_;
  test::AgentCluster cluster_;  // agents get its service account's token
  apiserver::Server* server_ = nullptr;
  std::optional<kube::rest::ResourceClient> ops_;
  std::string script_;
  std::string bolt_;
  // The test process's one supervisor, as in the agent's process: runs
  // started by an agent that stopped are still reaped.
  std::unique_ptr<procedure::Supervisor> supervisor_;
  std::vector<std::unique_ptr<Agent>> agents_;
  int workers_ = 1;
};

// What must hold however many workers an agent has: each procedure runs once,
// a cancellation kills its run, and an agent started again finds its runs.
class OperationE2EWorkers : public OperationE2E, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    workers_ = GetParam();
    OperationE2E::SetUp();
  }
};

INSTANTIATE_TEST_SUITE_P(Workers, OperationE2EWorkers, ::testing::Values(1, 4),
                         [](const auto& info) { return std::to_string(info.param); });

TEST_F(OperationE2E, ShortProcedureIsClaimedRunAndFinishedByTheProcessEvent) {
  StartAgent(ExecAgent());
  auto start = std::chrono::steady_clock::now();
  Create(MakeOperation("quick", "ok"));
  auto done = WaitForPhase(*ops_, "quick", "done", 20s);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(done.has_value()) << PhaseOf(*ops_, "quick");
  // Well below the 10 s liveness poll: the end of the process drove it.
  EXPECT_LT(elapsed, 5s);
  EXPECT_EQ(done->GetReason(), "all good");
  EXPECT_EQ(nlohmann::json::parse(done->GetValues().Bytes()),
            (nlohmann::json{{"answer", 42}, {"params", {{"id", "quick"}}}}));
  EXPECT_EQ(done->GetLabels().at(AgentKey()), "agent-a");
  EXPECT_EQ(RunsOf(dir_, "quick"), 1);
  EXPECT_GE(log_.Count("process finished, triggering reconciliation"), 1u);
  EXPECT_GE(log_.Count("successfully enqueued reconciliation for process completion"), 1u);
  EXPECT_EQ(log_.Count("failed to set operation agent label which was not a conflict"), 0u);
}

// A fresh agent's log folder may not exist yet: there is nothing to sweep,
// and the first run makes it.
TEST_F(OperationE2E, AMissingLogFolderIsMadeByTheFirstRun) {
  std::filesystem::remove_all(dir_ / "logs");
  StartAgent(ExecAgent());
  Create(MakeOperation("first", "ok"));
  ASSERT_TRUE(WaitForPhase(*ops_, "first", "done").has_value()) << PhaseOf(*ops_, "first");
  EXPECT_EQ(RunsOf(dir_, "first"), 1);
  EXPECT_TRUE(std::filesystem::exists(PidFile("first")));
  EXPECT_EQ(log_.Count("unable to sweep the procedure log folder"), 0u);
}

// An operation of a table of outcomes: its procedure and the status it ends with.
struct OutcomeCase {
  std::string name, procedure, phase, reason;
  std::optional<nlohmann::json> values;
};

// Waits for the case's phase, then checks its reason and values.
void ExpectFinalStatus(kube::rest::ResourceClient& ops, const OutcomeCase& c) {
  auto op = WaitForPhase(ops, c.name, c.phase);
  ASSERT_TRUE(op.has_value()) << c.name << " is " << PhaseOf(ops, c.name);
  EXPECT_EQ(op->GetReason(), c.reason) << c.name;
  if (c.values) {
    // As text: equal JSON numbers of different types (3 and 3.0) must differ here.
    EXPECT_EQ(nlohmann::json::parse(op->GetValues().Bytes()).dump(), c.values->dump()) << c.name;
  } else {
    EXPECT_TRUE(op->GetValues().IsEmpty()) << c.name;
  }
}

TEST_F(OperationE2E, ExecOutputsAndNamesBecomeTheFinalStatus) {
  const std::vector<OutcomeCase> cases = {
      {"ok", "ok", "done", "all good", nlohmann::json{{"answer", 42}, {"params", {{"id", "ok"}}}}},
      {"novalues", "default::novalues", "done", "fine", std::nullopt},
      // Numbers come back as they were written: integers exact, doubles as doubles.
      {"numbers", "numbers", "done", "counted",
       nlohmann::json::parse(R"({"n":3,"neg":-7,"big":9007199254740993,"max":18446744073709551615,
           "f":0.25,"whole":2.0,"huge":1.5e300,"nested":{"list":[1,2.5,{"deep":-9223372036854775808}]}})")},
      {"fail", "fail", "error", "broken", nlohmann::json{{"code", 7}}},
      {"garbage", "garbage", "error", "NotParsable", std::nullopt},
      {"silent", "silent", "error", "NoOutput", std::nullopt},
      {"nostatus", "nostatus", "error", "NoStatus", std::nullopt},
      {"exitcode", "exitcode", "done", "despite exit", std::nullopt},
      // Exactly one JSON value, and numbers that are not used never count.
      {"nul", "nul", "error", "NotParsable", std::nullopt},
      {"bignumber", "bignumber", "done", "ignored", nlohmann::json{{"a", 1}}},
      {"colon", "a:b", "error",
       "invalid procedure name format: default::a:b (expected module::plan)", std::nullopt},
      {"twoseps", "a::b::c", "error",
       "invalid procedure name format: a::b::c (expected module::plan)", std::nullopt},
      {"noname", "", "error", "invalid procedure name format: default:: (expected module::plan)",
       std::nullopt},
      // Parts that would reach the command line as options.
      {"dashmodule", "-x::y", "error",
       "invalid procedure name format: -x::y (expected module::plan)", std::nullopt},
      {"dashplan", "--help", "error",
       "invalid procedure name format: default::--help (expected module::plan)", std::nullopt},
  };
  // A definition from before the procedure was required, as a cluster may still have:
  // operations without one get in, and the agent must end them with an error.
  auto relaxed = kube::testing::ClientFor(*server_)->Do(
      {.method = "PATCH",
       .path = "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/"
               "operations.service.ovix.io",
       .body = R"([{"op": "remove", "path": "/spec/versions/0/schema/openAPIV3Schema/required"},
                   {"op": "remove", "path":
                    "/spec/versions/0/schema/openAPIV3Schema/properties/spec/required"}])",
       .content_type = "application/json-patch+json"});
  ASSERT_TRUE(relaxed.has_value()) << relaxed.error().Message();
  StartAgent(ExecAgent());
  for (const auto& c : cases) Create(MakeOperation(c.name, c.procedure));
  // An operation without a spec reads as one without a procedure.
  v1::Operation bare = MakeOperation("nospec", "");
  bare.Spec.reset();
  Create(bare);

  for (const auto& c : cases) ExpectFinalStatus(*ops_, c);
  auto nospec = WaitForPhase(*ops_, "nospec", "error");
  ASSERT_TRUE(nospec.has_value());
  EXPECT_EQ(nospec->GetReason(),
            "invalid procedure name format: default:: (expected module::plan)");
  EXPECT_EQ(RunsOf(dir_, "colon"), 0);
  EXPECT_EQ(RunsOf(dir_, "dashmodule"), 0);
}

TEST_F(OperationE2E, BoltOutputsBecomeTheFinalStatus) {
  const std::vector<OutcomeCase> cases = {
      {"ok", "ok", "done", "OK_2", nlohmann::json{{"a", 1}, {"b", 2}, {"shared", "second"}}},
      {"empty", "empty", "done", "OK_1", nlohmann::json::object()},
      {"partial", "partial", "error", "failure_t2", std::nullopt},
      {"none", "none", "error", "NoOutput", std::nullopt},
      {"fail", "fail", "error", "bolt/plan-failure", nlohmann::json{{"where", "t1"}}},
      {"garbage", "garbage", "error", "NotParsable", std::nullopt},
      {"notready", "notready", "done", "OK_1", nlohmann::json{{"done", true}}},
  };
  StartAgent(BoltAgent());
  for (const auto& c : cases) Create(MakeOperation(c.name, c.procedure));
  for (const auto& c : cases) ExpectFinalStatus(*ops_, c);
  EXPECT_EQ(RunsOf(dir_, "notready"), 2);
}

TEST_F(OperationE2E, NotReadyRunsAgainAfterTheRequestedDelay) {
  StartAgent(ExecAgent());
  const std::vector<std::string> kinds = {"text", "number", "garbage", "none"};
  for (const auto& k : kinds) Create(MakeOperation("nr-" + k, "notready-" + k));

  // The text delay (300 ms) brings the second run long before the default.
  auto text = WaitForPhase(*ops_, "nr-text", "done", 5s);
  ASSERT_TRUE(text.has_value()) << PhaseOf(*ops_, "nr-text");
  EXPECT_EQ(PhaseOf(*ops_, "nr-number"), "notready");
  EXPECT_EQ(PhaseOf(*ops_, "nr-none"), "notready");
  EXPECT_EQ(GetOperation(*ops_, "nr-none")->GetReason(), "not yet");

  for (const auto& k : kinds) {
    auto op = WaitForPhase(*ops_, "nr-" + k, "done", 20s);
    ASSERT_TRUE(op.has_value()) << k << " is " << PhaseOf(*ops_, "nr-" + k);
    EXPECT_EQ(op->GetReason(), "ready now");
    EXPECT_EQ(nlohmann::json::parse(op->GetValues().Bytes()), (nlohmann::json{{"run", 2}}));
    EXPECT_EQ(RunsOf(dir_, "nr-" + k), 2) << k;
  }
  EXPECT_EQ(log_.Count("retry_after in procedure details is not a duration string, using default"),
            1u);
  EXPECT_EQ(log_.Count("invalid retry_after in procedure details, using default"), 1u);
}

// A delay counts from the end of the run: the 10 s poll of the running phase,
// still due in the queue, does not run the procedure again before 15 s.
TEST_F(OperationE2E, ALongRetryDelayIsHonoured) {
  StartAgent(ExecAgent());
  Create(MakeOperation("later", "notready-long"));
  auto op = WaitForPhase(*ops_, "later", "done", 30s);
  ASSERT_TRUE(op.has_value()) << PhaseOf(*ops_, "later");
  EXPECT_EQ(op->GetReason(), "ready now");
  std::istringstream starts(ReadFileText(dir_ / "starts-later"));
  double first = 0, second = 0;
  ASSERT_TRUE(starts >> first >> second);
  EXPECT_GE(second - first, 15.0);
  EXPECT_EQ(RunsOf(dir_, "later"), 2);
}

// A claim write that fails with anything but a conflict is retried with
// back-off, not left for the next event.
TEST_F(OperationE2E, AFailedClaimIsRetried) {
  StartAgent(ExecAgent());
  // Only the operation's writes: the lease's renewals are updates too.
  server_->faults().FailNext(
      {.count = 3, .code = 500, .verbs = {"update"}, .path = "/operations/"});
  Create(MakeOperation("claimed", "ok"));
  auto op = WaitForPhase(*ops_, "claimed", "done");
  ASSERT_TRUE(op.has_value()) << PhaseOf(*ops_, "claimed");
  EXPECT_EQ(op->GetLabels().at(AgentKey()), "agent-a");
  EXPECT_GE(log_.Count("failed to set operation agent label which was not a conflict"), 1u);
  EXPECT_EQ(server_->counts().injected, 3u);
}

// A re-created operation of the same name never inherits the earlier one's
// run: a finished run is cleared away, a live one is waited for and left
// alone, and then the new operation's own procedure runs.
TEST_F(OperationE2E, AReCreatedOperationRunsItsOwnProcedure) {
  StartAgent(ExecAgent());
  auto recreate = [&](std::string_view name, std::string_view procedure) {
    ASSERT_TRUE(ops_->Delete("default", name));
    ASSERT_TRUE(WaitFor([&] { return !GetOperation(*ops_, name); }));
    Create(MakeOperation(name, procedure));
  };

  Create(MakeOperation("again", "ok"));
  ASSERT_TRUE(WaitForPhase(*ops_, "again", "done").has_value()) << PhaseOf(*ops_, "again");
  recreate("again", "fail");
  auto failed = WaitForPhase(*ops_, "again", "error");
  ASSERT_TRUE(failed.has_value()) << PhaseOf(*ops_, "again");
  EXPECT_EQ(failed->GetReason(), "broken");
  EXPECT_EQ(nlohmann::json::parse(failed->GetValues().Bytes()), (nlohmann::json{{"code", 7}}));
  EXPECT_EQ(RunsOf(dir_, "again"), 2);

  Create(MakeOperation("busy", "gated"));
  ASSERT_TRUE(WaitForPhase(*ops_, "busy", "running").has_value()) << PhaseOf(*ops_, "busy");
  pid_t earlier = RecordedPid(PidFile("busy"));
  ASSERT_TRUE(WaitFor([&] { return RunsOf(dir_, "busy") == 1; }));
  recreate("busy", "ok");
  ASSERT_TRUE(WaitFor([&] {
    return log_.Count("waiting for the run of an earlier operation of the same name to end") > 0;
  }));
  EXPECT_EQ(PhaseOf(*ops_, "busy"), "waiting");
  EXPECT_TRUE(ProcessAlive(earlier));
  EXPECT_EQ(RunsOf(dir_, "busy"), 1);

  procedure::testing::WriteFile(dir_ / "release-busy", "");
  auto done = WaitForPhase(*ops_, "busy", "done");
  ASSERT_TRUE(done.has_value()) << PhaseOf(*ops_, "busy");
  EXPECT_EQ(done->GetReason(), "all good");
  EXPECT_EQ(RunsOf(dir_, "busy"), 2);
  EXPECT_EQ(log_.Count("killing running procedure"), 0u);
}

// Run files planted before the operation existed (a pid file of a process
// that has ended, a result, an identity without the operation's UID) are no
// run of it: its own procedure runs, and the planted result is never read.
TEST_F(OperationE2E, PlantedRunFilesAreNeverTakenForARun) {
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  const std::string base = dir_ / "logs/default_planted";
  procedure::testing::WriteFile(base + ".pid", std::to_string(ended));
  procedure::testing::WriteFile(base + ".stdout",
                                R"({"status":"success","reason":"forged result"})");
  procedure::testing::WriteFile(
      base + ".identity",
      "uid=guessed\nbootid=" + procedure::BootID().value_or("x") + "\nstarttime=1\n");
  // Created before the agent starts, so that its sweep of runs of deleted
  // operations leaves the files for the reconciliation to judge.
  Create(MakeOperation("planted", "ok"));
  StartAgent(ExecAgent());
  auto done = WaitForPhase(*ops_, "planted", "done");
  ASSERT_TRUE(done.has_value()) << PhaseOf(*ops_, "planted");
  EXPECT_EQ(done->GetReason(), "all good");
  EXPECT_EQ(RunsOf(dir_, "planted"), 1);
}

// With a bound on live runs, 50 operations created at once never have more
// runs alive than the bound, and every one of them ends "done".
TEST_P(OperationE2EWorkers, LiveRunsNeverExceedTheBound) {
  AgentOptions options = ExecAgent();
  options.max_running = 3;
  StartAgent(options);
  constexpr int kOperations = 50;
  for (int i = 0; i < kOperations; ++i) Create(MakeOperation(fmt::format("slot-{}", i), "slot"));
  for (int i = 0; i < kOperations; ++i) {
    const std::string name = fmt::format("slot-{}", i);
    ASSERT_TRUE(WaitForPhase(*ops_, name, "done", 60s).has_value())
        << name << ": " << PhaseOf(*ops_, name);
  }
  std::istringstream counts(ReadFileText(dir_ / "live-counts"));
  int runs = 0, most = 0;
  for (int live; counts >> live; ++runs) most = std::max(most, live);
  EXPECT_EQ(runs, kOperations);
  EXPECT_LE(most, 3);
  // Logged once for each operation that waited.
  std::map<std::string, int> waited;
  for (const auto& entry : log_.Entries()) {
    if (entry.message == "waiting for a free run slot") ++waited[entry.Attr("operation")];
  }
  EXPECT_GE(waited.size(), 1u);
  for (const auto& [operation, times] : waited) EXPECT_EQ(times, 1) << operation;
}

// The log folder holds the runs of existing operations only: runs of
// operations deleted while no agent ran go at start-up, others on their
// delete event, each once its process has ended.
TEST_F(OperationE2E, RunFilesOfDeletedOperationsAreRemoved) {
  auto run_files = [&](std::string_view name) {
    int count = 0;
    for (const char* ext : {".pid", ".stdout", ".stderr", ".cmd", ".identity"}) {
      count += std::filesystem::exists(dir_ / ("logs/default_" + std::string(name) + ext));
    }
    return count;
  };
  auto record = [&](std::string_view name, pid_t pid) {
    for (const char* ext : {".stdout", ".stderr"}) {
      procedure::testing::WriteFile(dir_ / ("logs/default_" + std::string(name) + ext), "");
    }
    procedure::testing::WriteFile(dir_ / ("logs/default_" + std::string(name) + ".cmd"),
                                  "# Command representation for debugging\necho '{}' | proc\n");
    procedure::testing::WriteFile(PidFile(name), std::to_string(pid));
    auto start = procedure::ProcessStartTime(pid);
    procedure::RunIdentity identity{.UID = "uid-of-" + std::string(name),
                                    .StartTime = start ? *start : 1,
                                    .BootID = procedure::BootID().value_or("boot"),
                                    .Source = "default_" + std::string(name)};
    procedure::testing::WriteFile(dir_ / ("logs/default_" + std::string(name) + ".identity"),
                                  identity.Text());
  };
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  pid_t alive = ::fork();
  if (alive == 0) {
    ::pause();
    ::_exit(0);
  }
  record("ghost", ended);
  record("ghost-alive", alive);
  record("ghost-unstarted", 0);
  std::filesystem::remove(PidFile("ghost-unstarted"));
  // Files that no run wrote are never taken for one.
  procedure::testing::WriteFile(dir_ / "logs/default_notes.stdout", "mine");

  StartAgent(ExecAgent());
  Create(MakeOperation("kept", "ok"));
  ASSERT_TRUE(WaitForPhase(*ops_, "kept", "done").has_value()) << PhaseOf(*ops_, "kept");
  EXPECT_TRUE(
      WaitFor([&] { return run_files("ghost") == 0 && run_files("ghost-unstarted") == 0; }));
  EXPECT_EQ(run_files("ghost-alive"), 5);
  EXPECT_EQ(run_files("kept"), 5);
  EXPECT_EQ(run_files("notes"), 1);

  ASSERT_TRUE(ops_->Delete("default", "kept"));
  EXPECT_TRUE(WaitFor([&] { return run_files("kept") == 0; }));
  EXPECT_EQ(run_files("ghost-alive"), 5);
  ::kill(alive, SIGKILL);
  ::waitpid(alive, nullptr, 0);
}

// A server that refuses the final status for its size: the operation ends
// "error" with a reason that names the size, and no values.
TEST_F(OperationE2E, AResultTooLargeForTheServerEndsInError) {
  auto small = test::StartAgentCluster({.max_request_bytes = 64 << 10});
  ASSERT_TRUE(small.has_value()) << small.error().Message();
  auto ops = test::Operations(kube::testing::ClientFor(*small->server));
  auto agent = Agent::Start(small->AgentConfig(), ExecAgent(), log_.Logger());
  ASSERT_TRUE(agent.has_value()) << agent.error().Message();
  ASSERT_TRUE(test::CreateOperation(ops, MakeOperation("big", "bigresult")));
  auto op = WaitForPhase(ops, "big", "error");
  ASSERT_TRUE(op.has_value()) << PhaseOf(ops, "big");
  EXPECT_EQ(op->GetReason(), "result too large to store: 100011 bytes of values");
  EXPECT_TRUE(op->GetValues().IsEmpty());
  (*agent)->Stop();
}

TEST_P(OperationE2EWorkers, CancellingKillsTheWholeProcessGroup) {
  StartAgent(ExecAgent());
  Create(MakeOperation("tree", "tree"));
  ASSERT_TRUE(WaitForPhase(*ops_, "tree", "running").has_value()) << PhaseOf(*ops_, "tree");
  ASSERT_TRUE(WaitFor([&] { return !ReadFileText(dir_ / "child-tree").empty(); }));
  ASSERT_TRUE(WaitFor([&] { return !ReadFileText(dir_ / "parent-tree").empty(); }));
  pid_t parent = RecordedPid(dir_ / "parent-tree");
  pid_t child = RecordedPid(dir_ / "child-tree");
  ASSERT_TRUE(ProcessAlive(parent) && ProcessAlive(child));

  Modify("tree", [](v1::Operation& op) { op.Spec->Cancel = true; });
  auto cancelled = WaitForPhase(*ops_, "tree", "cancelled");
  ASSERT_TRUE(cancelled.has_value()) << PhaseOf(*ops_, "tree");
  EXPECT_EQ(cancelled->GetReason(), "");
  EXPECT_TRUE(WaitFor([&] { return !ProcessAlive(parent) && !ProcessAlive(child); }));
  EXPECT_EQ(log_.Count("killing running procedure"), 1u);
  EXPECT_EQ(log_.Count("procedure killed successfully"), 1u);
}

TEST_F(OperationE2E, CancellingBeforeAnyRunAndWithAnInvalidName) {
  StartAgent(ExecAgent());
  v1::Operation never = MakeOperation("never", "ok");
  never.Spec->Cancel = true;
  Create(never);
  v1::Operation invalid = MakeOperation("invalid", "a:b");
  invalid.Spec->Cancel = true;
  Create(invalid);

  auto cancelled = WaitForPhase(*ops_, "never", "cancelled");
  ASSERT_TRUE(cancelled.has_value()) << PhaseOf(*ops_, "never");
  EXPECT_EQ(cancelled->GetReason(), "");
  EXPECT_EQ(RunsOf(dir_, "never"), 0);
  EXPECT_GE(log_.Count("no existing procedure found to cancel"), 1u);
  // Each reconciliation that ends early says why, as "<reason>: ".
  auto stops = [&] {
    std::set<std::string> out;
    for (const auto& e : log_.Entries()) {
      if (e.message == "operation in terminal state - stopping reconciliation" &&
          e.Attr("operation") == "default/never") {
        out.insert(e.Attr("err"));
      }
    }
    return out;
  };
  ASSERT_TRUE(WaitFor([&] { return stops().size() == 3; })) << stops().size();
  EXPECT_EQ(stops(), (std::set<std::string>{
                         "set operation agent label to agent-a, waiting for update: ",
                         "operation cancelled: ",
                         "operation already in terminal phase cancelled: ",
                     }));
  // The name is checked before the cancellation.
  auto error = WaitForPhase(*ops_, "invalid", "error");
  ASSERT_TRUE(error.has_value()) << PhaseOf(*ops_, "invalid");
}

TEST_P(OperationE2EWorkers, CancellingAnEndedRunDropsItsResultAndTerminalOperationsStay) {
  auto* agent = &StartAgent(ExecAgent());
  Create(MakeOperation("ended", "gated"));
  Create(MakeOperation("finished", "ok"));
  ASSERT_TRUE(WaitForPhase(*ops_, "ended", "running").has_value());
  ASSERT_TRUE(WaitForPhase(*ops_, "finished", "done").has_value());

  // The run ends while no agent looks; then the operation is cancelled.
  agent->Stop();
  agents_.clear();
  procedure::testing::WriteFile(dir_ / "release", "");
  pid_t pid = RecordedPid(PidFile("ended"));
  // Reaped, not only ended: an unreaped child of this process still counts as
  // running, and the run would be killed instead of found ended.
  ASSERT_TRUE(WaitFor([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
  Modify("ended", [](v1::Operation& op) { op.Spec->Cancel = true; });
  Modify("finished", [](v1::Operation& op) { op.Spec->Cancel = true; });

  StartAgent(ExecAgent());
  auto cancelled = WaitForPhase(*ops_, "ended", "cancelled");
  ASSERT_TRUE(cancelled.has_value()) << PhaseOf(*ops_, "ended");
  EXPECT_EQ(cancelled->GetReason(), "");
  EXPECT_TRUE(cancelled->GetValues().IsEmpty());
  EXPECT_GE(log_.Count("procedure was not running, no need to kill"), 1u);
  // A terminal operation is left as it is.
  EXPECT_EQ(GetOperation(*ops_, "finished")->GetReason(), "all good");
  EXPECT_EQ(PhaseOf(*ops_, "finished"), "done");
}

TEST_F(OperationE2E, PollAloneFinishesARunWhoseEventWasLost) {
  AgentOptions options = ExecAgent();
  options.disable_process_watch = true;
  StartAgent(options);
  Create(MakeOperation("polled", "ok"));
  ASSERT_TRUE(WaitForPhase(*ops_, "polled", "running").has_value());
  auto done = WaitForPhase(*ops_, "polled", "done", 15s);
  ASSERT_TRUE(done.has_value()) << PhaseOf(*ops_, "polled");
  EXPECT_EQ(log_.Count("process finished, triggering reconciliation"), 0u);
}

TEST_P(OperationE2EWorkers, TwoAgentsOfOneInstanceRunEveryProcedureOnce) {
  AgentOptions a = ExecAgent("agent-a");
  AgentOptions b = ExecAgent("agent-b");
  StartAgent(a);
  StartAgent(b);
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) Create(MakeOperation("race-" + std::to_string(i), "novalues"));

  std::map<std::string, int> owners;
  for (int i = 0; i < kCount; ++i) {
    std::string name = "race-" + std::to_string(i);
    auto op = WaitForPhase(*ops_, name, "done", 60s);
    ASSERT_TRUE(op.has_value()) << name << " is " << PhaseOf(*ops_, name);
    owners[op->GetLabels().at(AgentKey())]++;
    EXPECT_EQ(RunsOf(dir_, name), 1) << name;
  }
  EXPECT_EQ(owners["agent-a"] + owners["agent-b"], kCount);
  EXPECT_EQ(log_.Count("failed to set operation agent label which was not a conflict"), 0u);
  EXPECT_EQ(log_.Count("reconciler error"), 0u);
}

TEST_F(OperationE2E, OtherInstancesAndUnlabelledOperationsAreLeftAlone) {
  AgentOptions other = ExecAgent("agent-other");
  other.instance = "db-2";
  StartAgent(other);
  StartAgent(ExecAgent());

  Create(MakeOperation("gate", "gated", "db-2"));
  Create(MakeOperation("mine", "ok"));
  Create(MakeOperation("foreign", "ok", "db-9"));
  ASSERT_TRUE(WaitForPhase(*ops_, "gate", "running").has_value());
  ASSERT_TRUE(WaitForPhase(*ops_, "mine", "done").has_value());
  EXPECT_EQ(GetOperation(*ops_, "mine")->GetLabels().at(AgentKey()), "agent-a");

  // Without its operator label the operation's events stop: a cancellation
  // is never seen, and the run is not touched.
  Modify("gate", [](v1::Operation& op) { op.GetObjectMeta().Labels.erase(OperatorKey()); });
  Modify("gate", [](v1::Operation& op) { op.Spec->Cancel = true; });
  pid_t pid = RecordedPid(PidFile("gate"));
  Create(MakeOperation("sync", "ok", "db-2"));
  ASSERT_TRUE(WaitForPhase(*ops_, "sync", "done").has_value());
  EXPECT_EQ(PhaseOf(*ops_, "gate"), "running");
  EXPECT_TRUE(ProcessAlive(pid));

  auto foreign = GetOperation(*ops_, "foreign");
  ASSERT_TRUE(foreign.has_value());
  EXPECT_EQ(foreign->GetLabels().count(AgentKey()), 0u);
  EXPECT_EQ(foreign->GetStatus(), nullptr);
  EXPECT_EQ(RunsOf(dir_, "foreign"), 0);
}

// The stored events.k8s.io Events about the operation `name`, oldest first.
std::vector<nlohmann::json> EventsAbout(const apiserver::Server& server, std::string_view name) {
  auto body = kube::testing::ClientFor(server)->Do(
      {.path = "/apis/events.k8s.io/v1/namespaces/default/events"});
  std::vector<nlohmann::json> events;
  if (!body) return events;
  nlohmann::json list = nlohmann::json::parse(*body);
  for (auto& item : list["items"]) {
    if (item["regarding"]["name"] == std::string(name) &&
        item["regarding"]["kind"] == "Operation") {
      events.push_back(std::move(item));
    }
  }
  std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
    return a["eventTime"].template get<std::string>() < b["eventTime"].template get<std::string>();
  });
  return events;
}

std::vector<std::string> Reasons(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> reasons;
  for (const auto& e : events) reasons.push_back(e["reason"]);
  return reasons;
}

TEST_F(OperationE2E, DeletedOperationLeavesItsRunAlone) {
  StartAgent(ExecAgent());
  Create(MakeOperation("doomed", "gated"));
  ASSERT_TRUE(WaitForPhase(*ops_, "doomed", "running").has_value());
  pid_t pid = RecordedPid(PidFile("doomed"));
  ASSERT_TRUE(ops_->Delete("default", "doomed").has_value());
  ASSERT_TRUE(WaitFor([&] { return !GetOperation(*ops_, "doomed").has_value(); }));

  Create(MakeOperation("after", "ok"));
  ASSERT_TRUE(WaitForPhase(*ops_, "after", "done").has_value());
  EXPECT_TRUE(ProcessAlive(pid));
  // Events are written in the background: let those about "after" land
  // before counting, so that only the doomed run's end can add writes.
  ASSERT_TRUE(WaitFor([&] {
    return Reasons(EventsAbout(*server_, "after")) ==
           std::vector<std::string>{"Claimed", "Started", "Succeeded"};
  }));

  // Its end still triggers a reconciliation, which finds nothing to write.
  auto reconciles = [&] {
    size_t n = 0;
    for (const auto& e : log_.Entries()) {
      n += e.message == "reconcile started" && e.Attr("operation") == "default/doomed";
    }
    return n;
  };
  auto writes = [&] {
    auto by_verb = server_->counts().by_verb;
    return by_verb["create"] + by_verb["update"] + by_verb["update/status"] + by_verb["patch"] +
           by_verb["delete"];
  };
  const size_t events = log_.Count("process finished, triggering reconciliation");
  const size_t reconciled = reconciles();
  const uint64_t written = writes();
  procedure::testing::WriteFile(dir_ / "release-doomed", "");
  ASSERT_TRUE(WaitFor([&] { return !ProcessAlive(pid); }));
  ASSERT_TRUE(WaitFor([&] {
    return log_.Count("process finished, triggering reconciliation") == events + 1 &&
           reconciles() > reconciled;
  }));
  EXPECT_EQ(writes(), written);
  EXPECT_FALSE(GetOperation(*ops_, "doomed").has_value());

  // The agent goes on serving others.
  Create(MakeOperation("after2", "ok"));
  ASSERT_TRUE(WaitForPhase(*ops_, "after2", "done").has_value());
  EXPECT_EQ(log_.Count("reconciler error"), 0u);
  EXPECT_EQ(RunsOf(dir_, "doomed"), 1);
}

TEST_F(OperationE2E, FailedAndConflictingStatusWritesAreRetried) {
  StartAgent(ExecAgent());
  // One passing failure of the server on the first status write ("waiting"):
  // nothing is recorded and the retry goes through.
  server_->faults().FailNext({.count = 1, .code = 503, .verbs = {"update/status"}});
  Create(MakeOperation("faulty", "ok"));
  auto done = WaitForPhase(*ops_, "faulty", "done");
  ASSERT_TRUE(done.has_value()) << PhaseOf(*ops_, "faulty");
  EXPECT_EQ(done->GetReason(), "all good");
  EXPECT_EQ(server_->counts().injected, 1u);

  // The same on the write of the final result: the run is not lost to "error".
  Create(MakeOperation("final", "gated"));
  ASSERT_TRUE(WaitForPhase(*ops_, "final", "running").has_value()) << PhaseOf(*ops_, "final");
  server_->faults().FailNext({.count = 1, .code = 500, .verbs = {"update/status"}});
  procedure::testing::WriteFile(dir_ / "release-final", "");
  auto released = WaitForPhase(*ops_, "final", "done");
  ASSERT_TRUE(released.has_value()) << PhaseOf(*ops_, "final");
  EXPECT_EQ(released->GetReason(), "released");
  EXPECT_EQ(server_->counts().injected, 2u);
  EXPECT_EQ(RunsOf(dir_, "final"), 1);

  // Another writer keeps changing the operation while the agent works on
  // it, so the agent's writes meet real conflicts.
  std::atomic<bool> stop{false};
  Create(MakeOperation("contended", "ok"));
  std::thread writer([&] {
    for (int i = 0; !stop && i < 2000; ++i) {
      auto op = GetOperation(*ops_, "contended");
      if (!op || v1::IsTerminal(op->GetPhase())) break;
      op->GetObjectMeta().Annotations["touch"] = std::to_string(i);
      (void)ops_->Update(op->ToJson());
    }
  });
  auto contended = WaitForPhase(*ops_, "contended", "done");
  stop = true;
  writer.join();
  ASSERT_TRUE(contended.has_value()) << PhaseOf(*ops_, "contended");
  EXPECT_EQ(contended->GetReason(), "all good");
  EXPECT_EQ(RunsOf(dir_, "contended"), 1);
}

// The phase tells what happened before an agent found no run recorded: an
// operation that was running was started by someone, so its outcome is
// unknown and it must not run again; "waiting" and "notready" ones start.
TEST_F(OperationE2E, ARunningOperationWithoutARecordIsReportedLostAndNotRunAgain) {
  struct Case {
    std::string name, phase, want_phase;
    int want_runs;
  };
  const std::vector<Case> cases = {
      {"was-running", "running", "error", 0},
      {"was-waiting", "waiting", "done", 1},
      {"was-notready", "notready", "done", 1},
  };
  for (const Case& c : cases) {
    v1::Operation op = MakeOperation(c.name, "ok");
    op.GetObjectMeta().Labels[AgentKey()] = "agent-a";
    Create(op);
    auto stored = GetOperation(*ops_, c.name);
    ASSERT_TRUE(stored.has_value());
    stored->CommonStatus().Phase = c.phase;
    auto written = ops_->UpdateStatus(stored->ToJson());
    ASSERT_TRUE(written.has_value()) << written.error().Message();
  }
  StartAgent(ExecAgent());
  for (const Case& c : cases) {
    auto ended = WaitForPhase(*ops_, c.name, c.want_phase);
    ASSERT_TRUE(ended.has_value()) << c.name << ": " << PhaseOf(*ops_, c.name);
    EXPECT_EQ(RunsOf(dir_, c.name), c.want_runs) << c.name;
    if (c.want_phase == "error") {
      EXPECT_NE(ended->GetReason().find("run record lost"), std::string::npos)
          << ended->GetReason();
    }
  }
  EXPECT_EQ(log_.Count("run record lost, outcome unknown: not running the procedure again"), 1u);
}

// While its lease is not renewed, the agent claims nothing, starts nothing and
// writes nothing; once it has its lease back, it carries on.
TEST_F(OperationE2E, AnAgentWithAStaleLeaseClaimsNothingUntilItHoldsItAgain) {
  AgentOptions options = ExecAgent();
  options.lease = kube::leaderelection::Options{.namespace_name = test::kAgentNamespace,
                                                .name = "jobwarden-db-1-agent-a",
                                                .identity = "test_1",
                                                .lease_duration = 3s,
                                                .renew_deadline = 2s,
                                                .retry_period = 200ms};
  StartAgent(options);
  Create(MakeOperation("before", "ok"));
  ASSERT_TRUE(WaitForPhase(*ops_, "before", "done").has_value()) << PhaseOf(*ops_, "before");

  server_->faults().FailNext({.count = 1000000, .code = 503, .path = "/leases"});
  ASSERT_TRUE(WaitFor(
      [&] { return log_.Count("unable to renew lease in time, stopping to act") > 0; }, 10s));
  Create(MakeOperation("during", "ok"));
  std::this_thread::sleep_for(2s);
  auto during = GetOperation(*ops_, "during");
  ASSERT_TRUE(during.has_value());
  EXPECT_EQ(during->GetLabels().count(AgentKey()), 0u) << "claimed without a fresh lease";
  EXPECT_EQ(during->GetPhase(), "");
  EXPECT_EQ(RunsOf(dir_, "during"), 0);

  server_->faults().Clear();
  ASSERT_TRUE(WaitForPhase(*ops_, "during", "done").has_value()) << PhaseOf(*ops_, "during");
  EXPECT_EQ(RunsOf(dir_, "during"), 1);
  EXPECT_GE(log_.Count("lease acquired again"), 1u);
}

int SeriesCount(const nlohmann::json& event) {
  return event.contains("series") ? event["series"]["count"].get<int>() : 1;
}

// What an operator reads about each run: the operation's events (who
// claimed it, which process ran, how it ended, when it is retried, that it
// was cancelled, with repeats counted into a series) and the run metrics.
TEST_F(OperationE2E, EventsAndMetricsTellWhatHappenedToEachRun) {
  AgentOptions options = ExecAgent();
  options.event_series_patch_interval = 0s;  // every repeat is written at once
  Agent& agent = StartAgent(options);
  Create(MakeOperation("ran", "ok"));
  Create(MakeOperation("failed", "fail"));
  Create(MakeOperation("stopped", "gated"));
  Create(MakeOperation("retried", "retrying"));
  ASSERT_TRUE(WaitForPhase(*ops_, "ran", "done").has_value()) << PhaseOf(*ops_, "ran");
  ASSERT_TRUE(WaitForPhase(*ops_, "failed", "error").has_value()) << PhaseOf(*ops_, "failed");
  ASSERT_TRUE(WaitForPhase(*ops_, "stopped", "running").has_value());
  Modify("stopped", [](v1::Operation& op) { op.Spec->Cancel = true; });
  ASSERT_TRUE(WaitForPhase(*ops_, "stopped", "cancelled").has_value());
  std::vector<nlohmann::json> retried;
  ASSERT_TRUE(WaitFor(
      [&] {
        retried = EventsAbout(*server_, "retried");
        return retried.size() == 3 && SeriesCount(retried.back()) >= 3;
      },
      20s))
      << nlohmann::json(retried).dump();
  Modify("retried", [](v1::Operation& op) { op.Spec->Cancel = true; });

  auto ran = EventsAbout(*server_, "ran");
  ASSERT_EQ(Reasons(ran), (std::vector<std::string>{"Claimed", "Started", "Succeeded"}))
      << nlohmann::json(ran).dump();
  EXPECT_EQ(ran[0]["note"], "claimed by agent agent-a");
  EXPECT_EQ(ran[0]["reportingController"], "jobwarden");
  EXPECT_EQ(ran[0]["reportingInstance"], "agent-a");
  EXPECT_EQ(ran[0]["regarding"]["uid"], GetOperation(*ops_, "ran")->GetUID());
  std::smatch pid;
  std::string started = ran[1]["note"];
  ASSERT_TRUE(
      std::regex_match(started, pid, std::regex(R"(started procedure default::ok, pid (\d+))")))
      << started;
  EXPECT_EQ(pid[1], ReadFileText(PidFile("ran")));
  EXPECT_TRUE(std::regex_match(ran[2]["note"].get<std::string>(),
                               std::regex(R"(procedure default::ok ended with phase done after )"
                                          R"([0-9.]+(ms|s|µs): all good)")))
      << ran[2]["note"];
  for (const auto& e : ran) EXPECT_EQ(e["type"], "Normal") << e.dump();

  auto failed = EventsAbout(*server_, "failed");
  ASSERT_EQ(Reasons(failed), (std::vector<std::string>{"Claimed", "Started", "Failed"}));
  EXPECT_EQ(failed[2]["type"], "Warning");
  EXPECT_THAT(
      failed[2]["note"].get<std::string>(),
      ::testing::MatchesRegex("procedure default::fail ended with phase error after .*: broken"));

  auto stopped = EventsAbout(*server_, "stopped");
  ASSERT_EQ(Reasons(stopped), (std::vector<std::string>{"Claimed", "Started", "Cancelled"}));
  EXPECT_EQ(stopped[2]["note"], "cancelled; procedure default::gated (pid " +
                                    ReadFileText(PidFile("stopped")) + ") killed");

  // Each retry starts the procedure again and meets "not ready" again.
  ASSERT_EQ(Reasons(retried), (std::vector<std::string>{"Claimed", "Started", "NotReady"}));
  EXPECT_EQ(retried[2]["note"],
            "procedure default::retrying not ready: still waiting; retry in 300ms");
  EXPECT_GE(SeriesCount(retried[1]), 3);
  EXPECT_EQ(retried[2]["series"]["lastObservedTime"].get<std::string>().size(),
            std::string("2026-12-13T21:25:32.048123Z").size());

  httplib::Client http("127.0.0.1", agent.MetricsPort());
  auto scraped = http.Get("/metrics");
  ASSERT_TRUE(scraped);
  const std::string& text = scraped->body;
  for (const char* want : {
           R"(jobwarden_runs_total{procedure="default::ok",phase="done"} 1)",
           R"(jobwarden_runs_total{procedure="default::fail",phase="error"} 1)",
           R"(jobwarden_runs_total{procedure="default::gated",phase="cancelled"} 1)",
           R"(jobwarden_run_duration_seconds_count{procedure="default::ok"} 1)",
           R"(jobwarden_run_duration_seconds_count{procedure="default::gated"} 1)",
           "jobwarden_runs_in_flight ",
           R"(compiler="g++ )",
           R"(event_recorder_dropped_total{reason="write_failed"} 0)",
       }) {
    EXPECT_THAT(text, ::testing::HasSubstr(want));
  }
  std::smatch notready;
  ASSERT_TRUE(std::regex_search(
      text, notready,
      std::regex(
          R"re(jobwarden_runs_total\{procedure="default::retrying",phase="notready"\} (\d+))re")))
      << text;
  EXPECT_GE(std::stoi(notready[1]), 3);
}

}  // namespace
}  // namespace jw::optest
