/*
 * Drives the credential code with real shell scripts standing in for plugins, so that process
 * start, pipes, exit status and timeouts are exercised along with parsing. The tests go from the
 * inside out: the parser on literal text, then a single plugin run, then the provider's cache,
 * then Authenticator, which turns a Config into an authorization value. Scripts and their state
 * live in a TempDir, and tests that count runs depend on that state: two plugins made in the same
 * directory share one counter.
 */
#include "kube/rest/exec_credential.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "kube/rest/authenticator.h"
#include "kube/rest/test_support.h"
#include "utils/fd/unique_fd.h"
#include "utils/log/handler.h"

namespace jw::kube::rest {
namespace {

using std::chrono::system_clock;
using ::testing::HasSubstr;
using testing::ReadFileText;
using testing::TempDir;
using testing::WriteFile;

constexpr std::string_view kV1 = "client.authentication.k8s.io/v1";

// The result is used as an ExecConfig command. It holds a slash, so the plugin is started by that
// path and PATH is not searched.
std::string Script(const TempDir& dir, std::string_view name, std::string_view body) {
  return jw::testing::WriteScript(dir / name, body);
}

TEST(ParseExecCredential, ChecksWhatThePluginPrinted) {
  // The expected error is matched as a substring, so a case may give just the telling part of the
  // message.
  struct Case {
    std::string output;
    std::string error;  // empty: valid
  };
  // The parser checks JSON, kind, apiVersion, status and then the status fields, and stops at the
  // first fault. A new case should be right in all earlier points, or it will meet another error
  // than the one it names. The byte count includes the newline: "token=abc" is 9 bytes, 10 with
  // it.
  const std::vector<Case> cases = {
      {R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"t"}})",
       ""},
      {R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential",
           "status":{"clientCertificateData":"C","clientKeyData":"K","expirationTimestamp":"2030-01-01T00:00:00Z"}})",
       ""},
      {"", "not an ExecCredential JSON object"},
      {"token=abc\n", "the output (10 bytes) is not an ExecCredential JSON object"},
      {"[1,2]", "not an ExecCredential JSON object"},
      {R"({"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{"token":"t"}})",
       "the output's apiVersion is not \"client.authentication.k8s.io/v1\""},
      {R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"Secret","status":{"token":"t"}})",
       "the output's kind is not \"ExecCredential\""},
      {R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential"})",
       "has no status"},
      {R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{}})",
       "neither a token nor a client certificate"},
      {R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"clientCertificateData":"C"}})",
       "both clientCertificateData and clientKeyData"},
      {R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"t","expirationTimestamp":"soon"}})",
       "the status's expirationTimestamp is not an RFC 3339 time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    auto got = ParseExecCredential(c.output, kV1);
    // A credential counts as valid here as soon as it parses; its fields are not compared.
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
    }
  }
}

TEST(RunExecPlugin, PassesArgumentsEnvironmentAndExecInfo) {
  TempDir dir;
  ExecConfig exec;
  // The script checks its own surroundings and exits with 9 on a mismatch, which surfaces as a
  // failed run. Its pattern needs apiVersion before interactive and no spaces, which holds because
  // the JSON library sorts object keys and dump() writes compactly. The read meets the end of
  // /dev/null, fails and leaves line empty; inherited input would show up at the end of the token.
  exec.command = Script(dir, "plugin", R"(
case "$KUBERNETES_EXEC_INFO" in
  *'"apiVersion":"client.authentication.k8s.io/v1"'*'"interactive":false'*) ;;
  *) echo "bad exec info: $KUBERNETES_EXEC_INFO" >&2; exit 9 ;;
esac
read -r line || true
printf '{"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"%s-%s-%s%s"}}' "$1" "$2" "$REGION" "$line"
)");
  // The space shows that arguments reach the plugin unsplit: "a b" must arrive as $1 and "c" as
  // $2.
  exec.args = {"a b", "c"};
  exec.env = {{"REGION", "eu"}};
  auto credential = RunExecPlugin(exec);
  ASSERT_TRUE(credential) << credential.error().Message();
  EXPECT_EQ(credential->token, "a b-c-eu");  // standard input is empty
  EXPECT_FALSE(credential->expiration);
}

