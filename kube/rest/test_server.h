// Test servers of the REST client tests: a small certificate authority made
// with the openssl command, and HTTP(S) servers on loopback.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "kube/rest/test_support.h"

namespace jw::kube::rest::testing {

// A CA with a server certificate for 127.0.0.1/localhost and a client
// certificate, all PEM files in one directory (EC P-256, one day).
struct Pki {
  std::string dir;
  std::string ca_cert() const { return dir + "/ca.crt"; }
  std::string server_cert() const { return dir + "/server.crt"; }
  std::string server_key() const { return dir + "/server.key"; }
  std::string client_cert() const { return dir + "/client.crt"; }
  std::string client_key() const { return dir + "/client.key"; }
};

// Makes the files with the openssl command; false when that fails.
inline bool MakePki(const std::string& dir) {
  std::string script = R"(set -e
cd ")" + dir + R"("
openssl ecparam -name prime256v1 -genkey -noout -out ca.key
openssl req -x509 -new -key ca.key -subj /CN=test-ca -days 1 -out ca.crt
for who in server client; do
  openssl ecparam -name prime256v1 -genkey -noout -out $who.pk1
  openssl pkcs8 -topk8 -nocrypt -in $who.pk1 -out $who.key
  openssl req -new -key $who.key -subj /CN=$who -out $who.csr
done
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:api.test\n' > server.ext
printf 'extendedKeyUsage=clientAuth\n' > client.ext
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 1 -extfile server.ext -out server.crt
openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 1 -extfile client.ext -out client.crt
)";
  WriteFile(dir + "/make.sh", script, 0755);
  return std::system(("sh " + dir + "/make.sh >" + dir + "/make.log 2>&1").c_str()) == 0;
}

// An HTTP or HTTPS server on a free loopback port, serving on its own thread
// until destroyed. Register handlers on server() before Start().
class TestServer {
 public:
  TestServer() : server_(std::make_unique<httplib::Server>()) {}
  // HTTPS with the PKI's server certificate; with `client_ca` clients must
  // present a certificate signed by it.
  explicit TestServer(const Pki& pki, bool require_client_cert = false)
      : server_(std::make_unique<httplib::SSLServer>(
            pki.server_cert().c_str(), pki.server_key().c_str(),
            require_client_cert ? pki.ca_cert().c_str() : nullptr)),
        tls_(true) {}
  ~TestServer() { Stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  httplib::Server& server() { return *server_; }
  bool valid() const { return server_->is_valid(); }

  void Start() {
    server_->set_tcp_nodelay(true);  // else replies wait for delayed ACKs
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Stop() {
    stopping_ = true;
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  // Long-running handlers end when this turns true.
  bool stopping() const { return stopping_; }

  int port() const { return port_; }
  std::string url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace jw::kube::rest::testing
