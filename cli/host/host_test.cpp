#include "cli/host/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <optional>
#include <thread>

#include "utils/task/group.h"

namespace jw::cli::host {
namespace {

using ::testing::HasSubstr;

// A readiness server on a free loopback port, served on a thread of the test.
class Served {
 public:
  explicit Served(std::shared_ptr<const HealthChecks> health = nullptr) {
    auto bound = ReadinessServer::Bind("127.0.0.1:0", std::move(health));
    EXPECT_TRUE(bound.has_value()) << bound.error().Message();
    server_ = std::move(*bound);
    serving_.Go("readiness", [this](std::stop_token stop) { return server_->Run(stop); });
  }
  int Port() const { return server_->Port(); }
  // Stops and answers what Run returned.
  Result<void> Stop() { return serving_.Stop(); }

 private:
  std::unique_ptr<ReadinessServer> server_;
  task::Group serving_;  // stopped before the server goes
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
      {"GET", "/healthz/", 404, ""},     {"POST", "/", 404, ""},
      {"GET", "/readyz?x=1", 200, "ok"},
  };
  for (const Case& c : cases) {
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    auto res = client.send(req);
    ASSERT_TRUE(res) << c.method << " " << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    if (c.status == 200) {
      EXPECT_EQ(res->body, c.body) << c.method << " " << c.path;
      if (c.method == "HEAD") {
        EXPECT_EQ(res->get_header_value("Content-Length"), "2");
      }
    }
  }
  EXPECT_TRUE(served.Stop().has_value());
}

// /healthz follows the checks added while they are registered: alive without
// any, 500 with the failed check's name and error, alive again once that
// check's registration is gone (also when it was moved first).
TEST(ReadinessServerTest, HealthzAnswersFromTheRegisteredChecks) {
  auto health = std::make_shared<HealthChecks>();
  Served served(health);
  httplib::Client client("127.0.0.1", served.Port());
  auto healthz = [&client] {
    auto res = client.Get("/healthz");
    return res ? std::make_pair(res->status, res->body) : std::make_pair(0, std::string());
  };
  EXPECT_EQ(healthz(), std::make_pair(200, std::string("ok")));

  std::atomic<bool> stuck = false;
  HealthChecks::Registration passing = health->Add("cache", [] { return Result<void>(); });
  std::optional<HealthChecks::Registration> worker =
      health->Add("manager", [&stuck]() -> Result<void> {
        if (stuck) return Fail(Error("a worker is stuck"));
        return {};
      });
  EXPECT_EQ(healthz(), std::make_pair(200, std::string("ok")));
  stuck = true;
  EXPECT_EQ(healthz(), std::make_pair(500, std::string("manager: a worker is stuck")));
  HealthChecks::Registration moved = std::move(*worker);
  worker.reset();  // the moved-from registration removes nothing
  EXPECT_EQ(healthz().first, 500);
  moved = HealthChecks::Registration();
  EXPECT_EQ(healthz(), std::make_pair(200, std::string("ok")));
  EXPECT_TRUE(served.Stop().has_value());
}

TEST(ReadinessServerTest, SecondServerOnTheSameAddressFails) {
  Served first;
  auto second = ReadinessServer::Bind(fmt::format("127.0.0.1:{}", first.Port()));
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(second.error().Message(), HasSubstr("address already in use"));
  EXPECT_THAT(second.error().Message(),
              HasSubstr(fmt::format("listen tcp 127.0.0.1:{}", first.Port())));
}

TEST(ReadinessServerTest, MalformedAddressesAreErrors) {
  for (std::string_view address :
       {"8081", "::8081", "localhost:", ":no-such-service", ":70000", "[::1:80"}) {
    auto server = ReadinessServer::Bind(address);
    EXPECT_FALSE(server.has_value()) << address;
    if (!server) {
      EXPECT_THAT(server.error().Message(), HasSubstr(address)) << address;
    }
  }
}

TEST(ReadinessServerTest, AStopBeforeRunMakesRunReturnAtOnce) {
  auto server = ReadinessServer::Bind("127.0.0.1:0");
  ASSERT_TRUE(server.has_value());
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_TRUE((*server)->Run(stopped.get_token()).has_value());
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
  httplib::Client after("127.0.0.1", served.Port());
  after.set_connection_timeout(std::chrono::milliseconds(500));
  EXPECT_FALSE(after.Get("/readyz"));
}

// A loopback address that nothing listens on (a port the system just handed
// out and took back).
std::string FreeAddress() {
  auto probe = ReadinessServer::Bind("127.0.0.1:0");
  EXPECT_TRUE(probe.has_value());
  return fmt::format("127.0.0.1:{}", probe ? (*probe)->Port() : 0);
}

// What /readyz answers at `address` right now (0: nothing listens).
int ReadyzStatus(const std::string& address) {
  auto colon = address.rfind(':');
  httplib::Client client(address.substr(0, colon), std::stoi(address.substr(colon + 1)));
  client.set_connection_timeout(std::chrono::seconds(2));
  auto res = client.Get("/readyz");
  return res ? res->status : 0;
}

// The host's pre-run hook around a program's own one: the readiness server
// answers before the program's hook and its run function (where the manager
// starts) are called, the hook's result is the command's, and the server is
// gone once the execution has returned (its owner joined it).
TEST(ControllerHostTest, ReadinessAnswersBeforeTheHooksItWrapsAndTheirResultIsPassedOn) {
  struct Case {
    std::string name;
    bool health_enabled;
    bool previous_fails;
    int readyz_in_previous, readyz_in_run;
  };
  const Case cases[] = {
      {"hook succeeds", true, false, 200, 200},
      {"hook fails", true, true, 200, -1},
      {"health disabled", false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [store, root] = New({.type = "tool", .primary = true});
    const std::string address = FreeAddress();
    int readyz_in_previous = -1, readyz_in_run = -1;
    root.SetPreRun(WithReadiness([&](Command&, Args) -> Result<void> {
      readyz_in_previous = ReadyzStatus(address);
      if (c.previous_fails) return Fail(Error("previous hook failed"));
      return {};
    }));
    root.SetRun([&](Command&, Args) -> Result<void> {
      readyz_in_run = ReadyzStatus(address);
      return {};
    });
    const std::vector<std::string> args = {
        "--health-address", address,
        fmt::format("--health-enabled={}", c.health_enabled ? "true" : "false")};
    Result<void> done = Execute(args);
    EXPECT_EQ(done.has_value(), !c.previous_fails);
    if (!done) {
      EXPECT_THAT(done.error().Message(), HasSubstr("previous hook failed"));
    }
    EXPECT_EQ(readyz_in_previous, c.readyz_in_previous);
    EXPECT_EQ(readyz_in_run, c.readyz_in_run);
    EXPECT_EQ(ReadyzStatus(address), 0);
  }
}

}  // namespace
}  // namespace jw::cli::host
