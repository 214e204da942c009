// Two processes of one agent (same instance, same agent name), as a rolling
// update or a pod that lingers behind a partition makes them, and a pod
// replaced while its runs were live: only the lease holder acts, and no
// procedure ever runs twice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "kube/leaderelection/elector.h"
#include "test/e2e/agent.h"
#include "test/e2e/netns.h"
#include "test/e2e/proxy.h"

namespace jw::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Notes each start as "<agent tag> <unix ms> <pid>" in runs/<name>, sleeps as
// its arguments ask and answers with the operation's name; an operation
// named n... answers not-ready, asking to be run again after 1 s.
constexpr char kProcedure[] = R"sh(params=$(cat)
name=$(printf '%s' "$params" | sed -n 's/.*"name" *: *"\([^"]*\)".*/\1/p')
secs=$(printf '%s' "$params" | sed -n 's/.*"sleep" *: *\([0-9.]*\).*/\1/p')
echo "${AGENT_TAG:-?} $(date +%s%3N) $$" >>"RUNS/$name"
sleep "${secs:-0}"
case "$name" in
  n*) printf '{"status":"ovix/not-ready","reason":"later","values":{"ovix":{"retry_after":"1s"}}}\n' ;;
  *) printf '{"status":"success","reason":"slept","values":{"ovix":{"name":"%s"}}}\n' "$name" ;;
esac
)sh";

// Short lease times keep the tests short; the ratios are the defaults'.
const std::vector<std::string> kFastLease = {
    "--lease-duration", "4s", "--lease-renew-deadline", "3s", "--lease-retry-period", "500ms"};
const std::string kLeasePath = "/apis/coordination.k8s.io/v1/namespaces/ovix-system/leases/" +
                               kube::leaderelection::LeaseName("jobwarden", kInstance, kAgentName);

struct Start {
  std::string tag;
  int64_t unix_ms = 0;
  pid_t pid = 0;
};

int64_t UnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Fencing {
 public:
  explicit Fencing(apiserver::Options options = {}) : env_(kAgentBinary, std::move(options)) {
    std::filesystem::create_directories(env_.dir() / "runs");
    std::string body = kProcedure;
    body.replace(body.find("RUNS"), 4, env_.dir() / "runs");
    script_ = testing::WriteScript(env_.dir() / "procedure.sh", body);
  }

  AgentEnv& env() { return env_; }

  // The flags of the agent tagged `tag`: its own run folder, the fast lease.
  std::vector<std::string> Args(const std::string& tag, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--procedure-command", script_ + ",{{PROCEDURE}}",
                                     "--procedure-logdir", env_.dir() / ("output-" + tag)};
    args.insert(args.end(), kFastLease.begin(), kFastLease.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return env_.Args(args);
  }
  std::map<std::string, std::string> Env(const std::string& tag) {
    auto env = env_.Env();
    env["POD_NAME"] = "pod-" + tag;
    env["AGENT_TAG"] = tag;
    return env;
  }

  void Create(const std::string& name, double sleep_seconds) {
    auto created = env_.CreateOperation(name, "deploy", {{"name", name}, {"sleep", sleep_seconds}});
    ASSERT_EQ(created.code, 201) << created.body;
  }

  std::vector<Start> Starts(const std::string& name) {
    std::vector<Start> starts;
    std::ifstream in(env_.dir() / ("runs/" + name));
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      Start s;
      words >> s.tag >> s.unix_ms >> s.pid;
      starts.push_back(s);
    }
    return starts;
  }

  // The tag of the lease holder ("pod-<tag>_<suffix>"), empty when none.
  std::string Holder() {
    auto lease = env_.GetPath(kLeasePath);
    if (!lease) return "";
    std::string holder = lease->value(nlohmann::json::json_pointer("/spec/holderIdentity"), "");
    if (!holder.starts_with("pod-")) return "";
    return holder.substr(4, holder.find('_') - 4);
  }
  std::string WaitForHolder(std::chrono::milliseconds limit, const std::string& not_this = "") {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (std::string h = Holder(); !h.empty() && h != not_this) return h;
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }

  // Waits for `name` to end; answers its phase and reason.
  std::pair<std::string, std::string> WaitEnd(const std::string& name,
                                              std::chrono::milliseconds limit) {
    auto op = env_.WaitTerminal(name, limit);
    if (!op) return {"not ended", env_.GetOperation(name) ? env_.GetOperation(name)->dump() : ""};
    return {op->value(nlohmann::json::json_pointer("/status/phase"), ""),
            op->value(nlohmann::json::json_pointer("/status/reason"), "")};
  }

 private:
  AgentEnv env_;
  std::string script_;
};

bool Alive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

#define REQUIRE_NAMESPACES(a, b)                                                                   \
  if (::geteuid() != 0) GTEST_SKIP() << "making network namespaces needs root";                    \
  if (!(a).error().empty() || !(b).error().empty()) {                                              \
    GTEST_SKIP() << "this machine cannot make network namespaces: " << (a).error() << (b).error(); \
  }