TEST(RunExecPlugin, FailuresNameThePluginAndTheCause) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string body;  // script body; empty: a command that does not exist
    std::string error;
  };
  // One case for each way a run can fail here: a non-zero exit, an unusable answer, a signal and a
  // failed start. In "garbage" the 18 characters plus echo's newline make the 19 bytes.
  const std::vector<Case> cases = {
      {"exits", "echo 'cannot reach the identity provider' >&2; exit 3",
       "failed with exit status 3"},
      {"garbage", "echo '<html>login</html>'",
       "printed an invalid answer: the output (19 bytes) is not an ExecCredential JSON object"},
      {"killed", "kill -9 $$", "was killed by signal 9"},
      {"missing", "", "unable to start exec plugin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecConfig exec;
    exec.command = c.body.empty() ? dir / "does-not-exist" : Script(dir, c.name, c.body);
    // Set in all cases, though the message carries it just when the command cannot be started.
    exec.install_hint = "install the plugin first";
    auto got = RunExecPlugin(exec);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
    EXPECT_THAT(got.error().Message(), HasSubstr(exec.command));
    if (c.body.empty()) {
      EXPECT_THAT(got.error().Message(), HasSubstr("install the plugin first"));
    }
  }
}

TEST(RunExecPlugin, AHangingPluginIsKilledAtItsTimeout) {
  TempDir dir;
  ExecConfig exec;
  // With exec, sleep replaces the shell and is itself the plugin process, so this covers the plain
  // case without a child.
  exec.command = Script(dir, "hang", "exec sleep 30");
  exec.timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto got = RunExecPlugin(exec);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  // The match stops before the number because the message gives whole seconds, and 300 ms is
  // printed as 0s.
  EXPECT_THAT(got.error().Message(), HasSubstr("did not finish within"));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(RunExecPlugin, AChildThatHoldsThePipesNeitherDelaysNorOutlivesThePlugin) {
  TempDir dir;
  const std::string credential =
      R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"t"}})";
  struct Case {
    std::string name;
    std::string body;  // leaves the child's process ID in "<name>.child"
    bool answers;
  };
  // In both cases the background sleep inherits the plugin's output pipes, so waiting for their
  // end would take 30 seconds. The first plugin ends at once, and its output must be accepted
  // although the pipes are still open. The second stays in the foreground until the timeout, and
  // then the whole process group must go.
  const std::vector<Case> cases = {
      {"answers-then-ends", "sleep 30 & echo $! > \"$0.child\"; echo '" + credential + "'", true},
      {"hangs", "sleep 30 & echo $! > \"$0.child\"; sleep 30", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecConfig exec;
    exec.command = Script(dir, c.name, c.body);
    exec.timeout = std::chrono::milliseconds(1000);
    auto start = std::chrono::steady_clock::now();
    auto got = RunExecPlugin(exec);
    auto took = std::chrono::steady_clock::now() - start;
    // The limit lies above the 1 second timeout and far below the 30 seconds of the sleeps.
    EXPECT_LT(took, std::chrono::seconds(3));
    // $0 in the script is the path it was started by, so the child's ID is found next to the
    // command.
    pid_t child = std::stoi(ReadFileText(exec.command + ".child"));
    // The group is killed on failure but not after an answer, so here the test has to end the
    // child itself.
    if (c.answers) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->token, "t");
      ::kill(child, SIGKILL);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), HasSubstr("did not finish within 1s"));
    // Killed with its group; it is gone once its new parent has reaped it.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Signal 0 delivers nothing and just asks whether the process exists. A killed process still
    // exists until it is reaped, hence the polling.
    while (::kill(child, 0) == 0 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(::kill(child, 0), 0) << "child " << child << " still runs";
  }
}

