// The jobwarden binary at work: readiness, operations, metrics, signals and
// the profiling switch.
#include "test/e2e/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <utility>

#include "utils/testing/json_keys.h"

namespace jw::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Each test gets its own environment and starts its own agent from it. Locals of a test body are
// destroyed before the fixture, so the process handle goes before env_ does.
class AgentTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests use env_
  // without checking its error again.
  void SetUp() override { ASSERT_EQ(env_.error(), ""); }

  // Position of the first record with this message in the log, or npos.
  static size_t Position(const std::string& log, const std::string& message) {
    // This searches the raw text, so it relies on records having no space after the colon and on
    // messages that JSON need not escape. The closing quote stops a longer message from matching.
    // The result is a byte offset, so comparing two of them compares the order of the records.
    return log.find("\"msg\":\"" + message + "\"");
  }

  AgentEnv env_;
};

TEST_F(AgentTest, ReadinessAnswersReadyzAndHealthz) {
  auto agent = env_.Start();
  ASSERT_TRUE(WaitStarted(*agent)) << agent->Err();
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // Paths match exactly: the trailing slash in /readyz/ makes it a 404. The method matters only
  // for the body, which HEAD leaves out.
  const Case cases[] = {
      {"GET", "/readyz", 200, "ok"}, {"HEAD", "/readyz", 200, ""},   {"POST", "/readyz", 200, "ok"},
      {"GET", "/readyz/", 404, ""},  {"GET", "/healthz", 200, "ok"}, {"GET", "/livez", 404, ""},
  };
  for (const Case& c : cases) {
    HttpAnswer answer = Http(kHealthPort, c.method, c.path);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
    // The empty body in the 404 rows is a filler and is not compared; in the HEAD row it is a real
    // expectation.
    if (c.status == 200) {
      EXPECT_EQ(answer.body, c.body) << c.method << " " << c.path;
    }
  }
  EXPECT_TRUE(FindRecord(agent->Err(), "readyz started").has_value());
}

// A liveness probe must not restart an agent for an API server that is
// away: a new process would not bring it back.
TEST_F(AgentTest, HealthzStaysAliveWhileTheAPIServerIsAway) {
  auto agent = env_.Start();
  ASSERT_TRUE(WaitStarted(*agent)) << agent->Err();
  EXPECT_EQ(Http(kHealthPort, "GET", "/healthz").status, 200);
  env_.server().Stop();
  // Five probes 400 ms apart cover about two seconds of the outage, so an answer that turns bad
  // only after a while is caught too.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(400ms);
    HttpAnswer answer = Http(kHealthPort, "GET", "/healthz");
    EXPECT_EQ(answer.status, 200) << answer.body;
  }
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait().status, 0);
}

TEST_F(AgentTest, HealthDisabledOpensNoListener) {
  auto agent = env_.Start(env_.Args({"--health-enabled=false"}));
  ASSERT_TRUE(WaitStarted(*agent)) << agent->Err();
  // The check has to follow WaitStarted, or a port that is merely not open yet would pass for one
  // that stays closed.
  EXPECT_FALSE(Listening(kHealthPort));
  EXPECT_FALSE(FindRecord(agent->Err(), "readyz started").has_value());
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait().status, 0);
}

TEST_F(AgentTest, SubcommandsStartNoReadinessServer) {
  auto version = env_.Start({"version"});
  // No signal is sent here: the subcommand has to end by itself within the limit.
  Outcome outcome = version->Wait(10s);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_THAT(outcome.out, HasSubstr("1."));
  EXPECT_THAT(outcome.err + outcome.out, Not(HasSubstr("readyz started")));
}

