#include "kube/metrics/server.h"

#include <httplib.h>

#include <cerrno>
#include <charconv>
#include <chrono>

namespace jw::kube::metrics {

Result<std::unique_ptr<Server>> Server::Listen(const Registry& registry,
                                               std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(fmt::format("invalid metrics address \"{}\": missing port", address));
  }
  std::string host(address.substr(0, colon));
  if (host.empty()) host = "0.0.0.0";
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string_view port_text = address.substr(colon + 1);
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return Fail(fmt::format("invalid metrics address \"{}\": bad port", address));
  }

  std::unique_ptr<Server> server(new Server());
  server->http_ = std::make_unique<httplib::Server>();
  // The library's default sets SO_REUSEPORT, which lets a second process bind
  // the same port silently; SO_REUSEADDR alone still allows a quick restart.
  server->http_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server->http_->Get("/metrics", [&registry](const httplib::Request&, httplib::Response& res) {
    res.set_content(registry.Expose(), std::string(kTextContentType).c_str());
  });
  errno = 0;
  bool bound = port == 0 ? (port = server->http_->bind_to_any_port(host)) >= 0
                         : server->http_->bind_to_port(host, port);
  if (!bound) {
    std::string what = fmt::format("unable to listen on \"{}\"", address);
    return Fail(errno != 0 ? ErrnoError(errno, what) : Error(what));
  }
  server->port_ = port;
  Server* self = server.get();
  server->thread_ = std::jthread([self] {
    self->http_->listen_after_bind();
    self->finished_ = true;
  });
  return server;
}

Server::~Server() {
  if (!thread_.joinable()) return;  // never got past binding
  // stop() only acts once the listener loop runs, so repeat it until the
  // thread has left the loop.
  while (!finished_) {
    http_->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  thread_.join();
}

}  // namespace jw::kube::metrics
