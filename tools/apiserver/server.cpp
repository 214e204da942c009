// The server's start and stop, and its public face.
#include "tools/apiserver/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/apiserver/server_impl.h"
#include "utils/encoding/base64.h"
#include "utils/log/log.h"

namespace jw::apiserver {

namespace {

// Shuts down every accepted connection on `port`. httplib lets an idle kept-alive
// connection wait for its next request until the keep-alive timeout, even after stop();
// a shut-down socket wakes it at once.
void ShutdownConnections(int port) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    auto fd = ParseInt(entry->d_name);
    // Skips "." and "..", which are not descriptor numbers.
    if (!fd) continue;
    int f = static_cast<int>(*fd);
    sockaddr_storage local{}, peer{};
    socklen_t llen = sizeof(local), plen = sizeof(peer);
    // Fails for descriptors that are not sockets, such as files and pipes, which drops them from
    // the scan.
    if (getsockname(f, reinterpret_cast<sockaddr*>(&local), &llen) != 0) continue;
    // Stays 0 for sockets of other families, such as Unix sockets, so they do not match the port
    // below.
    uint16_t local_port = 0;
    if (local.ss_family == AF_INET)
      local_port = ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
    if (local.ss_family == AF_INET6)
      local_port = ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
    if (local_port != port) continue;
    // The listening socket has the same local port but no peer, so this call fails for it and it
    // is left to httplib.
    if (getpeername(f, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
    ::shutdown(f, SHUT_RDWR);
  }
  closedir(dir);
}

// Blocks SIGPIPE on the calling thread while it lives, and on the threads it starts
// meanwhile (they inherit the mask). A client that goes away mid-answer makes a write
// fail with EPIPE instead of raising a signal that ends the process; the signal stays
// pending on the serving thread, where nothing delivers it. The process's own signal
// dispositions are left to its main.
class BlockSigpipe {
 public:
  BlockSigpipe() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    // Keeps the previous mask, so the destructor restores what the thread had, including a SIGPIPE
    // that was already blocked. The mask belongs to a thread, so the object must be destroyed on
    // the thread that made it.
    pthread_sigmask(SIG_BLOCK, &pipe_only, &saved_);
  }
  ~BlockSigpipe() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  BlockSigpipe(const BlockSigpipe&) = delete;
  BlockSigpipe& operator=(const BlockSigpipe&) = delete;

 private:
  sigset_t saved_{};
};

}  // namespace

// Builds a one-cluster, one-user configuration as YAML text. Without a CA the certificate line is
// left out, and without a token the user becomes an empty map, "user: {}", so that the entry still
// has a value.
std::string KubeconfigText(std::string_view server_url, std::string_view ca_pem,
                           std::string_view token) {
  std::string out = "apiVersion: v1\nkind: Config\nclusters:\n- name: emulator\n  cluster:\n";
  out += fmt::format("    server: {}\n", server_url);
  if (!ca_pem.empty())
    out += fmt::format("    certificate-authority-data: {}\n", Base64Encode(ca_pem));
  out += "users:\n- name: emulator\n  user:";
  out += token.empty() ? " {}\n" : fmt::format("\n    token: {}\n", token);
  out +=
      "contexts:\n- name: emulator\n  context:\n    cluster: emulator\n    user: emulator\n"
      "    namespace: default\ncurrent-context: emulator\npreferences: {}\n";
  return out;
}

