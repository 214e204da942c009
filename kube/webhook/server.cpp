/*
 * Serves validating webhooks over HTTPS, with OpenSSL loaded at run time and TLS placed under the
 * HTTP server as a stream on each connection's socket. Call Register, then Bind, then Run: Bind
 * copies the handlers into the HTTP server, so a path registered later is not served. A request is
 * decrypted by the stream, routed by path to its validator through Review, and answered over the
 * same stream. The HTTP server's stream factory shares ownership of the TLS context.
 */
#include "kube/webhook/server.h"

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <type_traits>

namespace jw::kube::webhook {

namespace {

// The few OpenSSL functions the server uses, resolved from libssl when a
// server starts.
struct SslApi {
  // OpenSSL's opaque types appear as void*, so its headers are not needed to build. Each signature
  // must match the library's by hand, because dlsym checks only the name.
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
  int (*SSL_get_error)(const void*, int);
  unsigned long (*ERR_get_error)();
  void (*ERR_clear_error)();
  void (*ERR_error_string_n)(unsigned long, char*, std::size_t);
};

// These are macros in OpenSSL's headers, so they cannot be looked up with dlsym and are repeated
// here.
constexpr int kPemFile = 1;    // SSL_FILETYPE_PEM
constexpr int kWantRead = 2;   // SSL_ERROR_WANT_READ
constexpr int kWantWrite = 3;  // SSL_ERROR_WANT_WRITE

Result<const SslApi*> LoadSsl() {
  // The static runs once and keeps its result, failures included, so a later Bind does not try to
  // load the library again. The handle is left open on success because the table points into the
  // library.
  static const Result<const SslApi*> loaded = []() -> Result<const SslApi*> {
    void* lib = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return Fail(Errorf("cannot load the TLS library: {}", dlerror()));
    static SslApi api;
    bool ok = true;
    auto bind = [&](auto& fn, const char* name) {
      void* sym = dlsym(lib, name);
      // Once a symbol is missing this stays false, so one check after the last bind covers them
      // all.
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
    bind(api.SSL_get_error, "SSL_get_error");
    // The ERR functions live in libcrypto; dlsym finds them through this handle because it also
    // searches the library's dependencies.
    bind(api.ERR_get_error, "ERR_get_error");
    bind(api.ERR_clear_error, "ERR_clear_error");
    bind(api.ERR_error_string_n, "ERR_error_string_n");
    if (!ok) return Fail("the TLS library lacks a function the webhook server needs");
    return &api;
  }();
  return loaded;
}

std::string SslError(const SslApi& api) {
  char text[256] = {};
  // Takes the oldest entry off this thread's error queue, so a second call would report the next
  // one.
  api.ERR_error_string_n(api.ERR_get_error(), text, sizeof(text));
  return text;
}

using Clock = net::HttpClock;

// Waits until the socket is ready for what OpenSSL asked for (`error` from
// SSL_get_error); false for any other error or when the deadline passed.
bool WaitForTls(int fd, int error, Clock::time_point deadline) {
  short events = error == kWantRead ? POLLIN : error == kWantWrite ? POLLOUT : 0;
  if (events == 0) return false;
  for (;;) {
    // Rounding up makes 0.3 ms left a 1 ms wait; rounding down would give 0 and report a timeout
    // too early. The time left is worked out again on each pass, so interrupted polls do not
    // extend the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (deadline != Clock::time_point::max() && left <= 0) return false;
    pollfd p{fd, events, 0};
    int timeout = deadline == Clock::time_point::max()
                      ? -1
                      : static_cast<int>(std::min<long long>(left, 1 << 30));
    int n = poll(&p, 1, timeout);
    // A hang-up or socket error also ends up here; the caller's next OpenSSL call then reports it.
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// TLS over one connection's non-blocking socket.
class TlsStream final : public net::HttpStream {
 public:
  TlsStream(const SslApi& api, void* ssl, int fd) : api_(api), ssl_(ssl), fd_(fd) {}
  ~TlsStream() override {
    api_.ERR_clear_error();
    api_.SSL_shutdown(ssl_);  // one attempt: the close_notify, if it fits
    api_.SSL_free(ssl_);
  }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Returns after the first successful read, which appends at most 16384 bytes. False covers a
  // closed connection, a failure and a timeout alike.
  bool Read(std::string& buffer, Clock::time_point deadline) override {
    char chunk[16384];
    for (;;) {
      // SSL_get_error also looks at the thread's error queue, so a stale entry would make a plain
      // want-read look like a failure.
      api_.ERR_clear_error();
      int n = api_.SSL_read(ssl_, chunk, sizeof chunk);
      if (n > 0) {
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
      }
      // The direction comes from OpenSSL and not from the method, since a TLS read may need to
      // write first, and a write to read.
      if (!WaitForTls(fd_, api_.SSL_get_error(ssl_, n), deadline)) return false;
    }
  }

  Result<void> Write(std::string_view data, Clock::time_point deadline) override {
    while (!data.empty()) {
      api_.ERR_clear_error();
      // After a wait, data is unchanged: OpenSSL requires a retried write to repeat the same
      // arguments.
      int n = api_.SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      int error = api_.SSL_get_error(ssl_, n);
      if (!WaitForTls(fd_, error, deadline)) {
        return Fail(error == kWantRead || error == kWantWrite ? "write: i/o timeout"
                                                              : "write: the connection failed");
      }
    }
    return {};
  }

 private:
  const SslApi& api_;
  void* ssl_;
  // Used for polling only; this class does not close it.
  int fd_;
};

// OpenSSL writes to the socket without MSG_NOSIGNAL: a client that went away
// would raise SIGPIPE at the writing thread. Each connection has a thread of
// its own, which this blocks it for; a signal left pending dies with it.
void BlockSigpipeOnThisThread() {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
}

}  // namespace

// Owns the OpenSSL context. The destructor frees it on Bind's early returns as well, and accepts a
// context that was never created.
struct Server::Tls {
  const SslApi* api = nullptr;
  void* ctx = nullptr;
  ~Tls() {
    if (ctx != nullptr) api->SSL_CTX_free(ctx);
  }
};

std::string DefaultCertDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. With TMPDIR=/var/tmp the result is
  // /var/tmp/k8s-webhook-server/serving-certs.
  std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  return dir + "/k8s-webhook-server/serving-certs";
}

Server::Server(ServerOptions options) : options_(std::move(options)) {
  if (options_.cert_dir.empty()) options_.cert_dir = DefaultCertDir();
}

Server::~Server() = default;

void Server::Register(std::string path, Validate validate) {
  // Registering a path again replaces its earlier validator.
  handlers_[std::move(path)] = std::move(validate);
}

// The members are set only after each step has succeeded, so a failed Bind leaves the server
// unbound and a later call is not turned away as a second bind.
Result<int> Server::Bind() {
  if (http_) return Fail("the webhook server is already bound");
  auto api = LoadSsl();
  if (!api) return Fail(api.error());
  auto tls = std::make_shared<Tls>();
  tls->api = *api;
  tls->ctx = tls->api->SSL_CTX_new(tls->api->TLS_server_method());
  if (tls->ctx == nullptr) return Fail(Errorf("creating a TLS context: {}", SslError(**api)));
  const std::string cert = options_.cert_dir + "/" + options_.cert_name;
  const std::string key = options_.cert_dir + "/" + options_.key_name;
  // OpenSSL reports success as 1. The chain stops at the first failure, and the key check comes
  // last because it compares the loaded key with the loaded certificate.
  if (tls->api->SSL_CTX_use_certificate_chain_file(tls->ctx, cert.c_str()) != 1 ||
      tls->api->SSL_CTX_use_PrivateKey_file(tls->ctx, key.c_str(), kPemFile) != 1 ||
      tls->api->SSL_CTX_check_private_key(tls->ctx) != 1) {
    return Fail(
        Errorf("loading the serving certificate from {}: {}", options_.cert_dir, SslError(**api)));
  }

  net::HttpServerOptions http;
  http.first_request_timeout = options_.header_timeout;
  http.header_timeout = options_.header_timeout;
  http.read_timeout = options_.timeout;
  http.write_timeout = options_.timeout;
  http.connection_timeout = options_.timeout;
  http.keep_alive = false;
  http.max_body_bytes = options_.max_body_bytes;
  // Capturing the shared pointer keeps the context alive for as long as the HTTP server can open
  // new streams.
  http.stream = [tls](int fd,
                      Clock::time_point deadline) -> Result<std::unique_ptr<net::HttpStream>> {
    // This has to come before the handshake, which already writes to the socket.
    BlockSigpipeOnThisThread();
    const SslApi& api = *tls->api;
    void* ssl = api.SSL_new(tls->ctx);
    if (ssl == nullptr) return Fail(Errorf("tls: {}", SslError(api)));
    if (api.SSL_set_fd(ssl, fd) != 1) {
      api.SSL_free(ssl);
      return Fail(Errorf("tls: {}", SslError(api)));
    }
    for (;;) {
      api.ERR_clear_error();
      int rc = api.SSL_accept(ssl);
      if (rc == 1) break;
      // On a non-blocking socket SSL_accept returns early whenever it needs the peer, so it is
      // repeated after each wait until the deadline passes.
      if (!WaitForTls(fd, api.SSL_get_error(ssl, rc), deadline)) {
        api.SSL_free(ssl);
        return Fail("tls handshake failed or timed out");
      }
    }
    // From here the stream owns ssl and frees it; the failure paths above had to do so themselves.
    return std::unique_ptr<net::HttpStream>(std::make_unique<TlsStream>(api, ssl, fd));
  };
  auto server = std::make_unique<net::HttpServer>(std::move(http));
  for (const auto& [path, validate] : handlers_) {
    // Named capture: clang 14 (the naming check) cannot capture a structured binding.
    server->Handle("", path,
                   [validate = validate](const net::HttpRequest& request, net::HttpResponder& out) {
                     if (request.method != "POST") {
                       (void)out.Reply(405, "text/plain; charset=utf-8", "Method Not Allowed");
                       return;
                     }
                     // An error here means the body could not be reviewed and gives 400. A refusal
                     // by the validator goes out as 200, with the verdict in the JSON.
                     auto answer = Review(request.body, validate);
                     if (!answer) {
                       (void)out.Reply(400, "text/plain; charset=utf-8", answer.error().Message());
                       return;
                     }
                     (void)out.Reply(200, "application/json", *answer);
                   });
  }
  std::string address = options_.host.find(':') != std::string::npos
                            ? "[" + options_.host + "]:" + std::to_string(options_.port)
                            : options_.host + ":" + std::to_string(options_.port);
  auto port = server->Bind(address);
  if (!port) return Fail(port.error());
  port_ = *port;
  tls_ = std::move(tls);
  http_ = std::move(server);
  return port_;
}

Result<void> Server::Run(std::stop_token stop) {
  if (!http_) return Fail("the webhook server was never bound");
  return http_->Run(stop);
}

}  // namespace jw::kube::webhook
