// Start-up failures of the jobwarden binary: each ends the process with
// status 1 and a fatal record that names the cause.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "test/e2e/agent.h"

namespace jw::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Holds a TCP port on every interface, as another program would.
class PortHolder {
 public:
  explicit PortHolder(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // Connections of earlier tests may linger in TIME-WAIT on the port.
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Listening is part of holding the port: on Linux, sockets that all set SO_REUSEADDR may share
    // a port as long as none of them listens.
    held_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// What the log must show once the agent has ended. A case that sets only the error expects the
// general failure message and an exact match.
struct Expect {
  std::string message = "Command execution failed";  // the fatal record
  std::string error;                                 // its "error", exactly or as prefix
  // Set where the end of the error text is left open; also_contains can then still require a part
  // of it.
  bool prefix = false;
  std::string also_contains = {};
};

// One start-up failure: a name for the trace and a function that spoils an otherwise working setup
// and returns the expected record.
struct Case {
  std::string name;
  // Adjusts the command line and environment; answers what the agent reports.
  std::function<Expect(AgentEnv&, std::vector<std::string>&, std::map<std::string, std::string>&)>
      setup;
};

// Runs the agent once in a fresh AgentEnv and checks its exit status and fatal record. The limit
// is how long the process is waited for, so a case that has to sit out a timeout passes a larger
// one.
void RunCase(const Case& c, std::chrono::milliseconds limit) {
  SCOPED_TRACE(c.name);
  AgentEnv env;
  ASSERT_EQ(env.error(), "");
  std::vector<std::string> args = env.Args();
  std::map<std::string, std::string> extra_env;
  // Runs before the agent starts, because the case may change files on disk as well as args and
  // extra_env, which are passed on below.
  Expect want = c.setup(env, args, extra_env);
  auto agent = env.Start(args, extra_env);
  Outcome outcome = agent->Wait(limit);
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  auto record = FindRecord(outcome.err, want.message);
  // Stops here when the record is absent, since the checks below dereference it. The captured log
  // is printed to show what was reported instead.
  ASSERT_TRUE(record.has_value()) << outcome.err;
  EXPECT_EQ((*record)["level"], "FATAL");
  if (want.prefix) {
    EXPECT_THAT((*record)["error"], StartsWith(want.error));
  } else {
    EXPECT_EQ((*record)["error"], want.error);
  }
  if (!want.also_contains.empty()) {
    EXPECT_THAT((*record)["error"], HasSubstr(want.also_contains));
  }
}

// Takes both lists by value and returns the extended copy, so the caller assigns the result back
// to args.
std::vector<std::string> With(std::vector<std::string> args, std::vector<std::string> more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(StartupTest, BadInputEndsStartupWithItsMessage) {
  const Case cases[] = {
      {"labels file missing, even with both identity flags",
       [](AgentEnv& env, auto& args, auto&) {
         std::filesystem::remove(env.dir() / "podinfo/labels");
         // Both names are given by flag, yet the missing file is still expected to end start-up:
         // the flags do not make it optional.
         args = With(args, {"--agentname", "a", "--instance", "i"});
         return Expect{.error = "failed to read podinfo labels: failed to read labels file: open " +
                                env.Podinfo() + "/labels: no such file or directory"};
       }},
      {"labels file unreadable",
       [](AgentEnv& env, auto&, auto&) {
         std::filesystem::remove(env.dir() / "podinfo/labels");
         // A directory can be opened but not read as a file, so the error says "read" where the
         // case above says "open". Unlike removed permissions, this also works when the test runs
         // as root.
         std::filesystem::create_directory(env.dir() / "podinfo/labels");
         return Expect{.error = "failed to read podinfo labels: failed to read labels file: read " +
                                env.Podinfo() + "/labels: is a directory"};
       }},
      {"no agent name",
       [](AgentEnv& env, auto&, auto&) {
         // Only the instance label is present, so the agent name is what is missing.
         env.dir().Write("podinfo/labels", "service.ovix.io/instance=\"i\"\n");
         return Expect{.error =
                           "agentname not defined and label dns.service.ovix.io/name not "
                           "found in podinfo labels"};
       }},
      {"no instance",
       [](AgentEnv& env, auto& args, auto&) {
         // The name comes from the flag and the file holds an unrelated label, which takes the
         // check past the name to the instance.
         env.dir().Write("podinfo/labels", "other=\"x\"\n");
         args = With(args, {"--agentname", "a"});
         return Expect{.error =
                           "instance not defined and label service.ovix.io/instance not "
                           "found in podinfo labels"};
       }},
      {"empty identity flags and labels",
       [](AgentEnv& env, auto& args, auto&) {
         // Labels that are present but empty get the wording "is empty" rather than "not found".
         // Both identities are unusable here, and the agent name is the one reported.
         env.dir().Write("podinfo/labels",
                         "dns.service.ovix.io/name=\"\"\nservice.ovix.io/instance=\"\"\n");
         args = With(args, {"--agentname", "", "--instance", ""});
         return Expect{.error =
                           "agentname not defined and label dns.service.ovix.io/name is empty "
                           "in podinfo labels"};
       }},
      {"empty kubeconfig flag clears KUBECONFIG; nothing else to find",
       [](AgentEnv& env, auto& args, auto& extra_env) {
         // The variable names a usable kubeconfig, so start-up can fail here only if the empty
         // flag overrides it.
         extra_env["KUBECONFIG"] = env.Kubeconfig();
         args = With(args, {"--kubeconfig", ""});
         return Expect{.error = "unable to get config: ", .prefix = true};
       }},
      {"empty procedure log directory",
       [](AgentEnv&, auto& args, auto&) {
         args = With(args, {"--procedure-logdir", ""});
         // The path in the message is empty, which leaves nothing between "mkdir " and the colon.
         return Expect{.error = "mkdir : no such file or directory"};
       }},
      {"procedure log directory below a file",
       [](AgentEnv& env, auto& args, auto&) {
         env.dir().Write("file", "x");
         args = With(args, {"-o", env.dir() / "file/out"});
         // The error names the regular file that blocks the path, not the requested "file/out"
         // below it. The / binds tighter than the +, so the path is joined before the text is.
         return Expect{.error = "mkdir " + env.dir() / "file" + ": not a directory"};
       }},
      {"no worker",
       [](AgentEnv&, auto& args, auto&) {
         args = With(args, {"--workers", "0"});
         // 0 is one below the lowest accepted count; the next case takes 257, one above the
         // highest, through the environment instead of a flag.
         return Expect{.error = "invalid workers 0: must be between 1 and 256"};
       }},
      {"too many workers from the environment",
       [](AgentEnv&, auto&, auto& extra_env) {
         extra_env["WORKERS"] = "257";
         return Expect{.error = "invalid workers 257: must be between 1 and 256"};
       }},
      {"no procedure command",
       [](AgentEnv& env, auto& args, auto&) {
         // Replaces the whole list instead of adding to it, so that no procedure command is left
         // on the command line.
         args = {"--kubeconfig", env.Kubeconfig(), "-i",           env.Podinfo(),
                 "-o",           env.LogDir(),     "--log-format", "json"};
         return Expect{.error =
                           "invalid procedure config: invalid execution configuration: "
                           "command array cannot be empty"};
       }},
  };
  // A failed ASSERT inside RunCase leaves only that call, so the remaining cases still run.
  for (const Case& c : cases) RunCase(c, std::chrono::seconds(20));
}

TEST(StartupTest, TakenPortsEndStartup) {
  {
    // The inner block frees this port before the second case. Were it still held there, the
    // metrics failure could end the agent in place of the readiness one.
    PortHolder metrics(kMetricsPort);
    ASSERT_TRUE(metrics.held()) << "port 8080 is in use by another program";
    RunCase({"metrics port taken",
             [](AgentEnv&, auto&, auto&) {
               return Expect{.error = "unable to start manager: ",
                             .prefix = true,
                             .also_contains = "address already in use"};
             }},
            std::chrono::seconds(20));
  }
  PortHolder health(kHealthPort);
  ASSERT_TRUE(health.held()) << "port 8081 is in use by another program";
  RunCase({"readiness port taken",
           [](AgentEnv&, auto&, auto&) {
             return Expect{.message = "could not serve readyz",
                           .error = "listen tcp :8081: bind: address already in use"};
           }},
          std::chrono::seconds(20));
}

// An API server that refuses the token never lets the first list of
// operations succeed; start-up gives up after the sync timeout. (The manager's
// own tests cover an unreachable server with a short deadline; waiting the
// agent's two minutes out once shows the production wiring.)
TEST(StartupTest, UnauthorisedApiServerEndsStartup) {
  // The limit of 150 seconds leaves 30 beyond the two minutes that the agent itself waits before
  // it gives up.
  RunCase({"wrong token",
           [&](AgentEnv& env, auto& args, auto&) {
             // URL and CA certificate are the real ones, so the connection itself works and the
             // token is the only thing wrong.
             env.dir().Write(
                 "wrong-token",
                 apiserver::KubeconfigText(env.server().URL(), env.server().CAPem(), "not-it"));
             args = With(args, {"--kubeconfig", env.dir() / "wrong-token"});
             return Expect{.error =
                               "problem running manager: failed to wait for caches to sync: "
                               "timed out waiting for cache to be synced"};
           }},
          std::chrono::seconds(150));
}

}  // namespace
}  // namespace jw::e2e