TEST(Authenticator, NeverPutsWhatAPluginPrintsIntoErrorsOrLogs) {
  TempDir dir;
  const std::string secret = "s3cret-T0KEN";
  const std::string credential = R"({"apiVersion":"client.authentication.k8s.io/v1",)"
                                 R"("kind":"ExecCredential","status":{"token":")" +
                                 secret + R"("}})";
  // Each plugin puts the secret where a different failure could quote it: output that is not JSON,
  // standard error, kind, apiVersion, the expiry time, and both outputs before a signal. All must
  // fail, since a success would produce no message to examine.
  const std::vector<std::pair<std::string, std::string>> plugins = {
      {"warns-first", "echo 'warning: cache is stale'; echo '" + credential + "'"},
      {"token-on-stderr-and-fails", "echo 'token " + secret + "' >&2; exit 1"},
      {"token-in-kind", "echo '{\"kind\":\"" + secret + "\"}'"},
      {"token-in-version",
       "echo '{\"kind\":\"ExecCredential\",\"apiVersion\":\"" + secret + "\"}'"},
      {"token-as-expiry",
       "echo '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\","
       "\"status\":{\"token\":\"t\",\"expirationTimestamp\":\"" +
           secret + "\"}}'"},
      {"token-and-signal", "echo 'token " + secret + "'; echo '" + secret + "' >&2; kill -9 $$"},
  };
  // Every record down to debug level, as the agent writes them.
  UniqueFd log_file(
      ::open((dir / "log.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(log_file);
  log::Logger previous = log::Default();
  // The handler is given the bare descriptor, so log_file must stay open for as long as this
  // logger is the default.
  log::SetDefault(log::Logger(log::NewJSONHandler(log_file.get(), log::LevelDebug)));
  for (const auto& [name, body] : plugins) {
    SCOPED_TRACE(name);
    Config config;
    config.exec = ExecConfig{.command = Script(dir, name, body)};
    auto got = Authenticator(config).Current();
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), ::testing::Not(HasSubstr(secret)));
    log::Framework().Error("failed to list", "error", got.error());  // as the informer does
  }
  log::SetDefault(previous);
  std::string logged = ReadFileText(dir / "log.json");
  // Shows that the records did reach the file; without it the next check would also pass on an
  // empty log.
  EXPECT_THAT(logged, HasSubstr("failed to list"));
  EXPECT_THAT(logged, ::testing::Not(HasSubstr(secret)));
}

TEST(Authenticator, RefusesTokensWithControlCharactersWithoutQuotingThem) {
  TempDir dir;
  // The secret part would stand out in an error; the test directory's
  // random name cannot hold it.
  const std::string injected = "s3cret\r\nX-Injected: yes";
  struct Case {
    std::string name;
    std::function<void(Config&)> setup;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"kubeconfig", [&](Config& c) { c.bearer_token = injected; }, "the configuration"},
      {"token file",
       [&](Config& c) {
         // The trailing newline is ordinary for a token file and is not what gets refused; the CR
         // and LF inside the token are.
         WriteFile(dir / "token", injected + "\n");
         c.bearer_token_file = dir / "token";
       },
       "the token file " + (dir / "token")},
      {"plugin",
       [&](Config& c) {
         // The script's printf turns each double backslash into one, so the output holds the JSON
         // escapes \r and \n. The answer is therefore valid JSON, and the control characters
         // appear once the token is decoded.
         c.exec = ExecConfig{
             .command = Script(
                 dir, "plugin",
                 R"(printf '{"apiVersion":"client.authentication.k8s.io/v1",)"
                 R"("kind":"ExecCredential","status":{"token":"s3cret\\r\\nX-Injected: yes"}}')")};
       },
       "the exec plugin"},
      {"tab", [&](Config& c) { c.bearer_token = "s3cret\tdef"; }, "the configuration"},
      {"delete", [&](Config& c) { c.bearer_token = "s3cret\x7f"; }, "the configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    c.setup(config);
    auto got = Authenticator(config).Current();
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(),
                HasSubstr("the bearer token from " + c.source + " holds control characters"));
    EXPECT_THAT(got.error().Message(), ::testing::Not(HasSubstr("s3cret")));
  }
}

// A plugin that counts its runs in a file and prints a token that expires
// `expires_in` seconds from now.
ExecConfig CountingPlugin(const TempDir& dir, int expires_in) {
  ExecConfig exec;
  // std::format-style arguments: {0} is the counter file and {1} the offset in seconds, while
  // doubled braces come out as single ones. A missing counter file reads as 0, so the first run
  // prints tok-1. A negative offset gives a time already past.
  exec.command = Script(dir, "count",
                        fmt::format(R"sh(
n=$(cat "{0}" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "{0}"
exp=$(date -u -d "@$(( $(date +%s) + {1} ))" +%Y-%m-%dT%H:%M:%SZ)
printf '{{"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{{"token":"tok-%s","expirationTimestamp":"%s"}}}}' $n $exp
)sh",
                                    dir / "runs", expires_in));
  return exec;
}