// Prepares the store, then the credentials, then the HTTP server, and returns success only once it
// is listening. It can fail at many points, leaving later members unset, so Start calls Stop
// afterwards and Stop copes with a half-built object.
Result<void> Server::Impl::Init() {
  store_ = options_.store ? options_.store : std::make_shared<Store>(options_.watch_window);
  store_->SetWindowSize(options_.watch_window);
  // A store handed in by the caller keeps its contents; only a new one is seeded with namespaces
  // and, if asked for, definitions.
  if (!options_.store) {
    if (auto seeded = SeedNamespaces(); !seeded) return Fail(seeded.error());
    if (options_.with_definitions) {
      if (auto installed = InstallBuiltInDefinitions(); !installed) {
        return Fail(installed.error());
      }
    }
  }
  token_ = options_.token;
  // A token is made up only under TLS. Over plain HTTP an empty token stays empty, and the
  // kubeconfig then carries none.
  if (token_.empty() && options_.tls) {
    auto token = RandomHex(32);
    if (!token) return Fail(Errorf("generate token: {}", token.error()));
    token_ = *token;
  }
  if (options_.token_key.empty()) {
    auto key = RandomHex(32);
    if (!key) return Fail(Errorf("generate token key: {}", key.error()));
    // Written back into the options so that RestartOptions, which copies them, passes the same key
    // on.
    options_.token_key = *key;
  }
  tokens_.emplace(options_.token_key);
  if (options_.tls) {
    // An identity handed in wins over the certificate directory, so a restarted server presents
    // the certificate its clients already know.
    if (options_.identity) {
      identity_ = options_.identity;
    } else {
      auto id = options_.cert_dir.empty()
                    ? GenerateIdentity({options_.address})
                    : LoadOrCreateIdentity(options_.cert_dir, {options_.address});
      if (!id) return Fail(Errorf("serving certificate: {}", id.error()));
      identity_ = std::make_shared<const TlsIdentity>(std::move(*id));
    }
    auto id = identity_;
    auto server = std::make_unique<httplib::SSLServer>([id](SSL_CTX& ctx) {
      // The BIO reads straight from the PEM string without copying it; the captured shared pointer
      // keeps that string alive.
      std::unique_ptr<BIO, decltype(&BIO_free)> cbio(
          BIO_new_mem_buf(id->cert_pem.data(), static_cast<int>(id->cert_pem.size())), BIO_free);
      std::unique_ptr<BIO, decltype(&BIO_free)> kbio(
          BIO_new_mem_buf(id->key_pem.data(), static_cast<int>(id->key_pem.size())), BIO_free);
      std::unique_ptr<X509, decltype(&X509_free)> cert(
          PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr), X509_free);
      std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
          PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
      if (!cert || !key) return false;
      SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
      // The context takes its own references to the certificate and key, so the smart pointers may
      // release theirs on return. The last check confirms that the key belongs to the certificate.
      return SSL_CTX_use_certificate(&ctx, cert.get()) == 1 &&
             SSL_CTX_use_PrivateKey(&ctx, key.get()) == 1 && SSL_CTX_check_private_key(&ctx) == 1;
    });
    if (!server->is_valid()) return Fail("serving certificate: unusable key or certificate");
    http_ = std::move(server);
  } else {
    http_ = std::make_unique<httplib::Server>();
  }

  // A setting below 2, zero and negative included, is raised to 2, so one busy connection cannot
  // hold the only worker.
  size_t threads = static_cast<size_t>(std::max(2, options_.threads));
  // httplib takes ownership of the queue it gets from this factory.
  http_->new_task_queue = [threads] {
    BlockSigpipe block;  // whichever thread makes the pool, its threads block SIGPIPE
    return new httplib::ThreadPool(threads);
  };
  http_->set_keep_alive_max_count(1000000);
  http_->set_keep_alive_timeout(30);
  http_->set_read_timeout(10);
  http_->set_write_timeout(10);
  http_->set_tcp_nodelay(true);
  http_->set_payload_max_length(options_.max_request_bytes);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
  // One handler takes every path for these methods; routing happens in Handle, not in httplib.
  http_->Get(".*", handler);
  http_->Post(".*", handler);
  http_->Put(".*", handler);
  http_->Patch(".*", handler);
  http_->Delete(".*", handler);
  // httplib refuses a body above the limit itself; the answer gets the server's Status.
  http_->set_error_handler(
      httplib::Server::HandlerWithResponse([this](const httplib::Request&, httplib::Response& res) {
        // Other error answers pass through as they are, so a body already written by Handle is not
        // replaced.
        if (res.status != 413) return httplib::Server::HandlerResponse::Unhandled;
        ReplyError(res, RequestEntityTooLarge(options_.max_request_bytes));
        return httplib::Server::HandlerResponse::Handled;
      }));
  http_->set_exception_handler(
      [this](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        ReplyError(res, InternalError("unexpected failure"));
      });
  if (options_.log_requests) {
    http_->set_logger([](const httplib::Request& req, const httplib::Response& res) {
      log::Framework().Info("request", "method", req.method, "path", req.path, "code", res.status);
    });
  }

  // Port 0 asks the system for a free port, and port_ records the real one for Port and
  // RestartOptions.
  if (options_.port == 0) {
    port_ = http_->bind_to_any_port(options_.address);
    if (port_ <= 0) return Fail(Errorf("listen on {}: no free port", options_.address));
  } else {
    if (!http_->bind_to_port(options_.address, options_.port)) {
      return Fail(Errorf("listen on {}:{}: address unavailable", options_.address, options_.port));
    }
    port_ = options_.port;
  }
  // The future lets Stop wait for the listener in short steps, which join alone cannot do. The
  // promise is moved into the thread's lambda, which must be mutable to set it.
  std::promise<void> done;
  listener_done_ = done.get_future();
  listener_ = std::jthread([this, done = std::move(done)]() mutable {
    http_->listen_after_bind();
    done.set_value();
  });
  // Listening starts on the other thread, so wait up to five seconds for it; otherwise Start could
  // return before the server takes requests.
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!http_->is_running() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!http_->is_running()) return Fail("apiserver did not start listening");

  if (!options_.kubeconfig_path.empty()) {
    // The serving certificate doubles as the CA that clients are told to trust. The file is
    // written only after the server is running, so whoever reads the new contents finds a live
    // server.
    std::string text = KubeconfigText(URL(), identity_ ? identity_->cert_pem : "", token_);
    // The mode given to open applies only to a file it creates; the fchmod below covers one that
    // already existed with wider permissions.
    int fd =
        ::open(options_.kubeconfig_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(ErrnoError(errno, "open " + options_.kubeconfig_path));
    ::fchmod(fd, 0600);  // it holds the token
    // A partial write counts as a failure, since a cut-off file would not be a usable
    // configuration.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok) return Fail(ErrnoError(errno, "write " + options_.kubeconfig_path));
  }
  return {};
}

