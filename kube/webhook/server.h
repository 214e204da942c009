// A small HTTPS server for admission webhooks.
//
//   webhook::Server server({.port = 9443, .cert_dir = dir});
//   server.Register(ValidatePath(group, "v1", "Definition"), validate);
//   Result<int> port = server.Start();   // serves on a thread of its own
//   ...
//   server.Stop();                       // also done by the destructor
//
// It answers POSTs of an AdmissionReview at the registered paths and 404
// elsewhere. The certificate and key are read from cert_dir (tls.crt,
// tls.key) when it starts. Connections are served one after another on the
// server's thread, one request each: a request line and headers of up to
// 16 KiB, a body of up to max_body_bytes announced by Content-Length, read
// and written within `timeout`.
//
// The TLS library is loaded when the server starts, not when the program
// does: a process that never serves webhooks never maps it.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kube/webhook/admission.h"
#include "utils/error/error.h"
#include "utils/fd/unique_fd.h"

namespace jw::kube::webhook {

struct ServerOptions {
  std::string host;  // empty: every interface
  int port = 9443;   // 0: any free port
  std::string cert_dir;
  std::string cert_name = "tls.crt";
  std::string key_name = "tls.key";
  std::chrono::milliseconds timeout{10000};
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

  // Before Start.
  void Register(std::string path, Validate validate);
  bool HasHandlers() const { return !handlers_.empty(); }

  // Loads the TLS identity, binds and starts serving; the bound port.
  Result<int> Start();
  // Stops serving and joins the thread; harmless when not started.
  void Stop();
  int Port() const { return port_; }

 private:
  struct Tls;
  void Serve();
  void ServeConnection(int fd);
  std::string Answer(const std::string& method, const std::string& path, const std::string& body);

  ServerOptions options_;
  std::map<std::string, Validate> handlers_;
  std::unique_ptr<Tls> tls_;
  UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::jthread thread_;
};

}  // namespace jw::kube::webhook