// Two pods of one agent, as a rolling update with surge makes them: only the
// holder runs anything, each operation once; a holder stopped with SIGTERM
// releases its lease, and its twin claims the next operation at once.
TEST(FencingTest, TwinsRunEachOperationOnceAndHandOverOnTermination) {
  NetworkNamespace a("fa", "10.213.5"), b("fb", "10.213.6");
  REQUIRE_NAMESPACES(a, b);
  Fencing f({.address = "10.213.5.1"});
  ASSERT_EQ(f.env().error(), "");
  std::map<std::string, std::unique_ptr<Process>> agents;
  agents["a"] = a.Start(kAgentBinary, f.Args("a"), f.Env("a"), f.env().dir().path());
  agents["b"] = b.Start(kAgentBinary, f.Args("b"), f.Env("b"), f.env().dir().path());
  for (auto& [tag, agent] : agents) ASSERT_TRUE(WaitStarted(*agent)) << tag << agent->Err();
  const std::string holder = f.WaitForHolder(10s);
  ASSERT_FALSE(holder.empty());
  const std::string twin = holder == "a" ? "b" : "a";

  constexpr int kCount = 100;
  for (int i = 0; i < kCount; ++i) f.Create("t" + std::to_string(i), 0);
  for (int i = 0; i < kCount; ++i) {
    std::string name = "t" + std::to_string(i);
    auto [phase, reason] = f.WaitEnd(name, 60s);
    ASSERT_EQ(phase, "done") << name << ": " << reason;
    auto starts = f.Starts(name);
    ASSERT_EQ(starts.size(), 1u) << name;
    EXPECT_EQ(starts[0].tag, holder) << name << " ran in the twin that does not hold the lease";
  }
  EXPECT_FALSE(std::filesystem::exists(f.env().dir() / ("output-" + twin)) &&
               !std::filesystem::is_empty(f.env().dir() / ("output-" + twin)))
      << "the twin recorded runs";
  EXPECT_THAT(agents[twin]->Err(), HasSubstr("\"msg\":\"waiting for lease\""));
  // The twin watches the lease (the shipped role grants it), so a release reaches it at once.
  EXPECT_THAT(agents[twin]->Err(), Not(HasSubstr("unable to watch lease")));

  const int64_t terminated_at = UnixMs();
  agents[holder]->Signal(SIGTERM);
  // Created once the holder has gone: a run it started while stopping would
  // go on in its own run folder, which the twin does not share.
  Outcome ended = agents[holder]->Wait(10s);
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_THAT(ended.err, HasSubstr("\"msg\":\"lease released\""));
  f.Create("handover", 0);
  auto [phase, reason] = f.WaitEnd("handover", 20s);
  EXPECT_EQ(phase, "done") << reason;
  auto starts = f.Starts("handover");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].tag, twin);
  EXPECT_LT(starts[0].unix_ms - terminated_at, 2000) << "the twin took over too late";
  EXPECT_EQ(f.Holder(), twin);
}

