// The HTTP listener that serves a registry at /metrics.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "kube/metrics/registry.h"
#include "utils/error/error.h"

namespace jw::net {
class HttpServer;
}

namespace jw::kube::metrics {

class Server {
 public:
  // Binds `address` ("host:port"; an empty host means every interface, port
  // 0 any free port) and serves `registry` on a thread of its own until the
  // Server is destroyed. A bind failure is an error. The registry must
  // outlive the server.
  static Result<std::unique_ptr<Server>> Listen(const Registry& registry, std::string_view address);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port (useful with port 0).
  int Port() const { return port_; }

 private:
  Server() = default;

  std::unique_ptr<net::HttpServer> http_;
  int port_ = 0;
  std::jthread thread_;  // declared last: joined before the server goes
};

}  // namespace jw::kube::metrics
