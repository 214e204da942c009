// A small HTTPS server for admission webhooks.
//
//   webhook::Server server({.port = 9443, .cert_dir = dir});
//   server.Register(ValidatePath(group, "v1", "Definition"), validate);
//   Result<int> port = server.Bind();    // loads the identity and listens
//   server.Run(stop);                    // serves until `stop` fires
//
// It answers POSTs of an AdmissionReview at the registered paths and 404
// elsewhere. The certificate and key are read from cert_dir (tls.crt,
// tls.key) when it binds. Connections are served like the process's other
// endpoints (net::HttpServer), each on a thread of its own, one request each:
// the TLS handshake and the request head within the head deadline, and
// everything from the accept to the end of the answer within `timeout`. A
// client that goes away while it is answered fails that write only (no
// SIGPIPE reaches the process).
//
// The TLS library is loaded when the server binds, not when the program
// does: a process that never serves webhooks never maps it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "kube/webhook/admission.h"
#include "utils/error/error.h"
#include "utils/net/http_server.h"

namespace jw::kube::webhook {

struct ServerOptions {
  std::string host;  // empty: every interface
  int port = 9443;   // 0: any free port
  std::string cert_dir;
  std::string cert_name = "tls.crt";
  std::string key_name = "tls.key";
  // From a connection's accept to the end of its answer.
  std::chrono::milliseconds timeout{10000};
  // The TLS handshake and the request head, from the accept.
  std::chrono::milliseconds header_timeout{2000};
  std::size_t max_body_bytes = 3 << 20;
};

// The folder of serving certificates when none is given:
// $TMPDIR/k8s-webhook-server/serving-certs.
std::string DefaultCertDir();

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Before Bind.
  void Register(std::string path, Validate validate);
  bool HasHandlers() const { return !handlers_.empty(); }

  // Loads the TLS identity and listens; the bound port.
  Result<int> Bind();
  // Serves until `stop` fires, then closes the listener and the open
  // connections. An error when it was never bound.
  Result<void> Run(std::stop_token stop);
  int Port() const { return port_; }

 private:
  struct Tls;

  ServerOptions options_;
  std::map<std::string, Validate> handlers_;
  std::shared_ptr<Tls> tls_;
  std::unique_ptr<net::HttpServer> http_;
  int port_ = 0;
};

}  // namespace jw::kube::webhook
