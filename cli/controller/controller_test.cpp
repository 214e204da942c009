/*
 * Exercises the readiness server over real loopback connections and checks the flags that New
 * adds. The server tests bind to port 0 where they need a working listener, so they do not depend
 * on a fixed free port. Served runs the accept loop on its own thread while the test thread acts
 * as the client, and its Stop hands back the result of Serve once that thread has ended.
 */
#include "cli/controller/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace jw::cli::controller {
namespace {

using ::testing::HasSubstr;

// A readiness server on a free loopback port, served on a thread of the test.
class Served {
 public:
  Served() {
    auto bound = ReadinessServer::Bind("127.0.0.1:0");
    EXPECT_TRUE(bound.has_value()) << bound.error().Message();
    server_ = std::move(*bound);
    thread_ = std::jthread([this] { result_ = server_->Serve(); });
  }
  // The thread ignores its stop token, so without this call the join in the jthread destructor
  // would wait for Serve forever.
  ~Served() { server_->Shutdown(); }
  int Port() const { return server_->Port(); }
  ReadinessServer& server() { return *server_; }
  // Stops and answers what Serve returned.
  Result<void> Stop() {
    server_->Shutdown();
    // The join makes result_ readable without a race, since the thread writes it last. The
    // joinable check lets Stop be called again.
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  std::unique_ptr<ReadinessServer> server_;
  Result<void> result_;
  // Declared last, so it is destroyed and joined first, while the server and result it uses still
  // exist.
  std::jthread thread_;
};

TEST(ReadinessServerTest, AnswersReadyzForAnyMethodAndNotFoundElsewhere) {
  Served served;
  httplib::Client client("127.0.0.1", served.Port());
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/readyz", 200, "ok"},     {"HEAD", "/readyz", 200, ""},
      {"POST", "/readyz", 200, "ok"},    {"PUT", "/readyz", 200, "ok"},
      {"DELETE", "/readyz", 200, "ok"},  {"GET", "/readyz/", 404, ""},
      {"GET", "/healthz", 404, ""},      {"POST", "/", 404, ""},
      {"GET", "/readyz?x=1", 200, "ok"},
  };
  for (const Case& c : cases) {
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    auto res = client.send(req);
    ASSERT_TRUE(res) << c.method << " " << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    // Bodies are compared for status 200 only; the empty bodies in the 404 rows are not checked.
    if (c.status == 200) {
      EXPECT_EQ(res->body, c.body) << c.method << " " << c.path;
      if (c.method == "HEAD") {
        // HEAD announces the length of "ok" but carries no body.
        EXPECT_EQ(res->get_header_value("Content-Length"), "2");
      }
    }
  }
  EXPECT_TRUE(served.Stop().has_value());
}

TEST(ReadinessServerTest, SecondServerOnTheSameAddressFails) {
  Served first;
  // The first server still holds the port the system chose, so this bind has to fail rather than
  // share it.
  auto second = ReadinessServer::Bind(fmt::format("127.0.0.1:{}", first.Port()));
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(second.error().Message(), HasSubstr("address already in use"));
  EXPECT_THAT(second.error().Message(),
              HasSubstr(fmt::format("listen tcp 127.0.0.1:{}", first.Port())));
}

TEST(ReadinessServerTest, MalformedAddressesAreErrors) {
  // One case per rule: no colon, a colon left in the host, an empty port, a port that is not a
  // number, one above 65535, and an opening bracket without its partner.
  for (std::string_view address :
       {"8081", "::8081", "localhost:", ":no-such-service", ":70000", "[::1:80"}) {
    auto server = ReadinessServer::Bind(address);
    EXPECT_FALSE(server.has_value()) << address;
    if (!server) {
      EXPECT_THAT(server.error().Message(), HasSubstr(address)) << address;
    }
  }
}

TEST(ReadinessServerTest, ShutdownBeforeServeMakesServeReturnAtOnce) {
  auto server = ReadinessServer::Bind("127.0.0.1:0");
  ASSERT_TRUE(server.has_value());
  (*server)->Shutdown();
  // Shutdown found nothing serving and did not wait; Serve now sees the recorded stop and returns
  // success without entering the accept loop.
  EXPECT_TRUE((*server)->Serve().has_value());
}

TEST(ReadinessServerTest, ServesKeptAliveConnectionsUntilShutdown) {
  Served served;
  httplib::Client client("127.0.0.1", served.Port());
  client.set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    auto res = client.Get("/readyz");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "ok");
  }
  // An open idle connection would hold the shutdown for the idle timeout.
  client.stop();
  EXPECT_TRUE(served.Stop().has_value());
  // A fresh client has to open a new connection, which shows that the port no longer accepts any.
  httplib::Client after("127.0.0.1", served.Port());
  after.set_connection_timeout(std::chrono::milliseconds(500));
  EXPECT_FALSE(after.Get("/readyz"));
}

TEST(ControllerNewTest, AddsTheClusterAndHealthFlags) {
  auto [store, root] = New("service", true, "", {}, "");
  struct Case {
    std::string name, shorthand, default_value, usage;
  };
  const Case cases[] = {
      {"kubeconfig", "k", "", "Path to a kubeconfig. Only required if outside of the mgmt-cluster"},
      {"health-address", "", ":8081", "Bind address of the health endpoint."},
      {"health-enabled", "", "true", "If health endpoint should be started."},
  };
  for (const Case& c : cases) {
    Flag* flag = root.PersistentFlags().Lookup(c.name);
    ASSERT_NE(flag, nullptr) << c.name;
    EXPECT_EQ(flag->Shorthand(), c.shorthand);
    EXPECT_EQ(flag->DefaultString(), c.default_value);
    EXPECT_EQ(flag->Usage(), c.usage);
  }
  // The daemon hooks of a service stay in place behind the wrapper.
  EXPECT_TRUE(root.PreRun());
  // New replaces only the pre-run hook, so this one must come from the framework underneath.
  EXPECT_TRUE(root.PostRun());
}

}  // namespace
}  // namespace jw::cli::controller
