// Listen addresses ("host:port") and binding a cpp-httplib server to one, the
// same way for every HTTP listener of the process (readiness, metrics,
// profiling).
//
//   httplib::Server http;
//   ... routes, timeouts ...
//   Result<int> port = net::BindHttpServer(http, ":8081");
//   if (!port) return Fail(port.error());   // "listen tcp :8081: bind: address already in use"
//   http.listen_after_bind();
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/error/error.h"

namespace httplib {
class Server;
}

namespace jw::net {

struct ListenAddress {
  std::string host;  // "0.0.0.0" when the address names no host
  int port = 0;      // 0: any free port
};

// Splits "host:port": ":8081" is every interface, "localhost:8081" a name,
// "[::1]:8081" an IPv6 address in brackets; the port is 0..65535. Errors read
// "address <address>: missing port in address" (or "too many colons in
// address", "invalid port").
Result<ListenAddress> ParseListenAddress(std::string_view address);

// Connections served at the same time by a server that BindHttpServer bound;
// more wait for a free thread.
inline constexpr size_t kServingThreads = 4;

// Binds `server` to `address` and starts listening (serve with
// listen_after_bind), to be served by kServingThreads threads. The socket gets SO_REUSEADDR, so that a restarted
// process can bind at once, but not the library's default SO_REUSEPORT, which
// would let a second process share a port in use silently instead of failing.
// Returns the bound port (the chosen one for port 0). Errors read
// "listen tcp <address>: ..." around the parse error or the system's
// ("bind: address already in use").
Result<int> BindHttpServer(httplib::Server& server, std::string_view address);

}  // namespace jw::net
