/*
 * Runs a small HTTP server for readiness and liveness and ties it to the command line. New
 * registers the flags and wraps the root's pre-run hook; when that hook runs, it binds the
 * listener and hands the server to a task of the command. ServeHealthz binds and serves on the
 * calling thread instead. A /healthz request goes through HealthHandler to the shared
 * HealthChecks, while /readyz consults nothing.
 */
#include "cli/host/host.h"

#include <chrono>

#include "utils/log/log.h"
#include "utils/net/http_server.h"

namespace jw::cli::host {

namespace {

void ReadyHandler(const net::HttpRequest&, net::HttpResponder& out) {
  if (auto written = out.Reply(200, "text/plain; charset=utf-8", "ok"); !written) {
    log::Framework().Error("unable to write ready status", "error", written.error());
  }
}

// A null `health` yields a success value and so 200. A failed check is logged and its text becomes
// the body of the 500, such as "manager: a worker is stuck".
void HealthHandler(const HealthChecks* health, net::HttpResponder& out) {
  Result<void> alive = health != nullptr ? health->Run() : Result<void>();
  if (!alive) log::Framework().Warn("liveness check failed", "error", alive.error());
  auto written = alive ? out.Reply(200, "text/plain; charset=utf-8", "ok")
                       : out.Reply(500, "text/plain; charset=utf-8", alive.error().Message());
  if (!written) log::Framework().Error("unable to write health status", "error", written.error());
}

// Binds the readiness listener; failing to is fatal ("could not serve readyz").
std::unique_ptr<ReadinessServer> BindOrDie(std::string_view address,
                                           std::shared_ptr<const HealthChecks> health) {
  log::Framework().Info("readyz started", "address", address);
  auto server = ReadinessServer::Bind(address, std::move(health));
  // Fatal ends the process, so the dereference below is reached only with a bound server.
  if (!server) log::Fatal("could not serve readyz", log::Framework(), "error", server.error());
  return std::move(*server);
}

void ServeUntilStopped(ReadinessServer& server, std::stop_token stop) {
  if (auto served = server.Run(stop); !served) {
    log::Fatal("could not serve readyz", log::Framework(), "error", served.error());
  }
}

}  // namespace

Result<std::unique_ptr<ReadinessServer>> ReadinessServer::Bind(
    std::string_view address, std::shared_ptr<const HealthChecks> health) {
  net::HttpServerOptions options;
  options.read_timeout = std::chrono::seconds(5);
  options.write_timeout = std::chrono::seconds(10);
  options.idle_timeout = std::chrono::seconds(15);
  // The constructor is private, which std::make_unique could not call.
  std::unique_ptr<ReadinessServer> server(new ReadinessServer());
  server->http_ = std::make_unique<net::HttpServer>(options);
  // The empty method registers the handler for every method.
  server->http_->Handle("", "/readyz", ReadyHandler);
  server->http_->Handle(
      "", "/healthz",
      [health = std::move(health)](const net::HttpRequest&, net::HttpResponder& out) {
        // The closure owns a share of the checks, so they live at least as long as the handler.
        HealthHandler(health.get(), out);
      });
  auto port = server->http_->Bind(address);
  if (!port) return Fail(port.error());
  // Port 0 in the address lets the system choose, so the port kept is the one Bind reports.
  server->port_ = *port;
  return server;
}

// Defined here because destroying http_ needs the complete HttpServer, which the header only
// forward-declares.
ReadinessServer::~ReadinessServer() = default;

Result<void> ReadinessServer::Run(std::stop_token stop) {
  return http_->Run(stop);
}

void ServeHealthz(std::string_view address, std::stop_token stop,
                  std::shared_ptr<const HealthChecks> health) {
  std::unique_ptr<ReadinessServer> server = BindOrDie(address, std::move(health));
  ServeUntilStopped(*server, stop);
}

Hook WithReadiness(Hook previous, std::shared_ptr<const HealthChecks> health) {
  return [previous = std::move(previous), health = std::move(health)](Command& cmd,
                                                                      Args args) -> Result<void> {
    // Settings are read when the hook runs, not when it is built.
    const Store& store = GlobalStore();
    if (store.GetBool(kHealthEnabledFlag)) {
      // Bound here, so that it answers before anything that runs after the
      // hook; served until the execution ends.
      std::shared_ptr<ReadinessServer> server =
          BindOrDie(store.GetString(kHealthAddressFlag), health);
      // The task's copy of the pointer keeps the server alive after this hook has returned.
      cmd.GoWhileExecuting("readiness server", [server](std::stop_token stop) -> Result<void> {
        ServeUntilStopped(*server, stop);
        return {};
      });
    }
    return previous ? previous(cmd, args) : Result<void>();
  };
}

Framework New(FrameworkOptions options, std::shared_ptr<const HealthChecks> health) {
  Framework framework = cli::New(std::move(options));
  Command& root = framework.root;
  FlagSet& flags = root.PersistentFlags();
  flags.String(std::string(kKubeconfigFlag), "k", "",
               "Path to a kubeconfig. Only required if outside of the mgmt-cluster");
  flags.String(std::string(kHealthAddressFlag), "", ":8081",
               "Bind address of the health endpoint.");
  flags.Bool(std::string(kHealthEnabledFlag), "", true, "If health endpoint should be started.");

  // The current hook is fetched before SetPreRun replaces it, so it still runs, after the server
  // is bound.
  root.SetPreRun(WithReadiness(root.PreRun(), std::move(health)));
  return framework;
}

}  // namespace jw::cli::host
