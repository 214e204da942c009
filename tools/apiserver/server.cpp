#include "tools/apiserver/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/ranges.h>

#include <charconv>
#include <ctime>
#include <future>
#include <random>
#include <thread>

#include "tools/apiserver/validation.h"
#include "utils/log/log.h"

namespace jw::apiserver {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------
// Small helpers

namespace {

std::string NowRFC3339() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::optional<std::time_t> ParseRFC3339(const std::string& s) {
  std::tm tm{};
  if (!strptime(s.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) return std::nullopt;
  return timegm(&tm);
}

std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

std::string NewUID() {
  uint64_t a = Rng()(), b = Rng()();
  a = (a & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // variant 10
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xffff,
                     b >> 48, b & 0xffffffffffffULL);
}

std::string RandomSuffix() {
  static constexpr std::string_view kAlphabet = "bcdfghjklmnpqrstvwxz2456789";
  std::string out;
  for (int i = 0; i < 5; ++i) out += kAlphabet[Rng()() % kAlphabet.size()];
  return out;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Base64URL(std::string_view in) {
  std::string out;
  uint32_t buf = 0;
  int bits = 0;
  for (unsigned char c : in) {
    buf = (buf << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kB64[(buf >> bits) & 63];
    }
  }
  if (bits > 0) out += kB64[(buf << (6 - bits)) & 63];
  return out;
}

std::optional<std::string> UnBase64URL(std::string_view in) {
  std::string out;
  uint32_t buf = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    size_t v = kB64.find(c);
    if (c == '+') v = 62;
    if (c == '/') v = 63;
    if (v == std::string_view::npos) return std::nullopt;
    buf = (buf << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xff);
    }
  }
  return out;
}

std::string Base64Std(std::string_view in) {
  static constexpr std::string_view kStd =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kStd[(n >> s) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += kStd[(n >> 18) & 63];
    out += kStd[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kStd[(n >> 18) & 63];
    out += kStd[(n >> 12) & 63];
    out += kStd[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Kubernetes' short human form of an age ("45s", "3m20s", "5h", "12d").
std::string HumanAge(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 120) return fmt::format("{}s", seconds);
  int64_t minutes = seconds / 60;
  if (minutes < 10) return seconds % 60 == 0 ? fmt::format("{}m", minutes) : fmt::format("{}m{}s", minutes, seconds % 60);
  if (minutes < 180) return fmt::format("{}m", minutes);
  int64_t hours = minutes / 60;
  if (hours < 8) return minutes % 60 == 0 ? fmt::format("{}h", hours) : fmt::format("{}h{}m", hours, minutes % 60);
  if (hours < 48) return fmt::format("{}h", hours);
  int64_t days = hours / 24;
  if (days < 8) return hours % 24 == 0 ? fmt::format("{}d", days) : fmt::format("{}d{}h", days, hours % 24);
  return fmt::format("{}d", days);
}

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IsTrue(const std::string& v) { return v == "true" || v == "1"; }

// The socket of the connection that carries `req`, to notice a client that went away
// while its watch is idle. Over TLS the SSL object knows it; over plain HTTP it is the
// socket whose two ends match the request's addresses.
int ConnectionFd(const httplib::Request& req) {
  if (req.ssl) return SSL_get_fd(req.ssl);
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* entry = readdir(dir)) {
    auto fd = ParseInt(entry->d_name);
    if (!fd) continue;
    sockaddr_storage local{}, peer{};
    socklen_t llen = sizeof(local), plen = sizeof(peer);
    if (getsockname(static_cast<int>(*fd), reinterpret_cast<sockaddr*>(&local), &llen) != 0) continue;
    if (getpeername(static_cast<int>(*fd), reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
    auto port_of = [](const sockaddr_storage& s) {
      if (s.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(s).sin_port);
      if (s.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(s).sin6_port);
      return uint16_t{0};
    };
    if (port_of(local) == req.local_port && port_of(peer) == req.remote_port) {
      found = static_cast<int>(*fd);
      break;
    }
  }
  closedir(dir);
  return found;
}

// Shuts down every accepted connection on `port`. httplib lets an idle kept-alive
// connection wait for its next request until the keep-alive timeout, even after stop();
// a shut-down socket wakes it at once.
void ShutdownConnections(int port) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    auto fd = ParseInt(entry->d_name);
    if (!fd) continue;
    int f = static_cast<int>(*fd);
    sockaddr_storage local{}, peer{};
    socklen_t llen = sizeof(local), plen = sizeof(peer);
    if (getsockname(f, reinterpret_cast<sockaddr*>(&local), &llen) != 0) continue;
    uint16_t local_port = 0;
    if (local.ss_family == AF_INET) local_port = ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
    if (local.ss_family == AF_INET6) local_port = ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
    if (local_port != port) continue;
    if (getpeername(f, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
    ::shutdown(f, SHUT_RDWR);
  }
  closedir(dir);
}

bool PeerClosed(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

std::vector<std::string> ShortNames(const Kind& kind) {
  if (kind.plural == "customresourcedefinitions") return {"crd", "crds"};
  if (kind.plural == "namespaces") return {"ns"};
  return {};
}

// Fields of metadata that clients may set; the server owns the rest.
constexpr std::string_view kClientMeta[] = {"name",        "generateName", "namespace",
                                            "labels",      "annotations",  "finalizers",
                                            "ownerReferences"};
constexpr std::string_view kServerMeta[] = {"uid", "creationTimestamp", "generation",
                                            "deletionTimestamp", "deletionGracePeriodSeconds"};

bool HasFinalizers(const json& meta) {
  auto it = meta.find("finalizers");
  return it != meta.end() && it->is_array() && !it->empty();
}

bool IsDeleting(const json& meta) {
  auto it = meta.find("deletionTimestamp");
  return it != meta.end() && !it->is_null();
}

// Whether the objects differ outside metadata (and status, where status is a subresource):
// only such changes count as a new generation.
bool GenerationChanged(const Kind& kind, const json& a, const json& b) {
  auto counts = [&](const std::string& key) {
    return key != "metadata" && !(kind.has_status && key == "status");
  };
  size_t compared = 0;
  for (auto it = a.begin(); it != a.end(); ++it) {
    if (!counts(it.key())) continue;
    auto other = b.find(it.key());
    if (other == b.end() || *other != it.value()) return true;
    ++compared;
  }
  size_t in_b = 0;
  for (auto it = b.begin(); it != b.end(); ++it) in_b += counts(it.key()) ? 1 : 0;
  return in_b != compared;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Faults and counts

void Faults::FailNext(FaultSpec spec) {
  std::lock_guard lock(mu_);
  if (spec.count <= 0) return;
  rules_.push_back(std::move(spec));
  armed_ = true;
}

void Faults::SetLatency(std::chrono::milliseconds latency) { latency_ms_ = latency.count(); }

void Faults::Clear() {
  std::lock_guard lock(mu_);
  rules_.clear();
  armed_ = false;
  latency_ms_ = 0;
}

namespace {

// The reason a real server gives with each code, so that clients classify an
// injected fault as they would the real answer.
std::string_view FaultReason(int code) {
  static constexpr std::pair<int, std::string_view> kReasons[] = {
      {403, "Forbidden"},          {404, "NotFound"},
      {409, "Conflict"},           {422, "Invalid"},
      {429, "TooManyRequests"},    {500, "InternalError"},
      {503, "ServiceUnavailable"},
  };
  for (const auto& [c, reason] : kReasons) {
    if (c == code) return reason;
  }
  return "InternalError";
}

}  // namespace

std::optional<ApiError> Faults::Take(std::string_view verb, std::string_view subresource,
                                     std::string_view path) {
  if (!armed_.load(std::memory_order_relaxed)) return std::nullopt;
  std::lock_guard lock(mu_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    bool verb_ok = it->verbs.empty();
    for (const std::string& v : it->verbs) {
      size_t slash = v.find('/');
      std::string_view want_verb = std::string_view(v).substr(0, slash);
      std::string_view want_sub = slash == std::string::npos ? "" : std::string_view(v).substr(slash + 1);
      if (want_verb == verb && (want_sub.empty() || want_sub == subresource)) verb_ok = true;
    }
    if (!verb_ok || (!it->path.empty() && path.find(it->path) == std::string_view::npos)) continue;
    ApiError err;
    if (it->code == 429) {
      err = TooManyRequests(it->retry_after_seconds > 0 ? it->retry_after_seconds : 1);
    } else if (it->code == 503) {
      err = ServiceUnavailable("the server is currently unable to handle the request");
      err.retry_after_seconds = it->retry_after_seconds;
    } else if (it->code == 500) {
      err = InternalError("injected fault");
      err.retry_after_seconds = it->retry_after_seconds;
    } else {
      err = ApiError{it->code,
                     std::string(FaultReason(it->code)),
                     fmt::format("injected fault ({})", it->code),
                     {},
                     it->retry_after_seconds};
    }
    if (--it->count <= 0) rules_.erase(it);
    armed_ = !rules_.empty();
    return err;
  }
  return std::nullopt;
}

json Faults::ToJSON() const {
  std::lock_guard lock(mu_);
  json rules = json::array();
  for (const FaultSpec& r : rules_) {
    rules.push_back({{"remaining", r.count}, {"code", r.code}, {"retry_after", r.retry_after_seconds},
                     {"verbs", r.verbs}, {"path", r.path}});
  }
  return {{"rules", rules}, {"latency_ms", latency_ms_.load()}};
}

json RequestCounts::ToJSON() const {
  return {{"by_verb", by_verb}, {"total", total}, {"failed", failed}, {"injected", injected}};
}

std::string KubeconfigText(std::string_view server_url, std::string_view ca_pem,
                           std::string_view token) {
  std::string out = "apiVersion: v1\nkind: Config\nclusters:\n- name: emulator\n  cluster:\n";
  out += fmt::format("    server: {}\n", server_url);
  if (!ca_pem.empty()) out += fmt::format("    certificate-authority-data: {}\n", Base64Std(ca_pem));
  out += "users:\n- name: emulator\n  user:";
  out += token.empty() ? " {}\n" : fmt::format("\n    token: {}\n", token);
  out +=
      "contexts:\n- name: emulator\n  context:\n    cluster: emulator\n    user: emulator\n"
      "    namespace: default\ncurrent-context: emulator\npreferences: {}\n";
  return out;
}

// ---------------------------------------------------------------------------------------
// The server

namespace {

enum Verb { kGet, kList, kWatch, kCreate, kUpdate, kPatch, kDelete, kDeleteCollection,
            kGetStatus, kUpdateStatus, kPatchStatus, kDiscovery, kOther, kVerbCount };
constexpr std::string_view kVerbNames[kVerbCount] = {
    "get", "list", "watch", "create", "update", "patch", "delete", "deletecollection",
    "get/status", "update/status", "patch/status", "discovery", "other"};

struct Route {
  const Kind* kind = nullptr;
  std::string ns;
  std::string name;
  std::string subresource;
  Verb verb = kOther;
};

// How watch events and list answers are shaped for the client.
enum class Shape { Object, Table };

}  // namespace

class Server::Impl {
 public:
  explicit Impl(Options options) : options_(std::move(options)) {}
  ~Impl() { Stop(); }

  Result<void> Init();
  void Stop();

  Options options_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<const TlsIdentity> identity_;
  std::string token_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> http_;
  std::jthread listener_;
  std::future<void> listener_done_;
  std::atomic<bool> stopping_{false};
  std::once_flag stopped_;
  Faults faults_;
  std::atomic<uint64_t> counts_[kVerbCount] = {};
  std::atomic<uint64_t> total_{0}, failed_{0}, injected_{0};

  std::string URL() const {
    return fmt::format("{}://{}:{}", options_.tls ? "https" : "http",
                       options_.address == "0.0.0.0" ? "127.0.0.1" : options_.address, port_);
  }

 private:
  void Handle(const httplib::Request& req, httplib::Response& res);
  void HandleInner(const httplib::Request& req, httplib::Response& res);
  bool Authorized(const httplib::Request& req) const;
  void Reply(httplib::Response& res, int code, std::string body);
  void ReplyError(httplib::Response& res, const ApiError& err);
  bool ServeDiscovery(const std::vector<std::string_view>& parts, httplib::Response& res);
  json OpenAPIDocument(const std::string& group, const std::string& version) const;
  void ServeEmulator(const httplib::Request& req, httplib::Response& res, std::string_view what);
  std::optional<ApiResult<Route>> Resolve(const httplib::Request& req,
                                          const std::vector<std::string_view>& parts);

  void Get(const Route& r, const httplib::Request& req, httplib::Response& res);
  void List(const Route& r, const httplib::Request& req, httplib::Response& res);
  void Watch(const Route& r, const httplib::Request& req, httplib::Response& res);
  void Create(const Route& r, const httplib::Request& req, httplib::Response& res);
  void Update(const Route& r, const httplib::Request& req, httplib::Response& res);
  void Patch(const Route& r, const httplib::Request& req, httplib::Response& res);
  void Delete(const Route& r, const httplib::Request& req, httplib::Response& res);
  void DeleteCollection(const Route& r, const httplib::Request& req, httplib::Response& res);

  ApiResult<Mutation> DecideDelete(const Kind& kind, const ObjectPtr& current, int64_t next_rv,
                                   const json& options);
  void ReplyObject(httplib::Response& res, int code, const Kind& kind, const ObjectPtr& object,
                   Shape shape);
  // The additionalPrinterColumns of the kind's version in its applied
  // CustomResourceDefinition (empty without one).
  json PrinterColumns(const Kind& kind) const;
  std::string TableText(const Kind& kind, const std::vector<ObjectPtr>& items, int64_t rv,
                        const std::string& continue_token) const;
};

// ---- start and stop ----

Result<void> Server::Impl::Init() {
  // A client that goes away mid-answer must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  store_ = options_.store ? options_.store : std::make_shared<Store>(options_.watch_window);
  store_->SetWindowSize(options_.watch_window);
  token_ = options_.token;
  if (token_.empty() && options_.tls) {
    auto token = RandomHex(32);
    if (!token) return Fail(Errorf("generate token: {}", token.error()));
    token_ = *token;
  }
  if (options_.tls) {
    if (options_.identity) {
      identity_ = options_.identity;
    } else {
      auto id = options_.cert_dir.empty() ? GenerateIdentity({options_.address})
                                          : LoadOrCreateIdentity(options_.cert_dir, {options_.address});
      if (!id) return Fail(Errorf("serving certificate: {}", id.error()));
      identity_ = std::make_shared<const TlsIdentity>(std::move(*id));
    }
    auto id = identity_;
    auto server = std::make_unique<httplib::SSLServer>([id](SSL_CTX& ctx) {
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
      return SSL_CTX_use_certificate(&ctx, cert.get()) == 1 &&
             SSL_CTX_use_PrivateKey(&ctx, key.get()) == 1 && SSL_CTX_check_private_key(&ctx) == 1;
    });
    if (!server->is_valid()) return Fail("serving certificate: unusable key or certificate");
    http_ = std::move(server);
  } else {
    http_ = std::make_unique<httplib::Server>();
  }

  size_t threads = static_cast<size_t>(std::max(2, options_.threads));
  // httplib takes ownership of the queue it gets from this factory.
  http_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  http_->set_keep_alive_max_count(1000000);
  http_->set_keep_alive_timeout(30);
  http_->set_read_timeout(10);
  http_->set_write_timeout(10);
  http_->set_tcp_nodelay(true);
  http_->set_payload_max_length(8 << 20);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
  http_->Get(".*", handler);
  http_->Post(".*", handler);
  http_->Put(".*", handler);
  http_->Patch(".*", handler);
  http_->Delete(".*", handler);
  http_->set_exception_handler([this](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    ReplyError(res, InternalError("unexpected failure"));
  });
  if (options_.log_requests) {
    http_->set_logger([](const httplib::Request& req, const httplib::Response& res) {
      log::Framework().Info("request", "method", req.method, "path", req.path, "code", res.status);
    });
  }

  if (options_.port == 0) {
    port_ = http_->bind_to_any_port(options_.address);
    if (port_ <= 0) return Fail(Errorf("listen on {}: no free port", options_.address));
  } else {
    if (!http_->bind_to_port(options_.address, options_.port)) {
      return Fail(Errorf("listen on {}:{}: address unavailable", options_.address, options_.port));
    }
    port_ = options_.port;
  }
  std::promise<void> done;
  listener_done_ = done.get_future();
  listener_ = std::jthread([this, done = std::move(done)]() mutable {
    http_->listen_after_bind();
    done.set_value();
  });
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!http_->is_running() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!http_->is_running()) return Fail("apiserver did not start listening");

  if (!options_.kubeconfig_path.empty()) {
    std::string text = KubeconfigText(URL(), identity_ ? identity_->cert_pem : "", token_);
    int fd = ::open(options_.kubeconfig_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(ErrnoError(errno, "open " + options_.kubeconfig_path));
    ::fchmod(fd, 0600);  // it holds the token
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok) return Fail(ErrnoError(errno, "write " + options_.kubeconfig_path));
  }
  return {};
}

void Server::Impl::Stop() {
  std::call_once(stopped_, [this] {
    stopping_ = true;
    if (store_) store_->CloseWatchers(WatchEnd::Dropped);
    if (http_) http_->stop();
    if (!listener_.joinable()) return;
    while (listener_done_.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      ShutdownConnections(port_);
    }
    listener_.join();
  });
}

// ---- request plumbing ----

void Server::Impl::Reply(httplib::Response& res, int code, std::string body) {
  res.status = code;
  if (code >= 400) failed_.fetch_add(1, std::memory_order_relaxed);
  res.set_content(std::move(body), "application/json");
}

void Server::Impl::ReplyError(httplib::Response& res, const ApiError& err) {
  if (err.retry_after_seconds > 0) res.set_header("Retry-After", std::to_string(err.retry_after_seconds));
  // Names from the URL may hold bytes that are not UTF-8; they are replaced, not refused.
  Reply(res, err.code, err.ToStatus().dump(-1, ' ', false, json::error_handler_t::replace));
}

bool Server::Impl::Authorized(const httplib::Request& req) const {
  if (token_.empty()) return true;
  auto it = req.headers.find("Authorization");
  if (it == req.headers.end()) return false;
  std::string_view value = it->second;
  constexpr std::string_view kBearer = "Bearer ";
  if (!value.starts_with(kBearer)) return false;
  return ConstantTimeEquals(value.substr(kBearer.size()), token_);
}

void Server::Impl::Handle(const httplib::Request& req, httplib::Response& res) {
  total_.fetch_add(1, std::memory_order_relaxed);
  // httplib would gzip JSON answers for clients that accept it, and it buffers a compressed
  // watch stream until it has a block full, which holds events back indefinitely. Answers
  // go out uncompressed. (The request object is httplib's own non-const one.)
  const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
  try {
    HandleInner(req, res);
  } catch (const std::exception& e) {
    ReplyError(res, InternalError(e.what()));
  }
}

void Server::Impl::HandleInner(const httplib::Request& req, httplib::Response& res) {
  std::vector<std::string_view> parts = SplitPath(req.path);
  if (parts.size() == 1 && (parts[0] == "healthz" || parts[0] == "livez" || parts[0] == "readyz")) {
    res.set_content("ok", "text/plain");
    return;
  }
  bool is_version = parts.size() == 1 && parts[0] == "version";
  if (!is_version && !Authorized(req)) return ReplyError(res, Unauthorized());
  if (!parts.empty() && parts[0] == "emulator") {
    return ServeEmulator(req, res, parts.size() > 1 ? parts[1] : "");
  }
  if (req.method == "GET" && (is_version || ServeDiscovery(parts, res))) {
    counts_[kDiscovery].fetch_add(1, std::memory_order_relaxed);
    if (is_version) {
      Reply(res, 200,
            json{{"major", "1"}, {"minor", "32"}, {"gitVersion", "v1.32.0+jobwarden"},
                 {"gitCommit", "0000000000000000000000000000000000000000"}, {"gitTreeState", "clean"},
                 {"buildDate", "2026-01-01T00:00:00Z"}, {"goVersion", "go1.23.0"}, {"compiler", "gc"},
                 {"platform", "linux/amd64"}}.dump());
    }
    return;
  }
  auto resolved = Resolve(req, parts);
  if (!resolved) {
    counts_[kOther].fetch_add(1, std::memory_order_relaxed);
    return ReplyError(res, PathNotFound());
  }
  if (!*resolved) {
    counts_[kOther].fetch_add(1, std::memory_order_relaxed);
    return ReplyError(res, resolved->error());
  }
  const Route& route = **resolved;
  counts_[route.verb].fetch_add(1, std::memory_order_relaxed);

  if (auto latency = faults_.Latency(); latency.count() > 0) std::this_thread::sleep_for(latency);
  std::string_view verb = kVerbNames[route.verb];
  verb = verb.substr(0, verb.find('/'));
  if (auto injected = faults_.Take(verb, route.subresource, req.path)) {
    injected_.fetch_add(1, std::memory_order_relaxed);
    return ReplyError(res, *injected);
  }
  switch (route.verb) {
    case kGet:
    case kGetStatus: return Get(route, req, res);
    case kList: return List(route, req, res);
    case kWatch: return Watch(route, req, res);
    case kCreate: return Create(route, req, res);
    case kUpdate:
    case kUpdateStatus: return Update(route, req, res);
    case kPatch:
    case kPatchStatus: return Patch(route, req, res);
    case kDelete: return Delete(route, req, res);
    case kDeleteCollection: return DeleteCollection(route, req, res);
    default: return ReplyError(res, MethodNotAllowed());
  }
}

// Maps a path to a resource request; nullopt when the path names no resource at all.
std::optional<ApiResult<Route>> Server::Impl::Resolve(const httplib::Request& req,
                                                      const std::vector<std::string_view>& parts) {
  std::string_view group, version;
  size_t rest = 0;
  if (parts.size() >= 3 && parts[0] == "api") {
    version = parts[1];
    rest = 2;
  } else if (parts.size() >= 4 && parts[0] == "apis") {
    group = parts[1];
    version = parts[2];
    rest = 3;
  } else {
    return std::nullopt;
  }
  std::span<const std::string_view> tail(parts.begin() + static_cast<long>(rest), parts.end());
  Route r;
  bool in_namespace = false;
  if (tail.size() >= 3 && tail[0] == "namespaces") {
    if (const Kind* k = FindKind(group, version, tail[2]); k && k->namespaced) {
      r.kind = k;
      r.ns = std::string(tail[1]);
      tail = tail.subspan(3);
      in_namespace = true;
    }
  }
  if (!in_namespace) {
    r.kind = FindKind(group, version, tail[0]);
    if (!r.kind) return std::nullopt;
    tail = tail.subspan(1);
  }
  if (tail.size() > 2) return std::nullopt;
  if (!tail.empty()) {
    if (r.kind->namespaced && !in_namespace) return std::nullopt;
    r.name = std::string(tail[0]);
  }
  if (tail.size() == 2) {
    if (tail[1] != "status" || !r.kind->has_status) return std::nullopt;
    r.subresource = "status";
  }
  bool named = !r.name.empty();
  bool status = !r.subresource.empty();
  const std::string& m = req.method;
  if (m == "GET") {
    bool watch = req.has_param("watch") && IsTrue(req.get_param_value("watch"));
    r.verb = named ? (status ? kGetStatus : kGet) : (watch ? kWatch : kList);
  } else if (m == "POST" && !named) {
    r.verb = kCreate;
  } else if (m == "PUT" && named) {
    r.verb = status ? kUpdateStatus : kUpdate;
  } else if (m == "PATCH" && named) {
    r.verb = status ? kPatchStatus : kPatch;
  } else if (m == "DELETE" && !status) {
    r.verb = named ? kDelete : kDeleteCollection;
  } else {
    return ApiResult<Route>(std::unexpected(MethodNotAllowed()));
  }
  return ApiResult<Route>(std::move(r));
}

// ---- discovery ----

bool Server::Impl::ServeDiscovery(const std::vector<std::string_view>& parts, httplib::Response& res) {
  auto group_json = [](std::string_view group, std::string_view version) {
    json gv = {{"groupVersion", fmt::format("{}/{}", group, version)}, {"version", version}};
    return json{{"name", group}, {"versions", json::array({gv})}, {"preferredVersion", gv}};
  };
  auto resource_list = [](std::string_view group, std::string_view version) {
    json resources = json::array();
    for (const Kind& k : Kinds()) {
      if (k.group != group || k.version != version) continue;
      json r = {{"name", k.plural}, {"singularName", k.singular}, {"namespaced", k.namespaced},
                {"kind", k.kind},
                {"verbs", {"create", "delete", "deletecollection", "get", "list", "patch", "update", "watch"}}};
      if (auto s = ShortNames(k); !s.empty()) r["shortNames"] = s;
      resources.push_back(r);
      if (k.has_status) {
        resources.push_back({{"name", k.plural + "/status"}, {"singularName", ""},
                             {"namespaced", k.namespaced}, {"kind", k.kind},
                             {"verbs", {"get", "patch", "update"}}});
      }
    }
    std::string gv = group.empty() ? std::string(version) : fmt::format("{}/{}", group, version);
    return json{{"kind", "APIResourceList"}, {"apiVersion", "v1"}, {"groupVersion", gv},
                {"resources", resources}};
  };
  std::vector<std::string> groups;
  for (const Kind& k : Kinds()) {
    if (!k.group.empty() && std::find(groups.begin(), groups.end(), k.group) == groups.end()) {
      groups.push_back(k.group);
    }
  }
  json body;
  if (parts.size() == 1 && parts[0] == "api") {
    body = {{"kind", "APIVersions"}, {"versions", {"v1"}},
            {"serverAddressByClientCIDRs",
             json::array({{{"clientCIDR", "0.0.0.0/0"},
                           {"serverAddress", fmt::format("{}:{}", options_.address, port_)}}})}};
  } else if (parts.size() == 2 && parts[0] == "api" && parts[1] == "v1") {
    body = resource_list("", "v1");
  } else if (parts.size() == 1 && parts[0] == "apis") {
    json list = json::array();
    for (const std::string& g : groups) list.push_back(group_json(g, "v1"));
    body = {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", list}};
  } else if (parts.size() == 2 && parts[0] == "apis" &&
             std::find(groups.begin(), groups.end(), parts[1]) != groups.end()) {
    body = group_json(parts[1], "v1");
    body["kind"] = "APIGroup";
    body["apiVersion"] = "v1";
  } else if (parts.size() == 3 && parts[0] == "apis" && parts[2] == "v1" &&
             std::find(groups.begin(), groups.end(), parts[1]) != groups.end()) {
    body = resource_list(parts[1], "v1");
  } else if (parts.size() == 2 && parts[0] == "openapi" && parts[1] == "v3") {
    json paths = json::object();
    paths["api/v1"] = {{"serverRelativeURL", "/openapi/v3/api/v1?hash=0"}};
    for (const std::string& g : groups) {
      paths["apis/" + g + "/v1"] = {{"serverRelativeURL", "/openapi/v3/apis/" + g + "/v1?hash=0"}};
    }
    body = {{"paths", paths}};
  } else if (parts.size() >= 4 && parts[0] == "openapi" && parts[1] == "v3") {
    std::string group = parts[2] == "apis" && parts.size() == 5 ? std::string(parts[3]) : "";
    std::string version(parts.back());
    body = OpenAPIDocument(group, version);
    if (body.is_null()) return false;
  } else {
    return false;
  }
  Reply(res, 200, body.dump());
  return true;
}

// A minimal OpenAPI v3 document for one group-version: only what kubectl consults before
// it writes (the PATCH operations, the patch types they take and the fieldValidation
// parameter that lets the server validate instead of kubectl). There are no schemas.
json Server::Impl::OpenAPIDocument(const std::string& group, const std::string& version) const {
  json paths = json::object();
  for (const Kind& k : Kinds()) {
    if (k.group != group || k.version != version) continue;
    std::string path = k.PathPrefix() + (k.namespaced ? "/namespaces/{namespace}/" : "/") + k.plural + "/{name}";
    json gvk = {{"group", k.group}, {"version", k.version}, {"kind", k.kind}};
    json content = json::object();
    for (std::string type : {"application/json-patch+json", "application/merge-patch+json"}) {
      content[type] = {{"schema", {{"type", "object"}}}};
    }
    json patch = {
        {"x-kubernetes-group-version-kind", gvk},
        {"x-kubernetes-action", "patch"},
        {"parameters",
         json::array({{{"name", "fieldValidation"}, {"in", "query"}, {"schema", {{"type", "string"}}}},
                      {{"name", "dryRun"}, {"in", "query"}, {"schema", {{"type", "string"}}}}})},
        {"requestBody", {{"content", content}, {"required", true}}},
        {"responses", {{"200", {{"description", "OK"}}}}}};
    paths[path] = {{"patch", patch}};
  }
  if (paths.empty()) return nullptr;
  return {{"openapi", "3.0.0"}, {"info", {{"title", "jobwarden apiserver"}, {"version", "v1.32.0"}}},
          {"paths", paths}};
}

// ---- control endpoints ----

void Server::Impl::ServeEmulator(const httplib::Request& req, httplib::Response& res,
                                 std::string_view what) {
  if (what == "stats" && req.method == "GET") {
    RequestCounts c;
    for (int v = 0; v < kVerbCount; ++v) {
      if (uint64_t n = counts_[v].load()) c.by_verb[std::string(kVerbNames[v])] = n;
    }
    c.total = total_;
    c.failed = failed_;
    c.injected = injected_;
    json body = c.ToJSON();
    body["resourceVersion"] = store_->ResourceVersion();
    body["watchers"] = store_->WatcherCount();
    return Reply(res, 200, body.dump());
  }
  if (what == "stats" && req.method == "DELETE") {
    for (auto& c : counts_) c = 0;
    total_ = failed_ = injected_ = 0;
    return Reply(res, 200, "{}");
  }
  if (what == "faults" && req.method == "GET") return Reply(res, 200, faults_.ToJSON().dump());
  if (what == "faults" && req.method == "DELETE") {
    faults_.Clear();
    return Reply(res, 200, faults_.ToJSON().dump());
  }
  if (what == "faults" && req.method == "POST") {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return ReplyError(res, BadRequest("body must be a JSON object"));
    try {
      if (body.contains("latency_ms")) {
        faults_.SetLatency(std::chrono::milliseconds(body["latency_ms"].get<int64_t>()));
      }
      if (body.contains("fail_next")) {
        FaultSpec spec;
        spec.count = body["fail_next"].get<int>();
        spec.code = body.value("code", 500);
        spec.retry_after_seconds = body.value("retry_after", 0);
        spec.verbs = body.value("verbs", std::vector<std::string>{});
        spec.path = body.value("path", "");
        faults_.FailNext(std::move(spec));
      }
    } catch (const json::exception& e) {
      return ReplyError(res, BadRequest(fmt::format("invalid fault: {}", e.what())));
    }
    return Reply(res, 200, faults_.ToJSON().dump());
  }
  if (what == "drop-watches" && req.method == "POST") {
    size_t n = store_->WatcherCount();
    store_->CloseWatchers(WatchEnd::Dropped);
    return Reply(res, 200, json{{"dropped", n}}.dump());
  }
  if (what == "expire-window" && req.method == "POST") {
    store_->ExpireWindow();
    return Reply(res, 200, json{{"resourceVersion", store_->ResourceVersion()}}.dump());
  }
  ReplyError(res, PathNotFound());
}

// ---- answers ----

namespace {

// The value at a simple JSONPath (".status.phase": field names joined by
// dots; no filters, wildcards or indexes), or null.
json ValueAt(const json& object, std::string_view path) {
  const json* at = &object;
  if (!path.starts_with('.')) return nullptr;
  while (!path.empty()) {
    path.remove_prefix(1);
    std::string_view field = path.substr(0, path.find('.'));
    path.remove_prefix(field.size());
    if (field.empty() || !at->is_object()) return nullptr;
    auto it = at->find(field);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return *at;
}

// A printer column's cell: dates as an age, strings as they are, other
// values as JSON, nothing where the path finds nothing.
json Cell(const json& column, const json& object, std::time_t now) {
  json value = ValueAt(object, column.value("jsonPath", ""));
  if (value.is_null()) return nullptr;
  std::string type = column.value("type", "string");
  if (type == "date") {
    auto at = value.is_string() ? ParseRFC3339(value.get<std::string>()) : std::nullopt;
    return at ? json(HumanAge(now - *at)) : json("<invalid>");
  }
  if (type == "string") return value.is_string() ? value : json(value.dump());
  return value;
}

}  // namespace

json Server::Impl::PrinterColumns(const Kind& kind) const {
  const Kind* crds = FindKind("apiextensions.k8s.io", "v1", "customresourcedefinitions");
  if (kind.group.empty() || crds == nullptr) return json::array();
  ObjectPtr crd = store_->Get(*crds, "", kind.QualifiedResource());
  if (!crd) return json::array();
  json versions = crd->object.value("spec", json::object()).value("versions", json::array());
  for (const json& version : versions) {
    if (version.value("name", "") != kind.version) continue;
    json columns = version.value("additionalPrinterColumns", json::array());
    return columns.is_array() ? columns : json::array();
  }
  return json::array();
}

std::string Server::Impl::TableText(const Kind& kind, const std::vector<ObjectPtr>& items,
                                    int64_t rv, const std::string& continue_token) const {
  std::time_t now = std::time(nullptr);
  json columns = PrinterColumns(kind);
  json definitions = {{{"name", "Name"},
                       {"type", "string"},
                       {"format", "name"},
                       {"description", "Name of the " + kind.singular},
                       {"priority", 0}}};
  if (columns.empty()) {
    definitions.push_back({{"name", "Age"},
                           {"type", "string"},
                           {"format", ""},
                           {"description", "Time since creation"},
                           {"priority", 0}});
  }
  for (const json& column : columns) {
    std::string path = column.value("jsonPath", "");
    definitions.push_back(
        {{"name", column.value("name", path)},
         {"type", column.value("type", "string")},
         {"format", column.value("format", "")},
         {"description",
          column.value("description",
                       "Custom resource definition column (in JSONPath format): " + path)},
         {"priority", column.value("priority", 0)}});
  }
  json rows = json::array();
  for (const ObjectPtr& o : items) {
    const json& meta = o->object["metadata"];
    json cells = {o->name};
    if (columns.empty()) {
      auto created = ParseRFC3339(meta.value("creationTimestamp", ""));
      cells.push_back(created ? HumanAge(now - *created) : "<unknown>");
    }
    for (const json& column : columns) cells.push_back(Cell(column, o->object, now));
    json partial = {{"kind", "PartialObjectMetadata"}, {"apiVersion", "meta.k8s.io/v1"},
                    {"metadata", meta}};
    rows.push_back({{"cells", cells}, {"object", partial}});
  }
  json list_meta = {{"resourceVersion", std::to_string(rv)}};
  if (!continue_token.empty()) list_meta["continue"] = continue_token;
  json table = {{"kind", "Table"},
                {"apiVersion", "meta.k8s.io/v1"},
                {"metadata", list_meta},
                {"columnDefinitions", definitions},
                {"rows", rows}};
  return table.dump();
}

namespace {

Shape ShapeOf(const httplib::Request& req) {
  auto it = req.headers.find("Accept");
  if (it != req.headers.end() && it->second.find("as=Table") != std::string::npos) return Shape::Table;
  return Shape::Object;
}

bool DryRun(const httplib::Request& req) {
  return req.has_param("dryRun") && req.get_param_value("dryRun") == "All";
}

ApiResult<json> ParseBody(const httplib::Request& req) {
  // Only JSON is understood; a protobuf body (typed Go clients of built-in kinds) gets the
  // server's answer for media types it cannot decode.
  if (req.get_header_value("Content-Type").find("protobuf") != std::string::npos) {
    ApiError err = UnsupportedMediaType();
    err.message = "the body of the request was in an unknown format - accepted media types include: application/json, application/yaml";
    return std::unexpected(err);
  }
  const std::string& body = req.body;
  json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded()) {
    return std::unexpected(BadRequest("the request body is not valid JSON"));
  }
  if (!parsed.is_object()) return std::unexpected(BadRequest("the request body must be a JSON object"));
  return parsed;
}

// The body's apiVersion and kind must name the resource of the URL.
std::optional<ApiError> CheckTypeMeta(const Kind& kind, const json& body) {
  auto api_version = body.find("apiVersion");
  auto k = body.find("kind");
  if (k == body.end() || !k->is_string() || k->get<std::string>().empty()) {
    return BadRequest(fmt::format("Object 'Kind' is missing in '{}'", body.dump()));
  }
  if (api_version == body.end() || !api_version->is_string() || api_version->get<std::string>().empty()) {
    return BadRequest(fmt::format("Object 'apiVersion' is missing in '{}'", body.dump()));
  }
  if (*api_version != kind.APIVersion()) {
    return BadRequest(fmt::format("the API version in the data ({}) does not match the expected API version ({})",
                                  api_version->get<std::string>(), kind.APIVersion()));
  }
  if (*k != kind.kind) {
    return BadRequest(fmt::format("the kind in the data ({}) does not match the expected kind ({})",
                                  k->get<std::string>(), kind.kind));
  }
  if (auto meta = body.find("metadata"); meta != body.end() && !meta->is_object() && !meta->is_null()) {
    return BadRequest("metadata must be an object");
  }
  return std::nullopt;
}

// The object an update produces from `body` on top of `old` (whole object, or only the
// status for the status subresource). Checks names, the resource version and metadata.
ApiResult<json> PrepareUpdate(const Kind& kind, const StoredObject& old, json body, bool status,
                              std::string_view url_ns, std::string_view url_name) {
  if (auto err = CheckTypeMeta(kind, body)) return std::unexpected(*err);
  json& meta = body["metadata"];
  if (meta.is_null()) meta = json::object();
  std::string name = meta.value("name", "");
  if (name != url_name) {
    return std::unexpected(BadRequest(fmt::format(
        "the name of the object ({}) does not match the name on the URL ({})", name, url_name)));
  }
  std::string ns = meta.value("namespace", "");
  if (kind.namespaced && !ns.empty() && ns != url_ns) {
    return std::unexpected(BadRequest(
        "the namespace of the provided object does not match the namespace sent on the request"));
  }
  auto rv = meta.find("resourceVersion");
  if (rv != meta.end() && !rv->is_null() && *rv != "" && *rv != std::to_string(old.resource_version)) {
    return std::unexpected(Conflict(kind, url_name));
  }
  const json& old_meta = old.object["metadata"];
  json next;
  if (status) {
    next = old.object;
    if (auto s = body.find("status"); s != body.end()) {
      next["status"] = *s;
    } else {
      next.erase("status");
    }
    return next;
  }
  next = std::move(body);
  if (kind.has_status) {
    if (auto s = old.object.find("status"); s != old.object.end()) {
      next["status"] = *s;
    } else {
      next.erase("status");
    }
  }
  json& m = next["metadata"];
  for (std::string_view key : kServerMeta) {
    if (auto o = old_meta.find(key); o != old_meta.end()) {
      m[key] = *o;
    } else {
      m.erase(key);
    }
  }
  for (std::string_view key : {"managedFields", "selfLink"}) m.erase(key);
  if (kind.namespaced) {
    m["namespace"] = url_ns;
  } else {
    m.erase("namespace");
  }
  m["resourceVersion"] = old_meta["resourceVersion"];
  std::vector<FieldError> errs = ValidateObjectMeta(m);
  if (IsDeleting(old_meta)) {
    std::vector<std::string> added;
    json old_f = old_meta.value("finalizers", json::array());
    for (const json& f : m.value("finalizers", json::array())) {
      if (std::find(old_f.begin(), old_f.end(), f) == old_f.end()) added.push_back(f.dump());
    }
    if (!added.empty()) {
      errs.push_back({FieldError::Type::Forbidden, "metadata.finalizers", "",
                      fmt::format("no new finalizers can be added if the object is being deleted, "
                                  "found new finalizers []string{{{}}}",
                                  fmt::join(added, ", "))});
    }
  }
  if (!errs.empty()) return std::unexpected(Invalid(kind, url_name, errs));
  if (GenerationChanged(kind, next, old.object)) {
    m["generation"] = old_meta.value("generation", int64_t{0}) + 1;
  }
  return next;
}

// Turns a prepared object into the write decision: unchanged objects are kept as they are
// (no new version, no event), and an object being deleted goes when its last finalizer does.
Mutation Decide(const StoredObject& old, json next, int64_t next_rv) {
  if (next == old.object) return {Mutation::Action::Keep, nullptr};
  json& meta = next["metadata"];
  meta["resourceVersion"] = std::to_string(next_rv);
  bool remove = IsDeleting(meta) && !HasFinalizers(meta);
  return {remove ? Mutation::Action::Remove : Mutation::Action::Put, MakeStored(std::move(next))};
}

}  // namespace

void Server::Impl::ReplyObject(httplib::Response& res, int code, const Kind& kind,
                               const ObjectPtr& object, Shape shape) {
  if (shape == Shape::Table) {
    return Reply(res, code, TableText(kind, {object}, object->resource_version, ""));
  }
  Reply(res, code, object->text);
}

void Server::Impl::Get(const Route& r, const httplib::Request& req, httplib::Response& res) {
  ObjectPtr object = store_->Get(*r.kind, r.ns, r.name);
  if (!object) return ReplyError(res, NotFound(*r.kind, r.name));
  ReplyObject(res, 200, *r.kind, object, ShapeOf(req));
}

namespace {

struct Selection {
  LabelSelector labels;
  FieldSelector fields;
  bool Matches(const StoredObject& o) const {
    return labels.Matches(o.labels) && fields.Matches(o.ns, o.name);
  }
  bool Empty() const { return labels.Empty() && fields.Empty(); }
};

ApiResult<Selection> ParseSelection(const httplib::Request& req) {
  Selection s;
  if (req.has_param("labelSelector")) {
    auto l = LabelSelector::Parse(req.get_param_value("labelSelector"));
    if (!l) return std::unexpected(BadRequest(l.error().Message()));
    s.labels = std::move(*l);
  }
  if (req.has_param("fieldSelector")) {
    auto f = FieldSelector::Parse(req.get_param_value("fieldSelector"));
    if (!f) return std::unexpected(BadRequest(f.error().Message()));
    s.fields = std::move(*f);
  }
  return s;
}

}  // namespace

void Server::Impl::List(const Route& r, const httplib::Request& req, httplib::Response& res) {
  auto selection = ParseSelection(req);
  if (!selection) return ReplyError(res, selection.error());
  size_t limit = 0;
  if (req.has_param("limit")) {
    auto l = ParseInt(req.get_param_value("limit"));
    if (!l || *l < 0) return ReplyError(res, BadRequest("limit must be a non-negative integer"));
    limit = static_cast<size_t>(*l);
  }
  std::string after;
  if (req.has_param("continue") && !req.get_param_value("continue").empty()) {
    auto raw = UnBase64URL(req.get_param_value("continue"));
    json token = raw ? json::parse(*raw, nullptr, false) : json();
    if (!token.is_object() || !token.contains("start") || !token["start"].is_string()) {
      return ReplyError(res, BadRequest("continue key is not valid: incorrect encoded start resourceVersion (version meta.k8s.io/v1)"));
    }
    after = token["start"].get<std::string>();
  }
  std::function<bool(const StoredObject&)> match;
  if (!selection->Empty()) match = [&](const StoredObject& o) { return selection->Matches(o); };
  Store::Page page = store_->List(*r.kind, r.ns, match, limit, after);
  std::string continue_token;
  if (!page.next_key.empty()) {
    continue_token = Base64URL(
        json{{"v", "meta.k8s.io/v1"}, {"rv", page.resource_version}, {"start", page.next_key}}.dump());
  }
  if (ShapeOf(req) == Shape::Table) {
    return Reply(res, 200, TableText(*r.kind, page.items, page.resource_version, continue_token));
  }
  json meta = {{"resourceVersion", std::to_string(page.resource_version)}};
  if (!continue_token.empty()) meta["continue"] = continue_token;
  if (page.remaining > 0) meta["remainingItemCount"] = page.remaining;
  std::string body = fmt::format(R"({{"apiVersion":"{}","kind":"{}","metadata":{},"items":[)",
                                 r.kind->APIVersion(), r.kind->ListKind(), meta.dump());
  size_t size = body.size();
  for (const ObjectPtr& o : page.items) size += o->text.size() + 1;
  body.reserve(size + 2);
  for (size_t i = 0; i < page.items.size(); ++i) {
    if (i > 0) body += ',';
    body += page.items[i]->text;
  }
  body += "]}";
  Reply(res, 200, std::move(body));
}

// ---- watch ----

namespace {

// One watch stream: filters the store's events for its client and writes them out.
struct WatchStream {
  std::shared_ptr<Store> store;
  std::shared_ptr<Watcher> watcher;
  const Kind* kind = nullptr;
  Selection selection;
  Shape shape = Shape::Object;
  std::function<std::string(const std::vector<ObjectPtr>&, int64_t)> table;
  const std::atomic<bool>* stopping = nullptr;
  std::optional<Clock::time_point> deadline;
  std::optional<std::chrono::milliseconds> bookmark_every;
  Clock::time_point next_bookmark;
  bool initial_events_end = false;  // a bookmark marks the end of the initial events
  int fd = -1;
  Clock::time_point next_peer_check;

  std::string Line(std::string_view type, const ObjectPtr& object, const std::string* line) const {
    if (shape == Shape::Table) {
      return fmt::format(R"({{"type":"{}","object":{}}})", type, table({object}, object->resource_version)) + "\n";
    }
    if (line) return *line;
    return fmt::format(R"({{"type":"{}","object":{}}})", type, object->text) + "\n";
  }

  // The event as this watcher's client sees it: objects that start or stop matching the
  // selector arrive as ADDED or DELETED.
  std::optional<std::string> Render(const Event& e) const {
    bool now = e.type != EventType::Deleted && selection.Matches(*e.object);
    bool before = false;
    if (e.type == EventType::Deleted) {
      before = selection.Matches(*e.object);
      return before ? std::optional(Line("DELETED", e.object, &e.line)) : std::nullopt;
    }
    if (e.previous && e.type == EventType::Modified) before = selection.Matches(*e.previous);
    if (e.type == EventType::Added) return now ? std::optional(Line("ADDED", e.object, &e.line)) : std::nullopt;
    if (now && before) return Line("MODIFIED", e.object, &e.line);
    if (now) return Line("ADDED", e.object, nullptr);
    if (before) {
      json gone = e.previous->object;
      gone["metadata"]["resourceVersion"] = std::to_string(e.resource_version);
      return Line("DELETED", MakeStored(std::move(gone)), nullptr);
    }
    return std::nullopt;
  }

  std::string Bookmark(int64_t rv) const {
    json meta = {{"resourceVersion", std::to_string(rv)}};
    if (initial_events_end) meta["annotations"] = {{"k8s.io/initial-events-end", "true"}};
    json obj = {{"kind", kind->kind}, {"apiVersion", kind->APIVersion()}, {"metadata", meta}};
    return json{{"type", "BOOKMARK"}, {"object", obj}}.dump() + "\n";
  }

  // One round of the stream; false ends the connection.
  bool Pump(httplib::DataSink& sink) {
    if (stopping->load()) return false;
    WatchEnd end = watcher->Ended();
    if (end == WatchEnd::Dropped) return false;
    auto now = Clock::now();
    if (end == WatchEnd::Overflow || (deadline && now >= *deadline)) {
      sink.done();
      return true;
    }
    auto wait = std::chrono::milliseconds(250);
    if (bookmark_every) {
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(next_bookmark - now));
    }
    if (deadline) {
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now));
    }
    std::string out;
    for (const EventPtr& e : watcher->Take(std::max(wait, std::chrono::milliseconds(0)))) {
      if (auto line = Render(*e)) out += *line;
    }
    now = Clock::now();
    if (bookmark_every && now >= next_bookmark) {
      if (auto rv = store->IdleResourceVersion(*watcher)) {
        out += Bookmark(*rv);
        initial_events_end = false;
      }
      next_bookmark = now + *bookmark_every;
    }
    if (!out.empty()) return sink.write(out.data(), out.size());
    if (now >= next_peer_check) {
      next_peer_check = now + std::chrono::milliseconds(500);
      if (PeerClosed(fd)) return false;
    }
    return true;
  }
};

}  // namespace

void Server::Impl::Watch(const Route& r, const httplib::Request& req, httplib::Response& res) {
  auto selection = ParseSelection(req);
  if (!selection) return ReplyError(res, selection.error());
  std::optional<int64_t> from;
  std::string rv_text = req.has_param("resourceVersion") ? req.get_param_value("resourceVersion") : "";
  bool initial_events = req.has_param("sendInitialEvents") && IsTrue(req.get_param_value("sendInitialEvents"));
  if (!rv_text.empty() && rv_text != "0" && !initial_events) {
    from = ParseInt(rv_text);
    if (!from || *from < 0) {
      return ReplyError(res, BadRequest(fmt::format("invalid resource version: {}", rv_text)));
    }
  }
  auto stream = std::make_shared<WatchStream>();
  stream->kind = r.kind;
  stream->store = store_;
  stream->selection = std::move(*selection);
  stream->shape = ShapeOf(req);
  stream->stopping = &stopping_;
  const Kind* kind = r.kind;
  stream->table = [this, kind](const std::vector<ObjectPtr>& items, int64_t rv) {
    return TableText(*kind, items, rv, "");
  };
  if (req.has_param("timeoutSeconds")) {
    auto t = ParseInt(req.get_param_value("timeoutSeconds"));
    if (t && *t > 0) stream->deadline = Clock::now() + std::chrono::seconds(*t);
  }
  bool bookmarks = req.has_param("allowWatchBookmarks") && IsTrue(req.get_param_value("allowWatchBookmarks"));
  auto watcher = store_->Watch(*r.kind, r.ns, from, options_.watch_queue);
  if (!watcher) {
    const ApiError& err = watcher.error();
    if (err.code != 410) return ReplyError(res, err);
    // An expired version is reported inside the stream, as the client's watch decoder
    // expects, and the stream ends.
    std::string line = json{{"type", "ERROR"}, {"object", err.ToStatus()}}.dump() + "\n";
    return Reply(res, 200, std::move(line));
  }
  stream->watcher = std::move(*watcher);
  if (bookmarks) {
    stream->bookmark_every = std::max(options_.bookmark_interval, std::chrono::milliseconds(10));
    stream->next_bookmark = Clock::now() + *stream->bookmark_every;
    if (initial_events) {
      // The end of the initial events is announced right after they have been sent.
      stream->initial_events_end = true;
      stream->next_bookmark = Clock::now();
    }
  }
  stream->fd = ConnectionFd(req);
  stream->next_peer_check = Clock::now();
  res.status = 200;
  std::shared_ptr<Store> store = store_;
  res.set_chunked_content_provider(
      "application/json",
      [stream](size_t, httplib::DataSink& sink) { return stream->Pump(sink); },
      [stream, store](bool) { store->Unwatch(stream->watcher); });
}

// ---- writes ----

void Server::Impl::Create(const Route& r, const httplib::Request& req, httplib::Response& res) {
  const Kind& kind = *r.kind;
  auto parsed = ParseBody(req);
  if (!parsed) return ReplyError(res, parsed.error());
  json body = std::move(*parsed);
  if (auto err = CheckTypeMeta(kind, body)) return ReplyError(res, *err);
  json in_meta = body.value("metadata", json::object());
  if (kind.namespaced && !CheckDNSLabel(r.ns).empty()) {
    // No namespace of that name can exist.
    static const Kind& namespaces = *FindKind("", "v1", "namespaces");
    return ReplyError(res, NotFound(namespaces, r.ns));
  }
  if (kind.namespaced) {
    std::string ns = in_meta.value("namespace", "");
    if (!ns.empty() && ns != r.ns) {
      return ReplyError(res, BadRequest("the namespace of the provided object does not match the namespace sent on the request"));
    }
  }
  json meta = json::object();
  for (std::string_view key : kClientMeta) {
    if (auto it = in_meta.find(key); it != in_meta.end() && !it->is_null()) meta[key] = *it;
  }
  if (kind.namespaced) {
    meta["namespace"] = r.ns;
  } else {
    meta.erase("namespace");
  }
  std::string name = meta.value("name", "");
  if (name.empty() && meta.contains("generateName") && meta["generateName"].is_string()) {
    std::string prefix = meta["generateName"].get<std::string>();
    if (!prefix.empty()) {
      name = prefix + RandomSuffix();
      meta["name"] = name;
    }
  }
  std::vector<FieldError> errs = ValidateObjectMeta(meta);
  if (!errs.empty()) return ReplyError(res, Invalid(kind, name, errs));
  meta["uid"] = NewUID();
  meta["creationTimestamp"] = NowRFC3339();
  meta["generation"] = 1;
  body["metadata"] = std::move(meta);
  if (kind.has_status) body.erase("status");
  if (kind.plural == "customresourcedefinitions") {
    // Accept every definition at once, as an API server does when the names are free.
    std::string now = NowRFC3339();
    json cond = json::array();
    for (std::string type : {"NamesAccepted", "Established"}) {
      cond.push_back({{"type", type}, {"status", "True"}, {"lastTransitionTime", now},
                      {"reason", type == "Established" ? "InitialNamesAccepted" : "NoConflicts"},
                      {"message", type == "Established" ? "the initial names have been accepted"
                                                         : "no conflicts found"}});
    }
    body["status"] = {{"conditions", cond},
                      {"acceptedNames", body.value("spec", json::object()).value("names", json::object())},
                      {"storedVersions", json::array({"v1"})}};
  } else if (kind.plural == "namespaces") {
    body["status"] = {{"phase", "Active"}};
  }
  auto result = store_->Commit(
      kind, r.ns, name,
      [&](const ObjectPtr& current, int64_t next_rv) -> ApiResult<Mutation> {
        if (current) return std::unexpected(AlreadyExists(kind, name));
        json object = body;
        object["metadata"]["resourceVersion"] = std::to_string(next_rv);
        return Mutation{Mutation::Action::Put, MakeStored(std::move(object))};
      },
      DryRun(req));
  if (!result) return ReplyError(res, result.error());
  ReplyObject(res, 201, kind, *result, ShapeOf(req));
}

void Server::Impl::Update(const Route& r, const httplib::Request& req, httplib::Response& res) {
  const Kind& kind = *r.kind;
  auto parsed = ParseBody(req);
  if (!parsed) return ReplyError(res, parsed.error());
  bool status = !r.subresource.empty();
  auto result = store_->Commit(
      kind, r.ns, r.name,
      [&](const ObjectPtr& current, int64_t next_rv) -> ApiResult<Mutation> {
        if (!current) return std::unexpected(NotFound(kind, r.name));
        auto next = PrepareUpdate(kind, *current, std::move(*parsed), status, r.ns, r.name);
        if (!next) return std::unexpected(next.error());
        return Decide(*current, std::move(*next), next_rv);
      },
      DryRun(req));
  if (!result) return ReplyError(res, result.error());
  ReplyObject(res, 200, kind, *result, ShapeOf(req));
}

void Server::Impl::Patch(const Route& r, const httplib::Request& req, httplib::Response& res) {
  const Kind& kind = *r.kind;
  std::string type = req.get_header_value("Content-Type");
  type = type.substr(0, type.find(';'));
  bool merge = type == "application/merge-patch+json";
  bool json_patch = type == "application/json-patch+json";
  if (!merge && !json_patch) return ReplyError(res, UnsupportedMediaType());
  json patch = json::parse(req.body, nullptr, false);
  if (patch.is_discarded() || (merge && !patch.is_object()) || (json_patch && !patch.is_array())) {
    return ReplyError(res, BadRequest("the request body is not a valid patch document"));
  }
  bool status = !r.subresource.empty();
  auto result = store_->Commit(
      kind, r.ns, r.name,
      [&](const ObjectPtr& current, int64_t next_rv) -> ApiResult<Mutation> {
        if (!current) return std::unexpected(NotFound(kind, r.name));
        json patched = current->object;
        if (merge) {
          patched.merge_patch(patch);
        } else {
          try {
            patched = patched.patch(patch);
          } catch (const json::exception& e) {
            return std::unexpected(ApiError{422, "Invalid", fmt::format("the patch could not be applied: {}", e.what()), {}});
          }
        }
        if (!patched.is_object()) return std::unexpected(BadRequest("the patch must leave an object"));
        auto next = PrepareUpdate(kind, *current, std::move(patched), status, r.ns, r.name);
        if (!next) return std::unexpected(next.error());
        return Decide(*current, std::move(*next), next_rv);
      },
      DryRun(req));
  if (!result) return ReplyError(res, result.error());
  ReplyObject(res, 200, kind, *result, ShapeOf(req));
}

ApiResult<Mutation> Server::Impl::DecideDelete(const Kind& kind, const ObjectPtr& current,
                                               int64_t next_rv, const json& options) {
  if (!current) return std::unexpected(NotFound(kind, ""));
  const json& meta = current->object["metadata"];
  if (auto pre = options.find("preconditions"); pre != options.end() && pre->is_object()) {
    if (auto rv = pre->find("resourceVersion"); rv != pre->end() && rv->is_string() &&
                                                 *rv != meta.value("resourceVersion", "")) {
      return std::unexpected(ConflictWith(
          kind, current->name,
          fmt::format("Precondition failed: ResourceVersion in precondition: {}, ResourceVersion in object meta: {}",
                      rv->get<std::string>(), meta.value("resourceVersion", ""))));
    }
    if (auto uid = pre->find("uid"); uid != pre->end() && uid->is_string() && *uid != meta.value("uid", "")) {
      return std::unexpected(ConflictWith(
          kind, current->name,
          fmt::format("Precondition failed: UID in precondition: {}, UID in object meta: {}",
                      uid->get<std::string>(), meta.value("uid", ""))));
    }
  }
  json next = current->object;
  json& m = next["metadata"];
  m["resourceVersion"] = std::to_string(next_rv);
  if (HasFinalizers(meta)) {
    // The finalizers' owners see the deletion timestamp and remove their finalizers; the
    // object goes with the last of them.
    if (IsDeleting(meta)) return Mutation{Mutation::Action::Keep, nullptr};
    m["deletionTimestamp"] = NowRFC3339();
    m["deletionGracePeriodSeconds"] = 0;
    return Mutation{Mutation::Action::Put, MakeStored(std::move(next))};
  }
  return Mutation{Mutation::Action::Remove, MakeStored(std::move(next))};
}

void Server::Impl::Delete(const Route& r, const httplib::Request& req, httplib::Response& res) {
  const Kind& kind = *r.kind;
  json options = json::object();
  if (!req.body.empty()) {
    options = json::parse(req.body, nullptr, false);
    if (!options.is_object()) return ReplyError(res, BadRequest("the request body is not valid DeleteOptions"));
  }
  auto result = store_->Commit(
      kind, r.ns, r.name,
      [&](const ObjectPtr& current, int64_t next_rv) -> ApiResult<Mutation> {
        if (!current) return std::unexpected(NotFound(kind, r.name));
        return DecideDelete(kind, current, next_rv, options);
      },
      DryRun(req));
  if (!result) return ReplyError(res, result.error());
  ReplyObject(res, 200, kind, *result, ShapeOf(req));
}

void Server::Impl::DeleteCollection(const Route& r, const httplib::Request& req, httplib::Response& res) {
  const Kind& kind = *r.kind;
  auto selection = ParseSelection(req);
  if (!selection) return ReplyError(res, selection.error());
  std::function<bool(const StoredObject&)> match;
  if (!selection->Empty()) match = [&](const StoredObject& o) { return selection->Matches(o); };
  Store::Page page = store_->List(kind, r.ns, match, 0, "");
  std::string items;
  for (const ObjectPtr& o : page.items) {
    auto result = store_->Commit(
        kind, o->ns, o->name,
        [&](const ObjectPtr& current, int64_t next_rv) -> ApiResult<Mutation> {
          if (!current) return Mutation{Mutation::Action::Keep, nullptr};
          return DecideDelete(kind, current, next_rv, json::object());
        },
        DryRun(req));
    if (result && *result) {
      if (!items.empty()) items += ',';
      items += (*result)->text;
    }
  }
  Reply(res, 200,
        fmt::format(R"({{"apiVersion":"{}","kind":"{}","metadata":{{"resourceVersion":"{}"}},"items":[{}]}})",
                    kind.APIVersion(), kind.ListKind(), store_->ResourceVersion(), items));
}

// ---------------------------------------------------------------------------------------
// Server

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::Start(Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  if (auto r = impl->Init(); !r) {
    impl->Stop();
    return Fail(r.error());
  }
  return std::make_unique<Server>(std::move(impl));
}

void Server::Stop() { impl_->Stop(); }
int Server::Port() const { return impl_->port_; }
std::string Server::URL() const { return impl_->URL(); }
const std::string& Server::Token() const { return impl_->token_; }
std::string Server::CAPem() const { return impl_->identity_ ? impl_->identity_->cert_pem : ""; }
const std::string& Server::KubeconfigPath() const { return impl_->options_.kubeconfig_path; }
Faults& Server::faults() { return impl_->faults_; }
void Server::DropWatches() { impl_->store_->CloseWatchers(WatchEnd::Dropped); }
void Server::ExpireWindow() { impl_->store_->ExpireWindow(); }
int64_t Server::ResourceVersion() const { return impl_->store_->ResourceVersion(); }
const std::shared_ptr<Store>& Server::store() const { return impl_->store_; }

Options Server::RestartOptions() const {
  Options o = impl_->options_;
  o.port = impl_->port_;
  o.store = impl_->store_;
  o.identity = impl_->identity_;
  o.token = impl_->token_;
  return o;
}

RequestCounts Server::counts() const {
  RequestCounts c;
  for (int v = 0; v < kVerbCount; ++v) {
    if (uint64_t n = impl_->counts_[v].load()) c.by_verb[std::string(kVerbNames[v])] = n;
  }
  c.total = impl_->total_;
  c.failed = impl_->failed_;
  c.injected = impl_->injected_;
  return c;
}

void Server::ResetCounts() {
  for (auto& c : impl_->counts_) c = 0;
  impl_->total_ = impl_->failed_ = impl_->injected_ = 0;
}

}  // namespace jw::apiserver
