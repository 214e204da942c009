/*
 * Exercises the REST client, its watch streams and the resource paths against HTTP and TLS servers
 * that the tests start themselves. A typical test registers handlers, starts the server, points a
 * Config at its URL, builds a client and compares both the result and what the server or the
 * observer saw. Many tests are tables of cases run in a loop, with SCOPED_TRACE naming the failing
 * one. The TLS tests share one generated set of certificates, while the watch tests share a
 * fixture whose handler plays a different stream for each mode.
 */
#include "kube/rest/rest_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "kube/errors/status.h"
#include "kube/rest/kubeconfig.h"
#include "kube/rest/resource_client.h"
#include "kube/rest/test_server.h"

namespace jw::kube::rest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Pki;
using ::testing::StartsWith;
using testing::TempDir;
using testing::TestServer;
using testing::WriteFile;
using Clock = std::chrono::steady_clock;

// Records what the observer of a Config sees.
struct Observed {
  // Guards calls, as the hook runs on whichever thread sends the request. The hook keeps a pointer
  // to this object, so an Observed must outlive the requests of the client that reports to it.
  std::mutex mu;
  // Method and code of each attempt in order; the code is 0 when no answer came.
  std::vector<std::pair<std::string, int>> calls;
  RequestObserver Hook() {
    return [this](std::string_view method, int code) {
      std::lock_guard lock(mu);
      calls.emplace_back(std::string(method), code);
    };
  }
  std::vector<int> Codes() {
    std::lock_guard lock(mu);
    std::vector<int> codes;
    for (auto& c : calls) codes.push_back(c.second);
    return codes;
  }
};

// The count is of retries beyond the first attempt: FastRetries(3) allows four requests and
// FastRetries(0) exactly one. The back-off bases are 5, 10 and then 20 ms, which keeps the tests
// quick even when the server sends no Retry-After.
RetryPolicy FastRetries(int max = 3) {
  RetryPolicy retry;
  retry.max_retries = max;
  retry.initial_backoff = std::chrono::milliseconds(5);
  retry.max_backoff = std::chrono::milliseconds(20);
  return retry;
}

// Records a failure but does not end the test, because EXPECT lets the helper return a value. The
// result is null in that case, so a caller that goes on to use it needs its own ASSERT.
std::shared_ptr<RESTClient> MustClient(Config config) {
  auto client = RESTClient::New(std::move(config));
  EXPECT_TRUE(client) << client.error().Message();
  return client ? *client : nullptr;
}

Result<std::string> Get(RESTClient& client, std::string path) {
  RestRequest request;
  request.path = std::move(path);
  return client.Do(request);
}

// Holds one certificate set for the whole suite, generated once before the first test and removed
// with its folder after the last. The tests read it and must not change it, since later tests
// depend on the same files.
class RestTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    pki_ = new Pki{dir_->path()};
    // On failure the log of the generation is printed, as the bare result would not tell what went
    // wrong.
    ASSERT_TRUE(testing::MakePki(dir_->path()))
        << testing::ReadFileText(dir_->path() + "/make.log");
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }
  static TempDir* dir_;
  static Pki* pki_;
};
TempDir* RestTlsTest::dir_ = nullptr;
Pki* RestTlsTest::pki_ = nullptr;

// Runs one server with a certificate from the test authority and varies the client's TLS settings.
// It covers both ways to supply the authority, the override of the name to check, and the failures
// for an unknown authority or a wrong name.
TEST_F(RestTlsTest, VerifiesTheServerAgainstTheConfiguredAuthority) {
  TestServer server(*pki_);
  ASSERT_TRUE(server.valid());
  // Handlers are registered before Start, so the server's threads do not read the routing table
  // while it is being changed.
  server.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  server.Start();

  struct Case {
    std::string name;
    std::function<void(Config&)> setup;
    std::string error;  // empty: the request succeeds
  };
  // The client certificate stands in for a foreign authority: it is well-formed PEM, so the case
  // fails in verification and not in parsing. The server_name cases connect to the same address
  // and change just the name that the certificate is checked against.
  const std::vector<Case> cases = {
      {"CA file", [&](Config& c) { c.tls.ca_file = pki_->ca_cert(); }, ""},
      {"CA data", [&](Config& c) { c.tls.ca_data = testing::ReadFileText(pki_->ca_cert()); }, ""},
      {"server name in the certificate",
       [&](Config& c) {
         c.tls.ca_file = pki_->ca_cert();
         c.tls.server_name = "api.test";
       },
       ""},
      {"insecure", [](Config& c) { c.tls.insecure = true; }, ""},
      {"system roots do not know the test CA", [](Config&) {}, "certificate"},
      {"server name not in the certificate",
       [&](Config& c) {
         c.tls.ca_file = pki_->ca_cert();
         c.tls.server_name = "other.test";
       },
       "other.test"},
      {"another CA", [&](Config& c) { c.tls.ca_data = testing::ReadFileText(pki_->client_cert()); },
       "certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.host = server.url();
    // Without retries each case makes one handshake, and a failing one reports at once.
    config.retry = FastRetries(0);
    c.setup(config);
    auto client = MustClient(config);
    ASSERT_TRUE(client);
    auto got = Get(*client, "/ok");
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
      EXPECT_EQ(CodeForError(got.error()), 0);  // a transport failure, not a status
    }
  }
}

