#include "utils/net/listener.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace jw::net {
namespace {

TEST(ParseListenAddress, SplitsHostAndPort) {
  struct Case {
    std::string_view address;
    std::string host;
    int port;
  };
  for (const Case& c : {Case{":8081", "0.0.0.0", 8081}, Case{"localhost:10001", "localhost", 10001},
                        Case{"[::1]:80", "::1", 80}, Case{"127.0.0.1:0", "127.0.0.1", 0}}) {
    auto parsed = ParseListenAddress(c.address);
    ASSERT_TRUE(parsed.has_value()) << c.address << ": " << parsed.error().Message();
    EXPECT_EQ(parsed->host, c.host) << c.address;
    EXPECT_EQ(parsed->port, c.port) << c.address;
  }
}

TEST(ParseListenAddress, RejectsMalformedAddresses) {
  struct Case {
    std::string_view address;
    std::string_view error;
  };
  for (const Case& c : {Case{"localhost", "address localhost: missing port in address"},
                        Case{"localhost:", "address localhost:: invalid port"},
                        Case{"localhost:http", "address localhost:http: invalid port"},
                        Case{"localhost:70000", "address localhost:70000: invalid port"},
                        Case{":-1", "address :-1: invalid port"},
                        Case{"::1:80", "address ::1:80: too many colons in address"}}) {
    auto parsed = ParseListenAddress(c.address);
    ASSERT_FALSE(parsed.has_value()) << c.address;
    EXPECT_EQ(parsed.error().Message(), c.error);
  }
}

TEST(BindHttpServer, ServesOnTheChosenPort) {
  httplib::Server http;
  http.Get("/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("pong", "text/plain");
  });
  auto port = BindHttpServer(http, "127.0.0.1:0");
  ASSERT_TRUE(port.has_value()) << port.error().Message();
  ASSERT_GT(*port, 0);
  std::jthread serving([&http] { http.listen_after_bind(); });
  httplib::Client client("127.0.0.1", *port);
  auto res = client.Get("/ping");
  http.stop();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "pong");
}

// Without SO_REUSEPORT a second listener on a port in use fails instead of
// sharing the port with the first.
TEST(BindHttpServer, APortInUseIsAnError) {
  httplib::Server first;
  auto port = BindHttpServer(first, "127.0.0.1:0");
  ASSERT_TRUE(port.has_value()) << port.error().Message();
  httplib::Server second;
  std::string address = fmt::format("127.0.0.1:{}", *port);
  auto taken = BindHttpServer(second, address);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().Message(),
            fmt::format("listen tcp {}: bind: address already in use", address));
}

TEST(BindHttpServer, AMalformedAddressIsAnError) {
  httplib::Server http;
  auto bound = BindHttpServer(http, "localhost");
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().Message(),
            "listen tcp localhost: address localhost: missing port in address");
}

}  // namespace
}  // namespace jw::net
