// The HTTP listener that serves a registry at /metrics.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "kube/metrics/registry.h"
#include "utils/error/error.h"

namespace jw::net {
class HttpServer;
}

namespace jw::kube::metrics {

class Server {
 public:
  // Binds `address` ("host:port"; an empty host means every interface, port
  // 0 any free port) for serving `registry`. A bind failure is an error. The
  // registry must outlive the server.
  static Result<std::unique_ptr<Server>> Listen(const Registry& registry, std::string_view address);
  ~Server();

  // Serves /metrics on the calling thread until `stop` fires.
  Result<void> Run(std::stop_token stop);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port (useful with port 0).
  int Port() const { return port_; }

 private:
  Server() = default;

  std::unique_ptr<net::HttpServer> http_;
  int port_ = 0;
};

}  // namespace jw::kube::metrics
