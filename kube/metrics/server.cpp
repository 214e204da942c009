/*
 * Binds a listener and answers GET /metrics with the registry's text, rendered anew for each
 * request. The handler keeps a reference to the registry.
 */
#include "kube/metrics/server.h"

#include "utils/net/http_server.h"

namespace jw::kube::metrics {

Result<std::unique_ptr<Server>> Server::Listen(const Registry& registry, std::string_view address) {
  std::unique_ptr<Server> server(new Server());
  server->http_ = std::make_unique<net::HttpServer>();
  server->http_->Handle("GET", "/metrics",
                        [&registry](const net::HttpRequest&, net::HttpResponder& out) {
                          (void)out.Reply(200, kTextContentType, registry.Expose());
                        });
  auto port = server->http_->Bind(address);
  if (!port) return Fail(port.error());
  server->port_ = *port;
  return server;
}

// Defined here because destroying http_ needs the complete HttpServer, which the header only
// declares.
Server::~Server() = default;

Result<void> Server::Run(std::stop_token stop) {
  return http_->Run(stop);
}

}  // namespace jw::kube::metrics