TEST_F(AgentTest, CarriesAnOperationToDoneAndCountsReconciles) {
  // Trace level matters for the end of the test, which checks the form of every record the agent
  // wrote.
  auto agent = env_.Start(env_.Args({"--log-level", "trace"}));
  ASSERT_TRUE(WaitStarted(*agent)) << agent->Err();
  const nlohmann::json arguments = {{"replicas", 3}, {"message", "hi"}};
  // The slow operation is created first, so that hello reaching its end also shows that a running
  // procedure does not hold up the next one.
  ASSERT_EQ(env_.CreateOperation("slow", "sleep").code, 201);
  ASSERT_EQ(env_.CreateOperation("hello", "deploy", arguments).code, 201);

  auto hello = env_.WaitTerminal("hello", 20s);
  ASSERT_TRUE(hello.has_value()) << agent->Err();
  EXPECT_EQ((*hello)["status"]["phase"], "done");
  EXPECT_EQ((*hello)["status"]["reason"], "procedure default::deploy done");
  // The arguments come back unchanged, the number still a number, which shows that they reached
  // the procedure intact.
  EXPECT_EQ((*hello)["status"]["values"]["params"], arguments);
  EXPECT_EQ((*hello)["metadata"]["labels"]["service.ovix.io/jobwarden"], kAgentName);
  for (std::string ext : {".pid", ".cmd", ".stdout", ".stderr"}) {
    EXPECT_TRUE(std::filesystem::exists(env_.LogDir() + "/default_hello" + ext)) << ext;
  }

  // The sleeping procedure still runs: the metrics are served meanwhile.
  auto slow = env_.GetOperation("slow");
  ASSERT_TRUE(slow.has_value());
  // This holds only while hello ends sooner than the sleep does; the slow procedure reports 5 for
  // its sleep further down.
  EXPECT_EQ((*slow)["status"]["phase"], "running");
  HttpAnswer metrics = Http(kMetricsPort, "GET", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  // The label set is left open because more labels may follow controller; the workqueue sample
  // below is matched with its closing brace.
  EXPECT_THAT(metrics.body,
              HasSubstr("controller_runtime_reconcile_total{controller=\"operation\""));
  EXPECT_THAT(metrics.body, HasSubstr("workqueue_adds_total{name=\"operation\"}"));
  EXPECT_THAT(metrics.body, HasSubstr("controller_runtime_reconcile_time_seconds_bucket"));

  auto slow_done = env_.WaitTerminal("slow", 20s);
  ASSERT_TRUE(slow_done.has_value());
  EXPECT_EQ((*slow_done)["status"]["phase"], "done");
  EXPECT_EQ((*slow_done)["status"]["values"]["slept"], 5);

  // Every record of the run, down to trace level, is one JSON object that
  // names each key once, as a collector requires.
  agent->Signal(SIGTERM);
  // The log is examined only after the process has ended, so the records of the shutdown are
  // checked as well.
  Outcome outcome = agent->Wait();
  EXPECT_EQ(outcome.status, 0);
  size_t records = 0, with_run_source = 0;
  std::istringstream lines(outcome.err);
  for (std::string line; std::getline(lines, line);) {
    // An empty optional means the line is not one JSON object; an empty list means that no key
    // repeats. An ordinary parse could hide a repeated key by keeping just one of its values.
    auto duplicates = jw::testing::DuplicateKeys(line);
    ASSERT_TRUE(duplicates.has_value()) << "not one JSON object: " << line;
    EXPECT_THAT(*duplicates, ::testing::IsEmpty()) << line;
    ++records;
    if (line.find("\"attr.source\":\"default_") != std::string::npos) ++with_run_source;
  }
  // A lower bound on the count keeps the loop from passing on an empty or nearly empty log.
  EXPECT_GT(records, 40u);
  EXPECT_GT(with_run_source, 0u) << "the run's records keep their source under another key";
}

// `jobwarden ... 2>&1 | head -c 300`: once the reader of its log stream has
// gone, the agent drops its records (and counts them) and works on.
TEST_F(AgentTest, ALogPipeThatClosesDropsRecordsAndNeverEndsTheAgent) {
  // Bash takes the argument after the script as $0 and the rest as $@, so the agent's path and
  // flags need no quoting. The exec puts the agent in the shell's place, so signals and the exit
  // status are the agent's own. Process substitution needs bash rather than plain sh.
  std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" 2> >(head -c 300 >/dev/null)",
                                   kAgentBinary};
  for (std::string& arg : env_.Args()) args.push_back(std::move(arg));
  Process agent("/bin/bash", args, env_.Env(), env_.dir().path());
  // The agent's stderr goes to head, not to this Process, so readiness is asked over HTTP instead
  // of read from the log.
  auto ready = [] { return Http(kHealthPort, "GET", "/readyz").status == 200; };
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(ready());
  ASSERT_EQ(env_.CreateOperation("after-close", "deploy").code, 201);
  auto done = env_.WaitTerminal("after-close", 20s);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ((*done)["status"]["phase"], "done");
  HttpAnswer metrics = Http(kMetricsPort, "GET", "/metrics");
  ASSERT_EQ(metrics.status, 200);
  // The leading newline ties the match to the start of a sample line, which passes over the HELP
  // and TYPE lines; the trailing space ends the metric name.
  auto at = metrics.body.find("\njobwarden_log_records_dropped_total ");
  ASSERT_NE(at, std::string::npos) << metrics.body;
  // 37 is the length of the searched text: the newline, 35 characters of name and the space. It
  // must change with the name. Text that is no number reads as 0 and fails the check.
  EXPECT_GT(std::atof(metrics.body.c_str() + at + 37), 0);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait().status, 0);
}

