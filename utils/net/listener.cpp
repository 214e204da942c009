#include "utils/net/listener.h"

#include <fmt/format.h>

#include <charconv>

namespace jw::net {

Result<ListenAddress> ParseListenAddress(std::string_view address) {
  auto fail = [address](std::string_view why) {
    return Fail(fmt::format("address {}: {}", address, why));
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port_text = address.substr(colon + 1);
  bool bracketed = host.starts_with('[') && host.ends_with(']') && host.size() >= 2;
  if (bracketed) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return fail("too many colons in address");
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
