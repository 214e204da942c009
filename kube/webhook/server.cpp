#include "kube/webhook/server.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace jw::kube::webhook {

namespace {

// The few OpenSSL functions the server uses, resolved from libssl when a
// server starts.
struct SslApi {
  void* (*TLS_server_method)();
  void* (*SSL_CTX_new)(const void*);
  void (*SSL_CTX_free)(void*);
  int (*SSL_CTX_use_certificate_chain_file)(void*, const char*);
  int (*SSL_CTX_use_PrivateKey_file)(void*, const char*, int);
  int (*SSL_CTX_check_private_key)(const void*);
  void* (*SSL_new)(void*);
  void (*SSL_free)(void*);
  int (*SSL_set_fd)(void*, int);
  int (*SSL_accept)(void*);
  int (*SSL_read)(void*, void*, int);
  int (*SSL_write)(void*, const void*, int);
  int (*SSL_shutdown)(void*);
  unsigned long (*ERR_get_error)();
  void (*ERR_error_string_n)(unsigned long, char*, std::size_t);
};

constexpr int kPemFile = 1;  // SSL_FILETYPE_PEM

Result<const SslApi*> LoadSsl() {
  static const Result<const SslApi*> loaded = []() -> Result<const SslApi*> {
    void* lib = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return Fail(Errorf("cannot load the TLS library: {}", dlerror()));
    static SslApi api;
    bool ok = true;
    auto bind = [&](auto& fn, const char* name) {
      void* sym = dlsym(lib, name);
      ok = ok && sym != nullptr;
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
    };
    bind(api.TLS_server_method, "TLS_server_method");
    bind(api.SSL_CTX_new, "SSL_CTX_new");
    bind(api.SSL_CTX_free, "SSL_CTX_free");
    bind(api.SSL_CTX_use_certificate_chain_file, "SSL_CTX_use_certificate_chain_file");
    bind(api.SSL_CTX_use_PrivateKey_file, "SSL_CTX_use_PrivateKey_file");
    bind(api.SSL_CTX_check_private_key, "SSL_CTX_check_private_key");
    bind(api.SSL_new, "SSL_new");
    bind(api.SSL_free, "SSL_free");
    bind(api.SSL_set_fd, "SSL_set_fd");
    bind(api.SSL_accept, "SSL_accept");
    bind(api.SSL_read, "SSL_read");
    bind(api.SSL_write, "SSL_write");
    bind(api.SSL_shutdown, "SSL_shutdown");
    bind(api.ERR_get_error, "ERR_get_error");
    bind(api.ERR_error_string_n, "ERR_error_string_n");
    if (!ok) return Fail("the TLS library lacks a function the webhook server needs");
    return &api;
  }();
  return loaded;
}

std::string SslError(const SslApi& api) {
  char text[256] = {};
  api.ERR_error_string_n(api.ERR_get_error(), text, sizeof(text));
  return text;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    default:
      return "Internal Server Error";
  }
}

}  // namespace

struct Server::Tls {
  const SslApi* api = nullptr;
  void* ctx = nullptr;
  ~Tls() {
    if (ctx != nullptr) api->SSL_CTX_free(ctx);
  }
};

std::string DefaultCertDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  return dir + "/k8s-webhook-server/serving-certs";
}

Server::Server(ServerOptions options) : options_(std::move(options)) {
  if (options_.cert_dir.empty()) options_.cert_dir = DefaultCertDir();
}

Server::~Server() = default;

void Server::Register(std::string path, Validate validate) {
  handlers_[std::move(path)] = std::move(validate);
}