TEST_F(AgentTest, SigtermRunsThePostRunHooksAndExitsZero) {
  int pprof_port = FreePort();
  // With autostart the profiling server already listens before the signal, so its stop can be seen
  // in the log.
  auto agent = env_.Start(
      env_.Args({"--debug-autostart", "--debug-address", fmt::format("127.0.0.1:{}", pprof_port)}));
  ASSERT_TRUE(WaitStarted(*agent)) << agent->Err();
  ASSERT_TRUE(Listening(pprof_port));
  agent->Signal(SIGTERM);
  Outcome outcome = agent->Wait();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  auto received = FindRecord(outcome.err, "received signal");
  ASSERT_TRUE(received.has_value()) << outcome.err;
  EXPECT_EQ((*received)["signal"], std::to_string(SIGTERM));
  size_t signal_at = Position(outcome.err, "received signal");
  size_t stopping_at = Position(outcome.err, "stopping daemon");
  size_t pprof_at = Position(outcome.err, "stopped pprof server");
  // A missing record gives npos, the largest size_t, which would satisfy a less-than check, so
  // presence is asserted before the order is compared.
  ASSERT_NE(stopping_at, std::string::npos) << outcome.err;
  ASSERT_NE(pprof_at, std::string::npos) << outcome.err;
  EXPECT_LT(signal_at, stopping_at);
  EXPECT_LT(stopping_at, pprof_at);
  // The post-run hooks ran once, on the signal task only.
  EXPECT_EQ(outcome.err.find("\"msg\":\"stopping daemon\"", stopping_at + 1), std::string::npos);
}

// A client that sent half a request holds the profiling server's close for
// its read timeout, so the shutdown is still running when the second
// signal comes.
// The agent is held stopped while both signals arrive, so the second one is
// certain to come while the first one's shutdown runs, however quickly that
// shutdown would end.
TEST_F(AgentTest, SecondSignalDuringShutdownExitsOne) {
  int pprof_port = FreePort();
  auto agent = env_.Start(
      env_.Args({"--debug-autostart", "--debug-address", fmt::format("127.0.0.1:{}", pprof_port)}));
  ASSERT_TRUE(WaitStarted(*agent)) << agent->Err();

  agent->Signal(SIGSTOP);
  // Both signals stay pending while the process is stopped. They must differ, since a standard
  // signal that is already pending is not queued twice: two SIGTERMs would arrive as one.
  agent->Signal(SIGINT);
  agent->Signal(SIGTERM);
  agent->Signal(SIGCONT);
  Outcome outcome = agent->Wait(10s);
  // Status 1 tells the forced end from a completed shutdown, which exits 0.
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  // It ended before the shutdown got to the profiling server.
  EXPECT_THAT(outcome.err, Not(HasSubstr("stopped pprof server")));
}

