// TLS and the bearer token, injected faults, dropped watches, restarts and discovery.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "kube/core/objects.h"
#include "kube/meta/status.h"
#include "kube/runtime/protobuf.h"
#include "tools/apiserver/test_fixture.h"

namespace jw::apiserver {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

TEST(TlsTest, RequiresTheBearerToken) {
  std::string kubeconfig = ::testing::TempDir() + "/emulator-kubeconfig";
  auto server = Start({.kubeconfig_path = kubeconfig});
  ASSERT_TRUE(server);
  EXPECT_THAT(server->URL(), ::testing::StartsWith("https://127.0.0.1:"));
  EXPECT_EQ(server->Token().size(), 64u);
  EXPECT_THAT(server->CAPem(), HasSubstr("BEGIN CERTIFICATE"));

  Connection good = Conn(*server);
  EXPECT_EQ(Client(good).Get(kOps).code, 200);
  // The third token is the right one plus a character, which a check that compares only a prefix
  // would let through.
  for (std::string token : {std::string(), std::string("wrong"), server->Token() + "x"}) {
    Connection bad = good;
    bad.token = token;
    auto res = Client(bad).Get(kOps);
    EXPECT_EQ(res.code, 401) << token;
    EXPECT_EQ(res.Json()["reason"], "Unauthorized");
    // The control endpoints sit behind the same token check as the API paths.
    EXPECT_EQ(Client(bad).Do("POST", "/emulator/drop-watches").code, 401);
  }
  // /version answers a client without a token, while the list of operations above refuses the
  // empty one.
  Connection anonymous = good;
  anonymous.token.clear();
  EXPECT_EQ(Client(anonymous).Get("/version").code, 200);

  // The token is still right here; only the CA is missing. Code 0 means that no HTTP answer came
  // back, because the TLS handshake fails before there is a status.
  Connection untrusted = good;
  untrusted.ca_pem.clear();
  EXPECT_EQ(Client(untrusted).Get(kOps).code, 0);  // the certificate is not trusted

  struct stat st {};
  ASSERT_EQ(::stat(kubeconfig.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. The file contains the bearer token, so only
  // its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(kubeconfig);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), HasSubstr("server: " + server->URL()));
  EXPECT_THAT(text.str(), HasSubstr("token: " + server->Token()));
  EXPECT_THAT(text.str(), HasSubstr("current-context: emulator"));
  EXPECT_THAT(text.str(), HasSubstr("certificate-authority-data: "));
}

TEST_F(ServerTest, InjectedFaultsHitOnlyMatchingRequests) {
  json op = Create(Op("x"));
  // No path is given, so the verb alone selects the requests; the GET and the label patch below
  // must not use up either of the two failures.
  server_->faults().FailNext({.count = 2, .code = 500, .verbs = {"update/status"}});
  json st = op;
  st["status"] = {{"phase", "running"}};
  EXPECT_EQ(client_->Put(OpPath("x") + "/status", st).code, 500);
  EXPECT_EQ(client_->Get(OpPath("x")).code, 200);  // other verbs pass
  EXPECT_EQ(client_->MergePatch(OpPath("x"), {{"metadata", {{"labels", {{"a", "b"}}}}}}).code, 200);
  auto second = client_->Put(OpPath("x") + "/status", client_->Get(OpPath("x")).Json());
  EXPECT_EQ(second.code, 500);
  EXPECT_EQ(second.Json()["reason"], "InternalError");
  // The label patch has changed the object since Create returned it, so the last PUT starts from a
  // fresh read; the copy in op would carry an old resourceVersion.
  json cur = client_->Get(OpPath("x")).Json();
  cur["status"] = {{"phase", "running"}};
  EXPECT_EQ(client_->Put(OpPath("x") + "/status", cur).code, 200);  // used up

  // The same through the control endpoint, with a 429 and Retry-After.
  auto armed =
      client_->Post("/emulator/faults",
                    {{"fail_next", 1}, {"code", 429}, {"retry_after", 2}, {"verbs", {"get"}}});
  ASSERT_EQ(armed.code, 200) << armed.body;
  auto limited = client_->Get(OpPath("x"));
  EXPECT_EQ(limited.code, 429);
  // The delay is sent twice, as text in the header and as a number in the Status details, and
  // clients may read either.
  EXPECT_EQ(limited.headers["retry-after"], "2");
  EXPECT_EQ(limited.Json()["details"]["retryAfterSeconds"], 2);
  EXPECT_EQ(client_->Get(OpPath("x")).code, 200);

  // Only a lower bound is checked, since a loaded machine can take any time longer than the 30 ms.
  client_->Post("/emulator/faults", {{"latency_ms", 30}});
  auto start = std::chrono::steady_clock::now();
  client_->Get(OpPath("x"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_EQ(client_->Delete("/emulator/faults").code, 200);
  EXPECT_EQ(server_->faults().Latency().count(), 0);

  json stats = client_->Get("/emulator/stats").Json();
  // The two failed status PUTs and the one that passed make 3, so a request counts under its verb
  // even when a fault answers it. The injected count is also 3, from two 500s and one 429.
  EXPECT_EQ(stats["by_verb"]["update/status"], 3);
  EXPECT_EQ(stats["by_verb"]["create"], 1);
  EXPECT_EQ(stats["injected"], 3);
  // No object is read between the two readings, so the HTTP answer and the in-process call must
  // agree.
  EXPECT_EQ(server_->counts().by_verb["get"], stats["by_verb"]["get"].get<uint64_t>());
}

TEST_F(ServerTest, InjectedFaultsCarryTheReasonOfTheirCode) {
  Create(Op("x"));
  // 502 has no reason of its own here and gets the one of 500, though the body keeps the code 502.
  std::pair<int, std::string> cases[] = {
      {403, "Forbidden"},          {404, "NotFound"},
      {409, "Conflict"},           {422, "Invalid"},
      {429, "TooManyRequests"},    {500, "InternalError"},
      {503, "ServiceUnavailable"}, {502, "InternalError"},
  };
  for (const auto& [code, reason] : cases) {
    SCOPED_TRACE(code);
    // Each round arms exactly one failure and uses it with the next GET, so nothing is left over
    // for the following code.
    server_->faults().FailNext({.count = 1, .code = code, .verbs = {"get"}});
    auto got = client_->Get(OpPath("x"));
    EXPECT_EQ(got.code, code);
    EXPECT_EQ(got.Json()["code"], code);
    EXPECT_EQ(got.Json()["reason"], reason);
  }
}

TEST_F(ServerTest, DroppedWatchesEndTheirStreams) {
  // The two streams watch different kinds, which shows that a drop is not limited to one of them.
  WatchStream a(Conn(*server_), WatchPath("resourceVersion=0"));
  WatchStream b(Conn(*server_), "/apis/service.ovix.io/v1/nodes?watch=true");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // A stream is registered on the server's side some time after the client opens it. Dropping
  // before both are counted could report fewer than 2. If the wait times out, the check on
  // "dropped" below fails instead of the test hanging.
  while (server_->store()->WatcherCount() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto res = client_->Do("POST", "/emulator/drop-watches");
  EXPECT_EQ(res.Json()["dropped"], 2);
  EXPECT_TRUE(a.WaitEnded());
  EXPECT_TRUE(b.WaitEnded());
}

TEST_F(ServerTest, ClosedWatchConnectionsFreeTheirWatchers) {
  {
    // The stream lives only in this block; leaving it destroys the client's end.
    WatchStream gone(Conn(*server_), WatchPath("resourceVersion=0"));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (server_->store()->WatcherCount() < 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Without this check, a watch that was never registered would let the final test for zero
    // watchers pass without proving anything.
    ASSERT_EQ(server_->store()->WatcherCount(), 1u);
  }
  // No event and no bookmark follows, yet the server notices the client left.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (server_->store()->WatcherCount() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(server_->store()->WatcherCount(), 0u);
}

TEST(RestartTest, RestartKeepsDataPortAndCertificate) {
  auto first = Start({});
  ASSERT_TRUE(first);
  Client client(Conn(*first));
  json op = client.Post(kOps, Op("kept")).Json();
  std::string rv = op["metadata"]["resourceVersion"];
  WatchStream watch(Conn(*first), WatchPath("resourceVersion=" + rv));
  // The options bring the port, certificate, token and store over to the next server, so
  // Conn(*second) reaches the same data at the same place.
  Options again = first->RestartOptions();
  int port = first->Port();
  first->Stop();
  EXPECT_TRUE(watch.WaitEnded());
  EXPECT_EQ(Client(Conn(*first)).Get(kOps).code, 0);  // nobody listens

  auto second = Start(again);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Port(), port);
  Client after(Conn(*second));
  auto got = after.Get(OpPath("kept"));
  ASSERT_EQ(got.code, 200) << got.body;
  // Comparing the whole object covers its uid, timestamps and resourceVersion as well as its spec.
  EXPECT_EQ(got.Json(), op);
  json next = after.Post(kOps, Op("later")).Json();
  // Versions go on where they stopped: if "kept" was written at 40, "later" gets 41. This holds
  // only if starting again on the same store uses up no version.
  EXPECT_EQ(next["metadata"]["resourceVersion"], std::to_string(std::stoll(rv) + 1));
  // A client resumes its watch where it stopped.
  WatchStream resumed(Conn(*second), WatchPath("resourceVersion=" + rv));
  auto ev = resumed.Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["object"]["metadata"]["name"], "later");

  // Without the store, a restart starts empty.
  Options fresh = second->RestartOptions();
  second->Stop();
  // The rest of the options stays as it was, so the 404 below comes from the missing store alone.
  fresh.store = nullptr;
  auto third = Start(fresh);
  ASSERT_TRUE(third);
  EXPECT_EQ(Client(Conn(*third)).Get(OpPath("kept")).code, 404);
}

TEST_F(ServerTest, DiscoveryDescribesTheKinds) {
  json groups = client_->Get("/apis").Json();
  std::vector<std::string> names;
  for (const json& g : groups["groups"]) names.push_back(g["name"]);
  // The match is exact apart from the order, so an additional group fails it too. The core group
  // is absent because it is served under /api.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre(
                         "service.ovix.io", "apiextensions.k8s.io", "apps",
                         "rbac.authorization.k8s.io", "coordination.k8s.io", "events.k8s.io",
                         "authorization.k8s.io", "authentication.k8s.io"));
  json core = client_->Get("/api/v1").Json();
  std::map<std::string, json> core_by_name;
  for (const json& r : core["resources"]) core_by_name[r["name"]] = r;
  EXPECT_EQ(core_by_name["serviceaccounts/token"]["kind"], "TokenRequest");
  EXPECT_EQ(core_by_name["serviceaccounts/token"]["verbs"], json({"create"}));
  json reviews = client_->Get("/apis/authorization.k8s.io/v1").Json();
  ASSERT_FALSE(reviews["resources"].empty());
  EXPECT_EQ(reviews["resources"][0]["verbs"], json({"create"}));
  json resources = client_->Get("/apis/service.ovix.io/v1").Json();
  std::map<std::string, json> by_name;
  for (const json& r : resources["resources"]) by_name[r["name"]] = r;
  // Checked with count first, because operator[] on a map adds a missing key, which would also
  // distort the size checked at the end.
  ASSERT_TRUE(by_name.count("operations"));
  EXPECT_EQ(by_name["operations"]["kind"], "Operation");
  EXPECT_EQ(by_name["operations"]["singularName"], "operation");
  EXPECT_EQ(by_name["operations"]["namespaced"], true);
  EXPECT_TRUE(by_name.count("operations/status"));
  EXPECT_TRUE(by_name.count("settings"));
  EXPECT_FALSE(by_name.count("environments/status"));
  EXPECT_EQ(by_name.size(), 21u);  // 11 kinds, 10 with status
  EXPECT_EQ(client_->Get("/version").Json()["major"], "1");
}

}  // namespace
}  // namespace jw::apiserver