void Server::Impl::Stop() {
  // Later calls do nothing, and a concurrent one waits until the first has finished, so calling
  // Stop and then destroying the server is fine.
  std::call_once(stopped_, [this] {
    stopping_ = true;
    // Watches are closed before the HTTP server stops, so that handlers waiting on them can finish
    // and free their worker threads.
    if (store_) store_->CloseWatchers(WatchEnd::Dropped);
    if (http_) http_->stop();
    // If Init failed before the listener was started, there is no thread to wait for.
    if (!listener_.joinable()) return;
    // Repeated every 50 ms because one pass may miss a connection that was accepted just after it
    // looked.
    while (listener_done_.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      ShutdownConnections(port_);
    }
    listener_.join();
  });
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  Stop();
}

Result<std::unique_ptr<Server>> Server::Start(Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  if (auto r = impl->Init(); !r) {
    // Stops a listener that may already be running when a later step, such as writing the
    // kubeconfig, has failed.
    impl->Stop();
    return Fail(r.error());
  }
  return std::make_unique<Server>(std::move(impl));
}

void Server::Stop() {
  impl_->Stop();
}
int Server::Port() const {
  return impl_->port_;
}
std::string Server::URL() const {
  return impl_->URL();
}
const std::string& Server::Token() const {
  return impl_->token_;
}
// Returns the serving certificate itself, or an empty string when the server runs without TLS.
std::string Server::CAPem() const {
  return impl_->identity_ ? impl_->identity_->cert_pem : "";
}
const std::string& Server::KubeconfigPath() const {
  return impl_->options_.kubeconfig_path;
}
Faults& Server::faults() {
  return impl_->faults_;
}
// Closes the open watches just as Stop does, but the server keeps running.
void Server::DropWatches() {
  impl_->store_->CloseWatchers(WatchEnd::Dropped);
}
void Server::ExpireWindow() {
  impl_->store_->ExpireWindow();
}
int64_t Server::ResourceVersion() const {
  return impl_->store_->ResourceVersion();
}
const std::shared_ptr<Store>& Server::store() const {
  return impl_->store_;
}

// Replaces the requested settings with the ones in effect, so that a new server looks the same to
// existing clients. If port 0 was asked for and 40123 was bound, the copy says 40123. Since the
// store is filled in, Init of the new server skips seeding and goes on with the same objects.
Options Server::RestartOptions() const {
  Options o = impl_->options_;
  o.port = impl_->port_;
  o.store = impl_->store_;
  o.identity = impl_->identity_;
  o.token = impl_->token_;
  return o;
}

RequestCounts Server::counts() const {
  return impl_->Counts();
}

void Server::ResetCounts() {
  impl_->ResetCounts();
}

}  // namespace jw::apiserver