Result<int> Server::Bind() {
  auto api = LoadSsl();
  if (!api) return Fail(api.error());
  auto tls = std::make_unique<Tls>();
  tls->api = *api;
  tls->ctx = tls->api->SSL_CTX_new(tls->api->TLS_server_method());
  if (tls->ctx == nullptr) return Fail(Errorf("creating a TLS context: {}", SslError(**api)));
  const std::string cert = options_.cert_dir + "/" + options_.cert_name;
  const std::string key = options_.cert_dir + "/" + options_.key_name;
  if (tls->api->SSL_CTX_use_certificate_chain_file(tls->ctx, cert.c_str()) != 1 ||
      tls->api->SSL_CTX_use_PrivateKey_file(tls->ctx, key.c_str(), kPemFile) != 1 ||
      tls->api->SSL_CTX_check_private_key(tls->ctx) != 1) {
    return Fail(
        Errorf("loading the serving certificate from {}: {}", options_.cert_dir, SslError(**api)));
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(options_.port);
  if (int rc = getaddrinfo(options_.host.empty() ? nullptr : options_.host.c_str(), port.c_str(),
                           &hints, &found);
      rc != 0) {
    return Fail(Errorf("webhook address {}: {}", options_.host, gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
  UniqueFd fd(socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(Errorf("webhook socket: {}", std::strerror(errno)));
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0 || listen(fd.get(), 64) != 0) {
    return Fail(Errorf("listen tcp {}:{}: {}", options_.host, options_.port, std::strerror(errno)));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof(bound);
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  listener_ = std::move(fd);
  tls_ = std::move(tls);
  return port_;
}

Result<void> Server::Run(std::stop_token stop) {
  if (!listener_.valid()) return Fail("the webhook server was never bound");
  while (!stop.stop_requested()) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    UniqueFd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) continue;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(options_.timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((options_.timeout.count() % 1000) * 1000);
    setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    ServeConnection(conn.get());
  }
  listener_.Reset();
  return {};
}

void Server::ServeConnection(int fd) {
  const SslApi& api = *tls_->api;
  std::unique_ptr<void, void (*)(void*)> ssl(api.SSL_new(tls_->ctx), api.SSL_free);
  if (!ssl || api.SSL_set_fd(ssl.get(), fd) != 1 || api.SSL_accept(ssl.get()) != 1) return;

  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  std::string in;
  std::size_t header_end = std::string::npos;
  std::size_t need = 0;
  char buf[16384];
  int code = 0;
  while (true) {
    if (header_end == std::string::npos) {
      header_end = in.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        // Content-Length, case-insensitively.
        std::string head = in.substr(0, header_end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto at = head.find("\r\ncontent-length:");
        std::size_t length =
            at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 17, nullptr, 10);
        if (length > options_.max_body_bytes) {
          code = 413;
          break;
        }
        need = header_end + 4 + length;
      } else if (in.size() > (16 << 10)) {
        code = 400;
        break;
      }
    }
    if (header_end != std::string::npos && in.size() >= need) break;
    if (std::chrono::steady_clock::now() > deadline) return;
    int n = api.SSL_read(ssl.get(), buf, sizeof(buf));
    if (n <= 0) return;
    in.append(buf, static_cast<std::size_t>(n));
  }

  std::string body, type = "application/json";
  if (code == 0) {
    const std::string line = in.substr(0, in.find("\r\n"));
    const auto sp1 = line.find(' '), sp2 = line.find(' ', sp1 + 1);
    const std::string method = line.substr(0, sp1);
    std::string path = sp1 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
    path = path.substr(0, path.find('?'));
    auto handler = handlers_.find(path);
    if (handler == handlers_.end()) {
      code = 404;
    } else if (method != "POST") {
      code = 405;
    } else if (auto answer =
                   Review(std::string_view(in).substr(header_end + 4, need - header_end - 4),
                          handler->second);
               answer) {
      code = 200;
      body = std::move(*answer);
    } else {
      code = 400;
      body = answer.error().Message();
      type = "text/plain; charset=utf-8";
    }
  }
  if (body.empty() && code != 200) body = std::string(StatusText(code));
  std::string out = "HTTP/1.1 " + std::to_string(code) + " " + std::string(StatusText(code)) +
                    "\r\nContent-Type: " + type +
                    "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
  std::size_t sent = 0;
  while (sent < out.size()) {
    int n = api.SSL_write(ssl.get(), out.data() + sent, static_cast<int>(out.size() - sent));
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
  api.SSL_shutdown(ssl.get());
}

}  // namespace jw::kube::webhook
