// Listen addresses ("host:port") of the process's HTTP listeners (readiness,
// metrics, profiling); HttpServer::Bind (http_server.h) binds them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error/error.h"

namespace jw::net {

struct ListenAddress {
  std::string host;  // "0.0.0.0" when the address names no host
  int port = 0;      // 0: any free port
};

// Splits "host:port" as Go's listeners do: ":8081" is every interface,
// "localhost:8081" a name, "[::1]:8081" an IPv6 address in brackets; the port
// is 0..65535 or a TCP service name of `services_file` (":http" is port 80);
// an empty address is ":http". Errors read "address <address>: missing port
// in address" (or "too many colons in address", "invalid port", "unknown
// port" for a name the services file does not list).
Result<ListenAddress> ParseListenAddress(std::string_view address,
                                         const std::string& services_file = "/etc/services");

// The port of a TCP service in a services file ("http 80/tcp www"), by name or
// alias; nothing when the file does not list it or cannot be read.
std::optional<int> LookupServicePort(std::string_view service, const std::string& services_file);

}  // namespace jw::net
