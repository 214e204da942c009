/*
 * Answers readiness probes on /readyz from a background thread that starts with the command. New
 * adds the flags and wraps the root's pre-run hook; when that hook runs with the endpoint enabled,
 * it starts the thread, which binds the address and then serves until its stop token fires.
 * Binding is separate from serving, so a bad address is known before the accept loop begins. Serve
 * and Shutdown run on different threads and coordinate through serving_ and stopping_.
 */
#include "cli/controller/controller.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>
#include <thread>

#include "utils/log/log.h"

namespace jw::cli::controller {

namespace {

struct HostPort {
  std::string host;
  int port;
};

// "host:port" as a listener takes it; an empty host is every interface.
Result<HostPort> ParseAddress(std::string_view address) {
  // The last colon starts the port: "[::1]:80" splits into "[::1]" and "80". A colon left in a
  // host without brackets is refused below.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port_text = address.substr(colon + 1);
  bool bracketed = host.starts_with('[') && host.ends_with(']') && host.size() >= 2;
  if (bracketed) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return Fail("too many colons in address");
  }
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first character that is no digit, so the comparison with the end
  // refuses "80x". Port 0 passes and makes Bind pick a free port.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port < 0 || port > 65535) {
    return Fail(fmt::format("invalid port \"{}\"", port_text));
  }
  return HostPort{host.empty() ? "0.0.0.0" : std::string(host), port};
}

void ReadyHandler(const httplib::Request&, httplib::Response& res) {
  res.status = 200;
  // A content provider, unlike a fixed body, lets the handler notice a failed write and log it.
  // The length given here must match the bytes written.
  res.set_content_provider(
      2, "text/plain; charset=utf-8", [](size_t, size_t, httplib::DataSink& sink) {
        if (!sink.write("ok", 2)) {
          log::Framework().Error("unable to write ready status", "error",
                                 Error("connection closed before the answer was written"));
        }
        return true;
      });
}

// The readiness task of the process: at most one, stopped and joined when the
// process ends normally (a fatal end or a signal leaves it running).
class HealthzTask {
 public:
  void Start(std::string address) {
    std::lock_guard lock(mu_);
    // The thread's lambda owns the address, because serveHealthz takes only a view and runs on
    // after this call returns.
    thread_ = std::jthread(
        [address = std::move(address)](std::stop_token stop) { serveHealthz(address, stop); });
  }

 private:
  std::mutex mu_;
  std::jthread thread_;
};

HealthzTask& Healthz() {
  // Built on first use and destroyed at normal process end, where the jthread destructor requests
  // the stop and joins.
  static HealthzTask task;
  return task;
}

}  // namespace

Result<std::unique_ptr<ReadinessServer>> ReadinessServer::Bind(std::string_view address) {
  auto parsed = ParseAddress(address);
  if (!parsed) return Fail(Errorf("listen tcp {}: {}", address, parsed.error()));

  std::unique_ptr<ReadinessServer> server(new ReadinessServer());
  auto& http = *(server->http_ = std::make_unique<httplib::Server>());
  // Without SO_REUSEPORT (the library's default) a second agent on the same
  // address would share the port silently instead of failing.
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  // These limits bound how long a slow or idle client can occupy a connection, and so how long a
  // shutdown can wait for it.
  http.set_read_timeout(std::chrono::seconds(5));
  http.set_write_timeout(std::chrono::seconds(10));
  http.set_keep_alive_timeout(15);
  for (auto route :
       {&httplib::Server::Get, &httplib::Server::Post, &httplib::Server::Put,
        &httplib::Server::Patch, &httplib::Server::Delete, &httplib::Server::Options}) {
    (http.*route)("/readyz", ReadyHandler);
  }

  // Cleared so that a value left by an earlier call is not reported as the reason for a failed
  // bind.
  errno = 0;
  int port = parsed->port;
  // bind_to_any_port returns the port it got, or a negative number on failure. Port() therefore
  // reports the real port even when the address said 0.
  bool bound = port == 0 ? (port = http.bind_to_any_port(parsed->host)) >= 0
                         : http.bind_to_port(parsed->host, port);
  if (!bound) {
    int err = errno;
    return Fail(err != 0 ? Errorf("listen tcp {}: {}", address, ErrnoError(err, "bind"))
                         : Errorf("listen tcp {}: cannot bind", address));
  }
  server->port_ = port;
  return server;
}

ReadinessServer::~ReadinessServer() {
  Shutdown();
}

Result<void> ReadinessServer::Serve() {
  // Set before stopping_ is read, while Shutdown sets stopping_ before it reads serving_.
  // Whichever thread comes second sees the other's flag: Serve returns at once, or Shutdown waits
  // for it. Swapping either pair would open a gap.
  serving_ = true;
  if (stopping_) {
    serving_ = false;
    return {};
  }
  bool clean = http_->listen_after_bind();
  serving_ = false;
  if (!clean && !stopping_) return Fail("the listener failed");
  return {};
}

void ReadinessServer::Shutdown() {
  stopping_ = true;
  // stop() acts only once the accept loop runs; repeat it until Serve left.
  while (serving_) {
    http_->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void serveHealthz(std::string_view address, std::stop_token stop) {
  log::Framework().Info("readyz started", "address", address);
  auto server = ReadinessServer::Bind(address);
  if (!server) log::Fatal("could not serve readyz", log::Framework(), "error", server.error());
  // Declared after the server, so it is unregistered before the server is destroyed. If the stop
  // was already requested, the callback runs right here and Serve then returns at once.
  std::stop_callback on_stop(stop, [&server] { (*server)->Shutdown(); });
  if (auto served = (*server)->Serve(); !served) {
    log::Fatal("could not serve readyz", log::Framework(), "error", served.error());
  }
}

Framework New(std::string_view type, bool primary, std::string_view delimiter,
              std::vector<std::string> replacer_pairs, std::string_view common_name) {
  Framework framework = cli::New(type, primary, delimiter, std::move(replacer_pairs), common_name);
  Command& root = framework.root;
  FlagSet& flags = root.PersistentFlags();
  flags.String(std::string(kKubeconfigFlag), "k", "",
               "Path to a kubeconfig. Only required if outside of the mgmt-cluster");
  flags.String(std::string(kHealthAddressFlag), "", ":8081",
               "Bind address of the health endpoint.");
  flags.Bool(std::string(kHealthEnabledFlag), "", true, "If health endpoint should be started.");

  // Fetched before SetPreRun replaces it, and captured by value because the new hook outlives this
  // function. The settings are read inside the hook, when it runs, not while the flags are being
  // registered.
  Hook previous = root.PreRun();
  root.SetPreRun([previous](Command& cmd, Args args) -> Result<void> {
    const Store& store = GlobalStore();
    if (store.GetBool(kHealthEnabledFlag)) {
      Healthz().Start(store.GetString(kHealthAddressFlag));
    }
    return previous ? previous(cmd, args) : Result<void>();
  });
  return framework;
}

}  // namespace jw::cli::controller
