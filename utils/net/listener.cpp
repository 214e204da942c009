#include "utils/net/listener.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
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

Result<int> BindHttpServer(httplib::Server& server, std::string_view address) {
  auto parsed = ParseListenAddress(address);
  if (!parsed) return Fail(Errorf("listen tcp {}: {}", address, parsed.error()));
  // The library's default pool has max(8, cores - 1) threads, all started
  // before the first connection is accepted. These listeners answer short
  // requests from a few clients; four threads serve them with less memory and
  // a quicker first answer.
  server.new_task_queue = [] { return new httplib::ThreadPool(kServingThreads); };
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  errno = 0;
  int port = parsed->port;
  bool bound = port == 0 ? (port = server.bind_to_any_port(parsed->host)) > 0
                         : server.bind_to_port(parsed->host, port);
  if (!bound) {
    int err = errno;
    return Fail(err != 0 ? Errorf("listen tcp {}: {}", address, ErrnoError(err, "bind"))
                         : Errorf("listen tcp {}: cannot bind", address));
  }
  return port;
}

}  // namespace jw::net