TEST(ExecCredentialProvider, KeepsTheAnswerUntilItExpires) {
  TempDir dir;
  ExecCredentialProvider provider(CountingPlugin(dir, 3600));
  EXPECT_EQ(provider.Get()->token, "tok-1");
  EXPECT_EQ(provider.Get()->token, "tok-1");
  EXPECT_EQ(ReadFileText(dir / "runs"), "1\n");
  // The answer has nearly an hour left, so the second run can come from nothing but this call.
  provider.Invalidate();
  EXPECT_EQ(provider.Get()->token, "tok-2");

  // A new directory starts the counter again at 1.
  TempDir expired_dir;
  ExecCredentialProvider expired(CountingPlugin(expired_dir, -10));
  // Get returns a fresh answer without looking at its expiry, so even an expired token is handed
  // out once. The next call finds it stale and runs the plugin again.
  EXPECT_EQ(expired.Get()->token, "tok-1");
  EXPECT_EQ(expired.Get()->token, "tok-2");
}

TEST(ExecCredentialProvider, AFailureIsNotCached) {
  TempDir dir;
  ExecConfig exec;
  // The marker file makes the first run fail and later ones succeed, so the second Get passes only
  // if it really starts the plugin again.
  exec.command = Script(dir, "flaky", R"(
if [ ! -e "$0.ok" ]; then touch "$0.ok"; echo 'first run fails' >&2; exit 1; fi
echo '{"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"ok"}}'
)");
  ExecCredentialProvider provider(exec);
  auto first = provider.Get();
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().Message(), HasSubstr("getting credentials: exec plugin"));
  EXPECT_EQ(provider.Get()->token, "ok");
}

TEST(Authenticator, ChoosesTheCredentialAndRereadsTokenFiles) {
  TempDir dir;
  {
    Config config;
    config.username = "admin";
    config.password = "p:w";
    // Base64 of "admin:p:w". A colon in the password is harmless, as the user name ends at the
    // first one.
    EXPECT_EQ(Authenticator(config).Current()->authorization, "Basic YWRtaW46cDp3");
  }
  {
    Config config;
    config.bearer_token = "fixed";
    // The fixed token wins and the plugin must stay unused. The next block shares this directory
    // and expects tok-1, which would be tok-2 had the plugin run here.
    config.exec = CountingPlugin(dir, 3600);
    Authenticator auth(config);
    EXPECT_EQ(auth.Current()->authorization, "Bearer fixed");
    EXPECT_FALSE(auth.Refresh());  // a fixed token cannot get better
  }
  {
    Config config;
    config.exec = CountingPlugin(dir, 3600);
    Authenticator auth(config);
    EXPECT_EQ(auth.Current()->authorization, "Bearer tok-1");
    // The cached token is good for an hour, so tok-2 shows that Refresh discards it.
    EXPECT_TRUE(auth.Refresh());
    EXPECT_EQ(auth.Current()->authorization, "Bearer tok-2");
  }
  {
    WriteFile(dir / "token", "first\n");
    Config config;
    // Differs from the file's content, so the checks below can tell which source was used, also
    // after the file is removed.
    config.bearer_token = "from-load";
    config.bearer_token_file = dir / "token";
    Authenticator auth(config);
    EXPECT_EQ(auth.Current()->authorization, "Bearer first");
    WriteFile(dir / "token", "rotated\n");
    EXPECT_EQ(auth.Current()->authorization, "Bearer first");  // read again after a minute
    EXPECT_TRUE(auth.Refresh());
    EXPECT_EQ(auth.Current()->authorization, "Bearer rotated");
    std::filesystem::remove(dir / "token");
    EXPECT_TRUE(auth.Refresh());
    EXPECT_EQ(auth.Current()->authorization, "Bearer rotated");  // the last good one stays
  }
  {
    Config config;
    config.exec = ExecConfig{.command = dir / "missing-plugin"};
    auto got = Authenticator(config).Current();
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), HasSubstr("missing-plugin"));
  }
}

}  // namespace
}  // namespace jw::kube::rest
