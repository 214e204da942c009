#include "cli/controller/controller.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "utils/log/log.h"
#include "utils/net/http_server.h"

namespace jw::cli::controller {

namespace {

void ReadyHandler(const net::HttpRequest&, net::HttpResponder& out) {
  if (auto written = out.Reply(200, "text/plain; charset=utf-8", "ok"); !written) {
    log::Framework().Error("unable to write ready status", "error", written.error());
  }
}

// Binds the readiness listener; failing to is fatal ("could not serve readyz").
std::unique_ptr<ReadinessServer> bindOrDie(std::string_view address) {
  log::Framework().Info("readyz started", "address", address);
  auto server = ReadinessServer::Bind(address);
  if (!server) log::Fatal("could not serve readyz", log::Framework(), "error", server.error());
  return std::move(*server);
}

void serveUntilStopped(ReadinessServer& server, std::stop_token stop) {
  std::stop_callback on_stop(stop, [&server] { server.Shutdown(); });
  if (auto served = server.Serve(); !served) {
    log::Fatal("could not serve readyz", log::Framework(), "error", served.error());
  }
}

// The readiness task of the process: at most one, stopped and joined when the
// process ends normally (a fatal end or a signal leaves it running). The
// listener is bound before Start returns, so the endpoint answers before
// anything that runs after the hook.
class HealthzTask {
 public:
  void Start(std::string_view address) {
    std::unique_ptr<ReadinessServer> server = bindOrDie(address);
    std::lock_guard lock(mu_);
    thread_ = std::jthread(
        [server = std::move(server)](std::stop_token stop) { serveUntilStopped(*server, stop); });
  }

 private:
  std::mutex mu_;
  std::jthread thread_;
};

HealthzTask& Healthz() {
  static HealthzTask task;
  return task;
}

}  // namespace

Result<std::unique_ptr<ReadinessServer>> ReadinessServer::Bind(std::string_view address) {
  net::HttpServerOptions options;
  options.read_timeout = std::chrono::seconds(5);
  options.write_timeout = std::chrono::seconds(10);
  options.idle_timeout = std::chrono::seconds(15);
  std::unique_ptr<ReadinessServer> server(new ReadinessServer());
  server->http_ = std::make_unique<net::HttpServer>(options);
  server->http_->Handle("", "/readyz", ReadyHandler);
  auto port = server->http_->Bind(address);
  if (!port) return Fail(port.error());
  server->port_ = *port;
  return server;
}

ReadinessServer::~ReadinessServer() {
  Shutdown();
}

Result<void> ReadinessServer::Serve() {
  return http_->Serve();
}

void ReadinessServer::Shutdown() {
  http_->Shutdown();
}

void serveHealthz(std::string_view address, std::stop_token stop) {
  std::unique_ptr<ReadinessServer> server = bindOrDie(address);
  serveUntilStopped(*server, stop);
}

Hook WithReadiness(Hook previous) {
  return [previous = std::move(previous)](Command& cmd, Args args) -> Result<void> {
    const Store& store = GlobalStore();
    if (store.GetBool(kHealthEnabledFlag)) {
      Healthz().Start(store.GetString(kHealthAddressFlag));
    }
    return previous ? previous(cmd, args) : Result<void>();
  };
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

  root.SetPreRun(WithReadiness(root.PreRun()));
  return framework;
}

}  // namespace jw::cli::controller
