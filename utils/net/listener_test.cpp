#include "utils/net/listener.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace jw::net