// Runs `body` in a child process whose view of the system's certificate
// folder is `certs` (a private mount namespace); answers the child's exit
// status, or -1 when the system allows no such namespace.
int InPrivateCertificateFolder(const std::string& certs, const std::function<int()>& body) {
  // The namespace change applies to a child so that the test process keeps its own view of the
  // folder. Failed gtest assertions in the child would not reach the parent, so the body reports
  // through its exit status. The child leaves by _exit, which skips the exit handlers and static
  // destructors inherited from the parent.
  pid_t pid = ::fork();
  if (pid == 0) {
    // A mount namespace alone needs privileges; together with a new user namespace it is often
    // open to ordinary users, so that is tried second.
    bool ns = ::unshare(CLONE_NEWNS) == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0;
    // Mounts are made private first, since on a shared mount tree the bind mount below could
    // propagate out of the namespace.
    if (!ns || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(certs.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(99);
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Status 99 is reserved for a failed setup, so a body must not return it. A child killed by a
  // signal also gives -1.
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 99) return -1;
  return WEXITSTATUS(status);
}

// Makes the test authority a system one and checks that naming another authority replaces the
// system's set instead of adding to it. The first case proves that the prepared folder takes
// effect; without it the two refusals would show nothing.
TEST_F(RestTlsTest, AConfiguredAuthorityIsTheOnlyOneTrusted) {
  TestServer server(*pki_);
  ASSERT_TRUE(server.valid());
  server.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  server.Start();
  // The server's CA as an authority of the system, in the bundle file and
  // the hashed folder that libcurl reads by default.
  TempDir certs;
  std::string ca = testing::ReadFileText(pki_->ca_cert());
  WriteFile(certs / "ca-certificates.crt", ca);
  // OpenSSL looks up an authority in a folder by the hash of its subject name, in a file called
  // hash plus ".0". The command prints that hash with a line break, which is cut off below: an
  // output of "1a2b3c4d" gives the file "1a2b3c4d.0".
  std::string hash_cmd =
      "openssl x509 -hash -noout -in " + pki_->ca_cert() + " > " + (certs / "hash");
  ASSERT_EQ(std::system(hash_cmd.c_str()), 0);
  std::string hash = testing::ReadFileText(certs / "hash");
  WriteFile(certs / (hash.substr(0, hash.find('\n')) + ".0"), ca);

  struct Case {
    std::string name;
    std::function<void(Config&)> setup;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"no authority configured: the system's apply", [](Config&) {}, true},
      {"another CA as data",
       [&](Config& c) { c.tls.ca_data = testing::ReadFileText(pki_->client_cert()); }, false},
      {"another CA as file", [&](Config& c) { c.tls.ca_file = pki_->client_cert(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exit codes: 0 the request succeeded, 1 it failed over the certificate, 2 no client could be
    // made, 3 it failed for another reason. Separate codes keep an unrelated failure from passing
    // as a refusal. The server goes on running in the parent and stays reachable, because the
    // network namespace is unchanged.
    int status = InPrivateCertificateFolder(certs.path(), [&] {
      Config config;
      config.host = server.url();
      config.retry = FastRetries(0);
      config.bearer_token = "secret";
      c.setup(config);
      auto client = RESTClient::New(config);
      if (!client) return 2;
      auto got = Get(**client, "/ok");
      if (got) return 0;
      return got.error().Message().find("certificate") != std::string::npos ? 1 : 3;
    });
    // Containers and hardened kernels may forbid the namespace, which says nothing about the
    // client, so the test is skipped.
    if (status == -1) GTEST_SKIP() << "no private mount namespace on this system";
    EXPECT_EQ(status, c.trusted ? 0 : 1);
  }
}

// Asking to skip verification while naming an authority is contradictory, and the client must
// refuse it at construction. The cases cover the authority as data, as a file and as read from a
// kubeconfig. No server is needed, as no request is sent.
TEST(RestTransport, RefusesAnAuthorityTogetherWithSkippedVerification) {
  TempDir dir;
  // As a kubeconfig states it: the flag and the authority of one cluster.
  WriteFile(dir / "kubeconfig", R"(apiVersion: v1
kind: Config
current-context: c
clusters:
- name: c
  cluster:
    server: https://127.0.0.1:6443
    insecure-skip-tls-verify: true
    certificate-authority-data: UEVN
users:
- name: u
  user:
    token: t
contexts:
- name: c
  context: {cluster: c, user: u}
)");
  struct Case {
    std::string name;
    std::function<Result<Config>()> config;
  };
  // Wraps a change to the Config into a function that yields the finished Config, so these cases
  // fit the same table as the kubeconfig one. The inner lambda copies setup, since it runs after
  // this call has returned.
  auto insecure_with = [](std::function<void(Config&)> setup) {
    return [setup] {
      Config config;
      config.host = "https://127.0.0.1:6443";
      config.tls.insecure = true;
      setup(config);
      return Result<Config>(config);
    };
  };
  const std::vector<Case> cases = {
      {"data", insecure_with([](Config& c) { c.tls.ca_data = "PEM"; })},
      {"file", insecure_with([](Config& c) { c.tls.ca_file = "/ca.crt"; })},
      {"kubeconfig",
       [&] { return LoadKubeconfigFiles(std::vector<std::string>{dir / "kubeconfig"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Config> config = c.config();
    ASSERT_TRUE(config) << config.error().Message();
    auto client = RESTClient::New(*config);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().Message(),
              "specifying a root certificates file with the insecure flag is not allowed");
  }
}

// The server demands a client certificate, so the handshake itself tells whether one was
// presented. The case without a certificate shows that the demand is enforced; the others supply
// the same pair by three routes.
TEST_F(RestTlsTest, PresentsClientCertificatesFromFilesDataOrExecPlugin) {
  TestServer server(*pki_, /*require_client_cert=*/true);
  ASSERT_TRUE(server.valid());
  server.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  server.Start();

  TempDir dir;
  // The script ends each PEM line with a backslash and an n in place of a line break, because a
  // JSON string may not hold raw line breaks. Doubled braces in the template become single ones
  // through fmt::format, and the mode 0755 lets the file be executed.
  std::string plugin = dir / "plugin";
  // The plugin answers with the client certificate and key as PEM text.
  WriteFile(plugin,
            fmt::format(R"(#!/bin/sh
cert=$(awk 'BEGIN{{ORS="\\n"}}{{print}}' {})
key=$(awk 'BEGIN{{ORS="\\n"}}{{print}}' {})
printf '{{"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{{"clientCertificateData":"%s","clientKeyData":"%s"}}}}' "$cert" "$key"
)",
                        pki_->client_cert(), pki_->client_key()),
            0755);

  struct Case {
    std::string name;
    std::function<void(Config&)> setup;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"no certificate", [](Config&) {}, false},
      {"files",
       [&](Config& c) {
         c.tls.cert_file = pki_->client_cert();
         c.tls.key_file = pki_->client_key();
       },
       true},
      {"data",
       [&](Config& c) {
         c.tls.cert_data = testing::ReadFileText(pki_->client_cert());
         c.tls.key_data = testing::ReadFileText(pki_->client_key());
       },
       true},
      {"exec plugin", [&](Config& c) { c.exec = ExecConfig{.command = plugin}; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.host = server.url();
    config.tls.ca_file = pki_->ca_cert();
    config.retry = FastRetries(0);
    c.setup(config);
    auto client = MustClient(config);
    ASSERT_TRUE(client);
    auto got = Get(*client, "/ok");
    EXPECT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().Message());
  }
}

// Unreadable files and malformed hosts must be reported when the client is made, not at the first
// request. The message has to name the path, so that a user can tell which setting is wrong.
TEST(RestTransport, MissingCertificateFilesAreNamed) {
  TempDir dir;
  for (auto setup : std::vector<std::function<void(Config&)>>{
           [&](Config& c) { c.tls.ca_file = dir / "ca.crt"; },
           [&](Config& c) {
             // Certificate and key may come from different kinds of source; the missing file must
             // be named even though the key is given as data.
             c.tls.cert_file = dir / "ca.crt";
             c.tls.key_data = "k";
           },
       }) {
    Config config;
    config.host = "https://127.0.0.1:1";
    setup(config);
    auto client = RESTClient::New(config);
    ASSERT_FALSE(client);
    EXPECT_THAT(client.error().Message(), HasSubstr(dir / "ca.crt"));
    EXPECT_THAT(client.error().Message(), HasSubstr("no such file or directory"));
  }
  // In turn: no host, a scheme other than HTTP, and a space inside the host name.
  for (std::string host : {"", "ftp://x", "https://exa mple:1"}) {
    Config config;
    config.host = host;
    EXPECT_FALSE(RESTClient::New(config)) << host;
  }
}

// The server answers with a JSON account of the request it received, so the test compares what
// arrived and not what the client meant to send. One client sends the whole sequence of methods.
TEST(RESTClient, SendsTheRequestAsTheServerExpects) {
  TestServer server;
  // Makes the answer large enough that compression and reading in several pieces come into play;
  // the size is checked after decoding.
  std::string large(100000, 'x');
  server.server().set_payload_max_length(1 << 20);
  auto echo = [&](const httplib::Request& req, httplib::Response& res) {
    nlohmann::json seen = {
        {"method", req.method},
        {"path", req.path},
        {"query", req.params.count("labelSelector") ? req.get_param_value("labelSelector") : ""},
        {"authorization", req.get_header_value("Authorization")},
        {"user_agent", req.get_header_value("User-Agent")},
        {"accept", req.get_header_value("Accept")},
        {"accept_encoding", req.get_header_value("Accept-Encoding")},
        {"content_type", req.get_header_value("Content-Type")},
        {"body", req.body},
        {"padding", large}};
    res.set_content(seen.dump(), "application/json");
  };
  server.server().Get("/prefix/.*", echo);
  server.server().Post("/prefix/.*", echo);
  server.server().Put("/prefix/.*", echo);
  server.server().Patch("/prefix/.*", echo);
  server.server().Delete("/prefix/.*", echo);
  server.Start();

  Config config;
  // The host ends in a slash and the request path starts with one. The server must still see
  // "/prefix/api/v1/pods", so the base URL has to lose its final slash without losing the prefix.
  config.host = server.url() + "/prefix/";
  config.bearer_token = "tok";
  auto client = MustClient(config);
  ASSERT_TRUE(client);

  struct Case {
    std::string method;
    std::string body;
    std::string content_type;
  };
  // Requests with and without a body alternate, and a plain GET comes last. A method, body or
  // content type left over from an earlier request on a reused handle would show up in a later
  // one.
  for (const Case& c :
       std::vector<Case>{{"GET", "", ""},
                         {"POST", R"({"a":1})", "application/json"},
                         {"PUT", R"({"b":2})", "application/json"},
                         {"PATCH", R"({"c":3})", "application/merge-patch+json"},
                         {"DELETE", "", ""},
                         {"DELETE", R"({"kind":"DeleteOptions"})", "application/json"},
                         {"GET", "", ""}}) {
    SCOPED_TRACE(c.method + " " + c.body);
    RestRequest request;
    request.method = c.method;
    // The selector is already escaped and must pass through unchanged. The server decodes %3D to
    // "=", %2C to "," and %20 to a space, which gives "app=web,tier in (a)"; escaping it twice
    // would leave percent signs in the query.
    request.path = "/api/v1/pods?labelSelector=app%3Dweb%2Ctier%20in%20(a)";
    request.body = c.body;
    request.content_type = c.content_type;
    auto got = client->Do(request);
    ASSERT_TRUE(got) << got.error().Message();
    auto seen = nlohmann::json::parse(*got);
    EXPECT_EQ(seen["method"], c.method);
    EXPECT_EQ(seen["path"], "/prefix/api/v1/pods");
    EXPECT_EQ(seen["query"], "app=web,tier in (a)");
    EXPECT_EQ(seen["authorization"], "Bearer tok");
    EXPECT_THAT(seen["user_agent"].get<std::string>(), StartsWith("jobwarden/"));
    EXPECT_THAT(seen["user_agent"].get<std::string>(), HasSubstr("(linux/"));
    EXPECT_EQ(seen["accept"], "application/json");
    EXPECT_THAT(seen["accept_encoding"].get<std::string>(), HasSubstr("gzip"));
    EXPECT_EQ(seen["content_type"], c.content_type);
    EXPECT_EQ(seen["body"], c.body);
    EXPECT_EQ(seen["padding"].get<std::string>().size(), large.size());  // compressed on the wire
  }
}

// An answer with a Status body must come back as the same typed error with its message intact. An
// answer from something that is not an API server, here an HTML page, must still give a usable
// error.
TEST(RESTClient, MapsAnswersToStatusErrors) {
  TestServer server;
  server.server().Get("/status", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(
        NewNotFound({"service.ovix.io", "operations"}, "x").Message().empty()
            ? ""
            : StatusOf(NewNotFound({"service.ovix.io", "operations"}, "x"))->ToJson().dump(),
        "application/json");
  });
  // This 502 carries no Retry-After, so it is final at the first attempt. Its body is no Status,
  // and the error then quotes the code and the text.
  server.server().Get("/html", [](const httplib::Request&, httplib::Response& res) {
    res.status = 502;
    res.set_content("<html>bad gateway</html>", "text/html");
  });
  server.Start();
  Config config;
  config.host = server.url();
  auto client = MustClient(config);

  auto missing = Get(*client, "/status");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().Message(), "operations.service.ovix.io \"x\" not found");

  auto html = Get(*client, "/html");
  ASSERT_FALSE(html);
  EXPECT_TRUE(IsInternalError(html.error()));
  EXPECT_THAT(html.error().Message(), HasSubstr("HTTP 502, body \"<html>bad gateway</html>\""));
}

// Checks the retry rules through the sequence of codes that the observer records, which shows both
// the number of attempts and how each ended.
TEST(RESTClient, RetriesWhatIsSafeToRetry) {
  TestServer server;
  // The settings are atomic because the handler reads them on the server's threads while the test
  // sets them between cases.
  std::atomic<int> hits{0};
  std::atomic<int> fail_first{0};
  std::atomic<int> fail_code{429};
  std::atomic<bool> retry_after{true};
  auto handler = [&](const httplib::Request&, httplib::Response& res) {
    // The first fail_first requests of a case fail and later ones succeed: with 2 failures the
    // third request gets 200.
    if (hits++ < fail_first) {
      res.status = fail_code;
      if (retry_after) res.set_header("Retry-After", "0");
      res.set_content("try later", "text/plain");
      return;
    }
    res.set_content("{}", "application/json");
  };
  server.server().Get("/r", handler);
  server.server().Post("/r", handler);
  server.Start();

  struct Case {
    std::string name;
    std::string method;
    int code;
    bool retry_after;
    int failures;
    std::vector<int> observed;
    bool ok;
  };
  // The budget is three retries, so a server that fails ten times is asked four times. The 500
  // pair differs in Retry-After alone, and the 503 pair in the method alone.
  const std::vector<Case> cases = {
      {"429 is retried for writes too", "POST", 429, true, 2, {429, 429, 200}, true},
      {"429 without Retry-After backs off", "GET", 429, false, 1, {429, 200}, true},
      {"429 gives up after the retry budget", "GET", 429, true, 10, {429, 429, 429, 429}, false},
      {"503 on a read", "GET", 503, false, 2, {503, 503, 200}, true},
      {"503 on a write is not retried", "POST", 503, false, 1, {503}, false},
      {"500 with Retry-After on a read", "GET", 500, true, 1, {500, 200}, true},
      {"500 without Retry-After is final", "GET", 500, false, 1, {500}, false},
      {"404 is final", "GET", 404, true, 1, {404}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by the cases, so the count must restart or the failures of the next
    // case would be skipped.
    hits = 0;
    fail_first = c.failures;
    fail_code = c.code;
    retry_after = c.retry_after;
    Observed observed;
    Config config;
    config.host = server.url();
    config.retry = FastRetries(3);
    config.observer = observed.Hook();
    auto client = MustClient(config);
    RestRequest request;
    request.method = c.method;
    request.path = "/r";
    auto got = client->Do(request);
    EXPECT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(observed.Codes(), c.observed);
    if (!got) {
      // After the last attempt the caller gets the server's own code, not a general error about
      // retries.
      EXPECT_EQ(CodeForError(got.error()), c.code);
    }
  }
}

// With a refused connection no answer exists, so the error must carry a TransportError and name
// the method and URL. Two retries give a GET three attempts, while a POST gets one.
TEST(RESTClient, RetriesRefusedConnectionsOfReadsOnly) {
  // Borrows a port that the system had free by starting a server and closing it again; connecting
  // there is then refused.
  int port;
  {
    TestServer probe;
    probe.Start();
    port = probe.port();
  }  // nothing listens there now
  for (std::string method : {"GET", "POST"}) {
    Observed observed;
    Config config;
    config.host = fmt::format("http://127.0.0.1:{}", port);
    config.retry = FastRetries(2);
    config.observer = observed.Hook();
    auto client = MustClient(config);
    RestRequest request;
    request.method = method;
    request.path = "/x";
    auto got = client->Do(request);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(),
                HasSubstr(fmt::format("{} http://127.0.0.1:{}/x", method, port)));
    const TransportError* transport = As<TransportError>(got.error());
    ASSERT_NE(transport, nullptr);
    EXPECT_TRUE(transport->connect_failed);
    // Code 0 stands for an attempt without an answer.
    std::vector<int> want = method == "GET" ? std::vector<int>{0, 0, 0} : std::vector<int>{0};
    EXPECT_EQ(observed.Codes(), want);
  }
}

// Follows a token file through a rotation. The client may renew its credentials once per request,
// so a server that keeps refusing sees two requests and not an endless series.
TEST(RESTClient, AskForFreshCredentialsOnceAfter401) {
  TestServer server;
  std::atomic<int> hits{0};
  server.server().Get("/x", [&](const httplib::Request& req, httplib::Response& res) {
    ++hits;
    if (req.get_header_value("Authorization") != "Bearer new") {
      res.status = 401;
      return;
    }
    res.set_content("{}", "application/json");
  });
  server.Start();

  TempDir dir;
  WriteFile(dir / "token", "old");
  Observed observed;
  Config config;
  config.host = server.url();
  config.bearer_token_file = dir / "token";
  config.observer = observed.Hook();
  auto client = MustClient(config);
  ASSERT_FALSE(Get(*client, "/x"));  // reads "old", refreshes, still "old"
  EXPECT_EQ(observed.Codes(), (std::vector<int>{401, 401}));
  WriteFile(dir / "token", "new");  // rotated
  // The client still holds the old token, so the first attempt fails with 401; the refresh then
  // reads the rotated file and the second attempt gets 200.
  auto got = Get(*client, "/x");
  EXPECT_TRUE(got) << got.error().Message();
  EXPECT_EQ(observed.Codes(), (std::vector<int>{401, 401, 401, 200}));

  // A fixed token is final at once.
  config.bearer_token_file.clear();
  // A token given directly has no source to read again, so the refresh reports nothing new and the
  // server is hit once.
  config.bearer_token = "fixed";
  auto fixed = MustClient(config);
  hits = 0;
  auto refused = Get(*fixed, "/x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsUnauthorized(refused.error()));
  EXPECT_EQ(hits, 1);
}

// Covers two ways to end a request whose answer does not come: the timeout of the Config and a
// stop from another thread. They must stay distinguishable, the first by its message and the
// second as ErrCanceled.
TEST(RESTClient, StopsAndTimesOutSlowRequests) {
  TestServer server;
  server.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // Would answer after about 5 s (100 steps of 50 ms). Watching stopping() in each step lets the
    // server shut down without waiting for the full time.
    for (int i = 0; i < 100 && !server.stopping(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    res.set_content("{}", "application/json");
  });
  server.Start();

  Config config;
  config.host = server.url();
  config.timeout = std::chrono::milliseconds(200);
  auto client = MustClient(config);
  auto start = Clock::now();
  auto timed_out = Get(*client, "/slow");
  ASSERT_FALSE(timed_out);
  EXPECT_THAT(timed_out.error().Message(), HasSubstr("timed out"));
  // Well under the 5 s of the handler, so passing shows that the timeout ended the request and not
  // the answer.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));

  // Longer than the handler takes, so the timeout cannot be what ends the second request.
  config.timeout = std::chrono::seconds(10);
  auto patient = MustClient(config);
  std::stop_source stop;
  // Waits 100 ms so that the request is normally under way when the stop arrives.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  RestRequest request;
  request.path = "/slow";
  request.stop = stop.get_token();
  start = Clock::now();
  auto canceled = patient->Do(request);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(Is(canceled.error(), ErrCanceled)) << canceled.error().Message();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

// Eight threads share one client, which must keep their exchanges apart. Each request asks for its
// own number and checks that this number comes back.
TEST(RESTClient, ServesManyThreadsAtOnce) {
  TestServer server;
  server.server().Get("/n/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(fmt::format(R"({{"n":{}}})", req.matches[1].str()), "application/json");
  });
  server.Start();
  Config config;
  config.host = server.url();
  auto client = MustClient(config);
  std::atomic<int> good{0};
  {
    // The inner scope joins the threads, as a jthread does on destruction, before the count is
    // read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 40; ++i) {
          // Unique across threads, since i stays below 1000: thread 3 at step 7 asks for 3007. An
          // answer handed to the wrong thread would not match.
          int n = t * 1000 + i;
          auto got = Get(*client, fmt::format("/n/{}", n));
          if (got && nlohmann::json::parse(*got)["n"] == n) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good, 8 * 40);
}

// A server whose /watch answer is written by the test, chunk by chunk.
class WatchStreamTest : public ::testing::Test {
 protected:
  // Registers one handler whose mode parameter picks the behaviour: a refusal before any stream, a
  // complete stream, or one that is cut, dropped, malformed or silent.
  void SetUp() override {
    server_.server().Get("/watch", [this](const httplib::Request& req, httplib::Response& res) {
      std::string mode = req.get_param_value("mode");
      if (mode == "gone") {
        res.status = 410;
        res.set_content(
            StatusOf(NewResourceExpired("too old resource version: 1 (9)"))->ToJson().dump(),
            "application/json");
        return;
      }
      // The provider runs after the handler has returned, so it copies mode. Returning true
      // without sink.done() would make the server call it again and repeat the events.
      res.set_chunked_content_provider("application/json", [this, mode](size_t,
                                                                        httplib::DataSink& sink) {
        auto write = [&](std::string_view s) { sink.write(s.data(), s.size()); };
        if (mode == "events") {
          write(R"({"type":"ADDED","object":{"metadata":{"name":"a"}}})"
                "\n");
          write(R"({"type":"MODIFIED","obj)");  // an event split across chunks
          // Gives the first half time to arrive alone, so the reader has to keep an unfinished
          // line until the rest comes.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          // The second line break leaves an empty line, which the reader must skip; the event
          // after it ends in a carriage return and line break, which must be accepted too.
          write(R"(ect":{"metadata":{"name":"a"}}})"
                "\n\n");
          write(R"({"type":"BOOKMARK","object":{"metadata":{"resourceVersion":"12"}}})"
                "\r\n");
          write(
              R"({"type":"ERROR","object":{"kind":"Status","reason":"Expired","code":410,"message":"too old"}})"
              "\n");
          sink.done();
        } else if (mode == "truncated") {
          write(R"({"type":"ADDED","object":{"metadata":{"name":"a"}}})"
                "\n");
          // The stream itself ends properly here, but in the middle of a line, so only the line
          // reader can notice the loss.
          write(R"({"type":"DELETED","object":{"meta)");
          sink.done();
        } else if (mode == "dropped") {
          write(R"({"type":"ADDED","object":{}})"
                "\n");
          return false;  // the connection breaks without the final chunk
        } else if (mode == "garbage") {
          write("not json\n");
          sink.done();
        } else {  // idle: nothing until the server stops
          // Also watches the sink, so the handler ends when the client goes away and not just when
          // the server stops.
          while (!server_.stopping() && sink.is_writable()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          sink.done();
        }
        return true;
      });
    });
    server_.Start();
    Config config;
    config.host = server_.url();
    client_ = MustClient(config);
  }

  // Opens the stream and hands its body to a WatchStream. A refusal is passed on unchanged, so
  // tests can examine the status error; the text "watch test" is the label that later stream
  // errors carry.
  Result<WatchStream> Open(std::string mode, std::stop_token stop = {}) {
    RestRequest request;
    request.path = "/watch?mode=" + mode;
    request.stop = stop;
    auto body = client_->Stream(request);
    if (!body) return Fail(body.error());
    return WatchStream(std::move(*body), "watch test");
  }

  TestServer server_;
  std::shared_ptr<RESTClient> client_;
};

// Next has three outcomes: a failure, an empty value at the end of the stream, and an event. An
// ERROR event from the server belongs to the third kind and holds its status error in the event,
// so the call itself still succeeds.
TEST_F(WatchStreamTest, DeliversEventsLineByLine) {
  auto watch = Open("events");
  ASSERT_TRUE(watch) << watch.error().Message();
  std::vector<std::string> types;
  for (;;) {
    auto event = watch->Next();
    ASSERT_TRUE(event) << event.error().Message();
    if (!*event) break;
    types.emplace_back(ToString((*event)->type));
    if ((*event)->type == WatchEventType::Error) {
      ASSERT_TRUE((*event)->error);
      EXPECT_TRUE(IsResourceExpired(*(*event)->error));
      EXPECT_TRUE(IsGone(*(*event)->error));
    } else {
      EXPECT_FALSE((*event)->error);
    }
  }
  EXPECT_THAT(types, ElementsAre("ADDED", "MODIFIED", "BOOKMARK", "ERROR"));
  // Asking again after the end must give the end again, not an error or a wait.
  auto after_end = watch->Next();
  ASSERT_TRUE(after_end);
  EXPECT_FALSE(*after_end);
}

// A stream that does not end cleanly must not look like a normal end, or a watcher would miss
// events without knowing it.
TEST_F(WatchStreamTest, BrokenStreamsAreErrors) {
  struct Case {
    std::string mode;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{"truncated", "ended inside a line"},
                                         {"dropped", "watch test: GET"},
                                         {"garbage", "invalid watch event \"not json\""}}) {
    SCOPED_TRACE(c.mode);
    auto watch = Open(c.mode);
    ASSERT_TRUE(watch) << watch.error().Message();
    Result<std::optional<WatchEvent>> event;
    // Reads past the valid events that some modes send first, and stops at a failure or at the
    // end; the check below accepts just the failure.
    do {
      event = watch->Next();
    } while (event && *event);
    ASSERT_FALSE(event);
    EXPECT_THAT(event.error().Message(), HasSubstr(c.error));
  }
}

// The refusal comes before any stream exists, so it must surface from opening the watch, with the
// type and message that the server gave. A 410 is not retried.
TEST_F(WatchStreamTest, AFailedOpenIsAStatusError) {
  auto watch = Open("gone");
  ASSERT_FALSE(watch);
  EXPECT_TRUE(IsResourceExpired(watch.error()));
  EXPECT_EQ(watch.error().Message(), "too old resource version: 1 (9)");
}

// The stop is given to Next and not to the request. It must end a silent wait promptly and count
// as a normal end: a successful result without an event.
TEST_F(WatchStreamTest, StopFromAnotherThreadEndsTheWaitAtOnce) {
  auto watch = Open("idle");
  ASSERT_TRUE(watch) << watch.error().Message();
  std::stop_source stop;
  Clock::time_point stopped_at;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    stopped_at = Clock::now();
    stop.request_stop();
  });
  auto event = watch->Next(stop.get_token());
  auto ended = Clock::now();
  // The time is written by the other thread; joining it first makes the read below free of a race.
  // The end of the wait was taken before, so the join does not lengthen the measured time.
  stopper.join();
  ASSERT_TRUE(event) << event.error().Message();
  EXPECT_FALSE(*event);
  // Well below the second that a wait for socket activity may last.
  EXPECT_LT(ended - stopped_at, std::chrono::milliseconds(500));
}

// Needs no server, since it looks at the paths and at calls that must fail before anything is
// sent.
TEST(ResourceClient, BuildsPathsAndQueries) {
  auto client = MustClient(Config{.host = "https://h:1"});
  ResourceClient ops(client, Resource{"service.ovix.io", "v1", "operations", true});
  ResourceClient pods(client, Resource{"", "v1", "pods", true});
  ResourceClient nodes(client, Resource{"", "v1", "nodes", false});
  // A named group goes under /apis with its version, while the empty core group goes under /api.
  // An empty namespace without a name addresses all namespaces, and a resource without namespaces
  // ignores the one given.
  EXPECT_EQ(*ops.Path("ns", "x", "status"),
            "/apis/service.ovix.io/v1/namespaces/ns/operations/x/status");
  EXPECT_EQ(*ops.Path(""), "/apis/service.ovix.io/v1/operations");
  // Names are escaped one segment at a time, so a slash inside a name becomes %2F and cannot add a
  // path level.
  EXPECT_EQ(*pods.Path("a b", "c/d"), "/api/v1/namespaces/a%20b/pods/c%2Fd");
  EXPECT_EQ(*nodes.Path("ignored", "n1"), "/api/v1/nodes/n1");
  // A single object of a namespaced resource cannot be found without its namespace, so this is an
  // error and not a path across namespaces.
  auto no_namespace = ops.Path("", "x");
  ASSERT_FALSE(no_namespace);
  EXPECT_THAT(no_namespace.error().Message(), HasSubstr("namespace may not be empty"));
  EXPECT_FALSE(ops.Get("ns", ""));
  // The object has a namespace but no name, so no path can be built for it.
  EXPECT_FALSE(ops.Update(nlohmann::json{{"metadata", {{"namespace", "ns"}}}}));
  EXPECT_EQ(EscapeComponent("app=web,tier!=db"), "app%3Dweb%2Ctier%21%3Ddb");
}

// Both answers have code 200, so the faults lie in the content alone: the list path returns valid
// JSON without items, and the object path returns JSON that breaks off. Each must give its own
// message.
TEST(ResourceClient, RejectsAnswersThatAreNotJson) {
  TestServer server;
  server.server().Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.path.ends_with("/pods") ? R"({"kind":"PodList"})" : "{\"kind\":",
                    "application/json");
  });
  server.Start();
  ResourceClient pods(MustClient(Config{.host = server.url()}), Resource{"", "v1", "pods", true});
  auto got = pods.Get("ns", "p");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(),
              HasSubstr("GET /api/v1/namespaces/ns/pods/p: the answer is not valid JSON"));
  auto list = pods.List("ns");
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().Message(), HasSubstr("the answer is not a list"));
}

}  // namespace
}  // namespace jw::kube::rest
