#include "kube/metrics/server.h"

#include <httplib.h>

#include <chrono>

#include "utils/net/listener.h"

namespace jw::kube::metrics {

Result<std::unique_ptr<Server>> Server::Listen(const Registry& registry,
                                               std::string_view address) {
  std::unique_ptr<Server> server(new Server());
  server->http_ = std::make_unique<httplib::Server>();
  server->http_->Get("/metrics", [&registry](const httplib::Request&, httplib::Response& res) {
    res.set_content(registry.Expose(), std::string(kTextContentType).c_str());
  });
  auto port = net::BindHttpServer(*server->http_, address);
  if (!port) return Fail(port.error());
  server->port_ = *port;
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