TEST_F(AgentTest, Sigusr2SwitchesTheProfilingServer) {
  int pprof_port = FreePort();
  // Without the autostart flag the address is only configured, and nothing listens there until the
  // first SIGUSR2.
  auto agent = env_.Start(env_.Args({"--debug-address", fmt::format("127.0.0.1:{}", pprof_port)}));
  ASSERT_TRUE(WaitStarted(*agent)) << agent->Err();
  EXPECT_FALSE(Listening(pprof_port));

  agent->Signal(SIGUSR2);
  ASSERT_TRUE(agent->WaitForErr("\"msg\":\"starting pprof server\"", 10s)) << agent->Err();
  HttpAnswer cmdline;
  // The record says "starting", so the port may not accept yet; up to 100 tries with 20 ms pauses
  // bridge the gap.
  for (int i = 0; i < 100 && cmdline.status != 200; ++i) {
    cmdline = Http(pprof_port, "GET", "/debug/pprof/cmdline");
    if (cmdline.status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(cmdline.status, 200);
  EXPECT_THAT(cmdline.body, HasSubstr("jobwarden"));
  EXPECT_EQ(FindRecord(agent->Err(), "starting pprof server").value()["address"],
            fmt::format("127.0.0.1:{}", pprof_port));

  // The same signal now switches the server off. The "stopped" record is awaited first, so a
  // single look at the port is enough.
  agent->Signal(SIGUSR2);
  ASSERT_TRUE(agent->WaitForErr("\"msg\":\"stopped pprof server\"", 10s)) << agent->Err();
  EXPECT_FALSE(Listening(pprof_port));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait().status, 0);
}

// Runs kubectl as the administrator; answers its exit status and output
// (both streams).
std::pair<int, std::string> Kubectl(const AgentEnv& env, const std::string& args) {
  // The shell parses this line, so args goes in unquoted and callers quote their own paths. The
  // cache folder lies in the test's directory, which keeps kubectl from using the one in the
  // user's home.
  std::string command = "kubectl --kubeconfig '" + env.AdminKubeconfig() + "' --cache-dir '" +
                        env.dir() / "kube-cache" + "' --request-timeout 20s " + args + " 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  char buffer[4096];
  // The output is read to its end before pclose, so kubectl cannot block on a full pipe while it
  // is being waited for.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  int status = ::pclose(pipe);
  // A command ended by a signal has no exit status and gives -1, as a failed popen does.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST_F(AgentTest, KubectlAppliesTheDeployFilesAndSeesTheResult) {
  if (std::system("command -v kubectl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no kubectl";
  // The example operation is labelled for the instance "example-instance".
  auto agent = env_.Start(env_.Args({"--instance", "example-instance"}));
  ASSERT_TRUE(WaitStarted(*agent)) << agent->Err();
  for (std::string file :
       {"deploy/crds/service.ovix.io_operations.json", "deploy/examples/operation.yaml"}) {
    // The neighbouring literals join into one before file is added; the single quotes keep a
    // source path with spaces whole.
    auto [status, output] = Kubectl(env_, "apply -f '" JW_SOURCE_DIR "/" + file + "'");
    ASSERT_EQ(status, 0) << output;
  }
  auto hello = env_.WaitTerminal("hello", 20s);
  ASSERT_TRUE(hello.has_value()) << agent->Err();
  EXPECT_EQ((*hello)["status"]["phase"], "done");

  auto [status, listing] = Kubectl(env_, "get operations");
  EXPECT_EQ(status, 0) << listing;
  EXPECT_THAT(listing, HasSubstr("hello"));
  auto [phase_status, phase] =
      Kubectl(env_, "get operation hello -o 'jsonpath={.status.phase} {.status.reason}'");
  EXPECT_EQ(phase_status, 0);
  // The template prints phase and reason with one space between: "done", then "procedure
  // default::deploy done".
  EXPECT_EQ(phase, "done procedure default::deploy done");

  // The agent's events about the operation, as an operator reads them.
  std::string described;
  // Events can show up later than the final status, so describe is repeated up to 50 times, 100 ms
  // apart, until the last expected event appears.
  for (int i = 0; i < 50 && described.find("Succeeded") == std::string::npos; ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    described = Kubectl(env_, "describe operation hello").second;
  }
  // kubectl pads its columns, hence " +" between the fields; ".*" passes over the age.
  EXPECT_THAT(described, ::testing::ContainsRegex("Normal +Claimed +.* jobwarden +claimed by "
                                                  "agent agent-e2e"));
  EXPECT_THAT(described, ::testing::ContainsRegex(
                             "Normal +Started +.* jobwarden +started procedure default::deploy, "
                             "pid [0-9]+"));
  // The pattern stops at "after " because the duration differs from run to run.
  EXPECT_THAT(described, ::testing::ContainsRegex("Normal +Succeeded +.* jobwarden +procedure "
                                                  "default::deploy ended with phase done after "));
}

}  // namespace
}  // namespace jw::e2e
