// Listen addresses ("host:port") of the process's HTTP listeners (readiness,
// metrics, profiling); HttpServer::Bind (http_server.h) binds them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/error/error.h"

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

}  // namespace jw::net
