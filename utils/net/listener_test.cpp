/*
 * Checks address splitting and service lookup against a small services file written to the test
 * temp directory. One table holds addresses that must parse, with their host and port; the other
 * holds malformed ones with the exact error text. The last test relies on the machine's own
 * services file for the default argument.
 */
#include "utils/net/listener.h"

#include <gtest/gtest.h>

#include <fstream>

namespace jw::net {
namespace {

// A services file with names, aliases, comments and a service that is not TCP.
std::string ServicesFile() {
  // Each call rewrites the same path with the same text. The temporary stream closes at the end of
  // its statement, so the content is on disk before the path is returned.
  std::string path = ::testing::TempDir() + "/listener-test-services";
  std::ofstream(path) << "# Network services\n"
                         "http\t\t80/tcp\t\twww\t\t# WorldWideWeb HTTP\n"
                         "http\t\t80/udp\n"
                         "\n"
                         "metrics 9100/tcp node-exporter prom\n"
                         "syslog\t\t514/udp\n"
                         "broken\t\tx/tcp\n";
  return path;
}

TEST(ParseListenAddress, SplitsHostAndPort) {
  struct Case {
    std::string_view address;
    std::string host;
    int port;
  };
  const std::string services = ServicesFile();
  // The rows cover the empty address, aliases ("www" gives 80, "prom" gives 9100) and an IPv6
  // zone, which stays part of the host.
  for (const Case& c :
       {Case{":8081", "0.0.0.0", 8081}, Case{"localhost:10001", "localhost", 10001},
        Case{"[::1]:80", "::1", 80}, Case{"127.0.0.1:0", "127.0.0.1", 0}, Case{"", "0.0.0.0", 80},
        Case{":http", "0.0.0.0", 80}, Case{"localhost:www", "localhost", 80},
        Case{"[::]:prom", "::", 9100}, Case{"[fe80::1%eth0]:metrics", "fe80::1%eth0", 9100}}) {
    auto parsed = ParseListenAddress(c.address, services);
    // ASSERT stops here on failure, because the lines below dereference the result.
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
  const std::string services = ServicesFile();
  // "syslog" is listed for udp alone, "broken" has no numeric port and "HTTP" differs in case, so
  // all three end as unknown ports.
  for (const Case& c : {Case{"localhost", "address localhost: missing port in address"},
                        Case{"localhost:", "address localhost:: invalid port"},
                        Case{"localhost:gopher", "address localhost:gopher: unknown port"},
                        Case{":syslog", "address :syslog: unknown port"},
                        Case{":broken", "address :broken: unknown port"},
                        Case{":HTTP", "address :HTTP: unknown port"},
                        Case{"localhost:70000", "address localhost:70000: invalid port"},
                        Case{":-1", "address :-1: invalid port"},
                        Case{"::1:80", "address ::1:80: too many colons in address"},
                        Case{"[::1]", "address [::1]: missing port in address"},
                        Case{"[::1:80", "address [::1:80: missing ']' in address"},
                        Case{"[::1]80", "address [::1]80: missing port in address"}}) {
    auto parsed = ParseListenAddress(c.address, services);
    ASSERT_FALSE(parsed.has_value()) << c.address;
    EXPECT_EQ(parsed.error().Message(), c.error);
  }
}

// The default services file is the system's.
TEST(ParseListenAddress, LooksUpServiceNamesInTheSystemsServicesFile) {
  auto parsed = ParseListenAddress(":http");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  EXPECT_EQ(parsed->port, 80);
  // A path that cannot be opened yields an empty optional, not an error.
  EXPECT_FALSE(LookupServicePort("http", "/nonexistent/services"));
}

}  // namespace
}  // namespace jw::net
