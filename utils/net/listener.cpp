/*
 * Turns a listen address into a host and a numeric port without opening a socket.
 * ParseListenAddress splits the text and decides whether the port is a number or a name. A name
 * goes to LookupServicePort, which scans the services file afresh on each call, so no state is
 * kept between calls.
 */
#include "utils/net/listener.h"

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace jw::net {

std::optional<int> LookupServicePort(std::string_view service, const std::string& services_file) {
  // The file is a few hundred lines; it is read no further than kMaxBytes.
  constexpr size_t kMaxBytes = 1 << 20;
  if (service.empty() || service.size() > 64) return std::nullopt;
  std::ifstream in(services_file);
  std::string line;
  size_t read = 0;
  // A file that cannot be opened fails the first getline, so the lookup ends with nothing.
  while (read < kMaxBytes && std::getline(in, line)) {
    read += line.size() + 1;
    // Without a '#', find gives npos and substr keeps the whole line.
    std::istringstream fields(line.substr(0, line.find('#')));
    std::string name, port_proto;
    if (!(fields >> name >> port_proto)) continue;
    size_t slash = port_proto.find('/');
    if (slash == std::string::npos || port_proto.substr(slash + 1) != "tcp") continue;
    bool match = name == service;
    for (std::string alias; !match && fields >> alias;) match = alias == service;
    if (!match) continue;
    int port = -1;
    auto [end, ec] = std::from_chars(port_proto.data(), port_proto.data() + slash, port);
    // The digits must reach the slash: "x/tcp" is passed over and the scan goes on to later lines.
    if (ec == std::errc() && end == port_proto.data() + slash && port >= 0 && port <= 65535) {
      return port;
    }
  }
  return std::nullopt;
}

Result<ListenAddress> ParseListenAddress(std::string_view address,
                                         const std::string& services_file) {
  // An empty address is the HTTP port on every interface, as Go's servers take it.
  if (address.empty()) address = ":http";
  // Captured after the default is applied, so a failure on an empty address quotes ":http".
  auto fail = [address](std::string_view why) {
    return Fail(fmt::format("address {}: {}", address, why));
  };
  std::string_view host, port_text;
  if (address.starts_with('[')) {
    // "[host]:port": the brackets hold an IPv6 address and its colons.
    size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == address.size() || address[close + 1] != ':') {
      return fail("missing port in address");
    }
    host = address.substr(1, close - 1);
    port_text = address.substr(close + 2);
    if (host.find_first_of("[]") != std::string_view::npos)
      return fail("unexpected '[' in address");
  } else {
    // Splitting at the last colon leaves "::1" as the host of "::1:80", which the check below
    // rejects for its colons.
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = address.substr(0, colon);
    port_text = address.substr(colon + 1);
    if (host.find_first_of(":[]") != std::string_view::npos) {
      return fail("too many colons in address");
    }
  }
  // Signs count as numeric, so "-1" is reported as an invalid port and not looked up as a name.
  bool is_name =
      !port_text.empty() && port_text.find_first_not_of("0123456789-+") != std::string_view::npos;
  if (is_name) {
    std::optional<int> named = LookupServicePort(port_text, services_file);
    if (!named) return fail("unknown port");
    return ListenAddress{host.empty() ? "0.0.0.0" : std::string(host), *named};
  }
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port < 0 || port > 65535) {
    return fail("invalid port");
  }
  return ListenAddress{host.empty() ? "0.0.0.0" : std::string(host), port};
}

}  // namespace jw::net