// The holder loses its API server while its twin keeps it: it stops starting
// runs by its renew deadline, the twin takes over once the lease has expired
// and reports the runs it cannot know as lost, and the cut-off holder, back on
// the network, kills its runs and ends as soon as it sees its successor.
TEST(FencingTest, ACutOffHolderStopsActingAndEndsOnceItSeesItsSuccessor) {
  NetworkNamespace a("fa", "10.213.5"), b("fb", "10.213.6");
  REQUIRE_NAMESPACES(a, b);
  Fencing f({.address = "10.213.5.1"});
  ASSERT_EQ(f.env().error(), "");
  const std::string url = f.env().server().URL();
  const int server_port = std::stoi(url.substr(url.rfind(':') + 1));
  std::string kubeconfig = testing::ReadFileText(f.env().Kubeconfig());
  ASSERT_NE(kubeconfig.find(url), std::string::npos);

  std::map<std::string, std::unique_ptr<TcpRelay>> relays;
  std::map<std::string, std::unique_ptr<Process>> agents;
  for (auto [tag, ns] : {std::pair{"a", &a}, std::pair{"b", &b}}) {
    relays[tag] = TcpRelay::Start("10.213.5.1", "10.213.5.1", server_port);
    ASSERT_NE(relays[tag], nullptr);
    std::string own = kubeconfig;
    own.replace(own.find(url), url.size(),
                "https://10.213.5.1:" + std::to_string(relays[tag]->port()));
    f.env().dir().Write(std::string("kubeconfig-") + tag, own);
    agents[tag] =
        ns->Start(kAgentBinary,
                  f.Args(tag, {"--kubeconfig", f.env().dir() / (std::string("kubeconfig-") + tag)}),
                  f.Env(tag), f.env().dir().path());
  }
  for (auto& [tag, agent] : agents) ASSERT_TRUE(WaitStarted(*agent)) << tag << agent->Err();
  const std::string holder = f.WaitForHolder(10s);
  ASSERT_FALSE(holder.empty());
  const std::string twin = holder == "a" ? "b" : "a";

  // Long runs, and one that the holder keeps starting again on its own timer.
  for (int i = 0; i < 4; ++i) f.Create("p" + std::to_string(i), 60);
  f.Create("n0", 0);
  auto until = std::chrono::steady_clock::now() + 20s;
  while ((f.Starts("n0").size() < 2 || f.Starts("p3").empty()) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(f.Starts("n0").size(), 2u) << agents[holder]->Err();

  const int64_t cut_at = UnixMs();
  relays[holder]->Cut();
  for (int i = 0; i < 4; ++i) f.Create("q" + std::to_string(i), 0);
  ASSERT_EQ(f.WaitForHolder(15s, holder), twin) << agents[twin]->Err();
  // The twin ran what came after the cut, once.
  for (int i = 0; i < 4; ++i) {
    std::string name = "q" + std::to_string(i);
    auto [phase, reason] = f.WaitEnd(name, 20s);
    EXPECT_EQ(phase, "done") << name << ": " << reason;
    auto starts = f.Starts(name);
    ASSERT_EQ(starts.size(), 1u) << name;
    EXPECT_EQ(starts[0].tag, twin) << name;
  }
  // The long runs were the holder's: their outcome is unknown to the twin.
  std::vector<pid_t> holder_runs;
  for (int i = 0; i < 4; ++i) {
    std::string name = "p" + std::to_string(i);
    auto [phase, reason] = f.WaitEnd(name, 20s);
    EXPECT_EQ(phase, "error") << name;
    EXPECT_THAT(reason, HasSubstr("run record lost")) << name;
    auto starts = f.Starts(name);
    ASSERT_EQ(starts.size(), 1u) << name;
    EXPECT_EQ(starts[0].tag, holder);
    holder_runs.push_back(starts[0].pid);
  }

  relays[holder]->Restore();
  Outcome ended = agents[holder]->Wait(20s);
  EXPECT_NE(ended.status, 0) << "the cut-off holder must end when it sees its successor";
  EXPECT_THAT(ended.err, HasSubstr("\"msg\":\"lease lost\""));
  for (pid_t pid : holder_runs) EXPECT_FALSE(Alive(pid)) << "run " << pid << " was not killed";

  // The holder started nothing once its renew deadline (3 s) had passed.
  for (const Start& s : f.Starts("n0")) {
    if (s.tag == holder) {
      EXPECT_LT(s.unix_ms - cut_at, 3500) << "a start after the deadline";
    }
  }
  EXPECT_THAT(ended.err, HasSubstr("unable to renew lease in time, stopping to act"));
}

// A pod replaced while five runs were live: its processes die with it, and the
// new pod starts with an empty run folder. The five operations end "error"
// with the lost-record reason; none runs again.
TEST(FencingTest, AReplacedPodReportsLostRunsAndRunsNoneAgain) {
  Fencing f;
  ASSERT_EQ(f.env().error(), "");
  auto first = f.env().Start(f.Args("old"), f.Env("old"));
  ASSERT_TRUE(WaitStarted(*first)) << first->Err();
  for (int i = 0; i < 5; ++i) f.Create("r" + std::to_string(i), 60);
  auto until = std::chrono::steady_clock::now() + 20s;
  auto all_started = [&] {
    for (int i = 0; i < 5; ++i) {
      if (f.Starts("r" + std::to_string(i)).empty()) return false;
    }
    return true;
  };
  while (!all_started() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(all_started()) << first->Err();
  // Running is written once the process lives; wait for it.
  for (int i = 0; i < 5; ++i) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string name = "r" + std::to_string(i);
    while (std::chrono::steady_clock::now() < deadline) {
      auto op = f.env().GetOperation(name);
      if (op && op->value(nlohmann::json::json_pointer("/status/phase"), "") == "running") break;
      std::this_thread::sleep_for(50ms);
    }
  }
  first->Signal(SIGKILL);
  first->Wait(10s);
  for (int i = 0; i < 5; ++i) ::kill(-f.Starts("r" + std::to_string(i))[0].pid, SIGKILL);

  auto second = f.env().Start(f.Args("new"), f.Env("new"));
  ASSERT_TRUE(WaitStarted(*second)) << second->Err();
  for (int i = 0; i < 5; ++i) {
    std::string name = "r" + std::to_string(i);
    auto [phase, reason] = f.WaitEnd(name, 30s);
    EXPECT_EQ(phase, "error") << name;
    EXPECT_THAT(reason, HasSubstr("run record lost")) << name;
    EXPECT_THAT(reason, HasSubstr("outcome is unknown")) << name;
    EXPECT_EQ(f.Starts(name).size(), 1u) << name << " ran again";
  }
  EXPECT_THAT(second->Err(), HasSubstr("run record lost, outcome unknown"));
  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(10s).status, 0);
}

}  // namespace
}  // namespace jw::e2e
