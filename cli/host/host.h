// The controller host: the daemon framework's root command plus what every
// program that runs a Kubernetes controller needs: where the cluster's
// kubeconfig is, and a readiness endpoint.
//
//   auto [store, root] = cli::host::New({.type = "service", .primary = true});
//   root.SetUse("jobwarden");
//   root.SetRun(RootCommandRun);
//   cli::Run(argc, argv);
//
// The root's pre-run hook starts the readiness server (unless health-enabled
// is false) before the hook it replaced runs. The server answers "/readyz"
// with 200 "ok" for any method from the moment it listens, whatever state the
// controller is in. "/healthz" is the liveness check: 200 "ok" while every
// check the program added to its HealthChecks passes, 500 with the failure's
// text when one fails. Other paths get 404. It is a task of the command's
// execution: it serves until the run function has returned. A readiness
// address that cannot be bound ends the process with a fatal record "could
// not serve readyz".
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "cli/host/health.h"
#include "utils/error/error.h"

namespace jw::net {
class HttpServer;
}

namespace jw::cli::host {

inline constexpr std::string_view kKubeconfigFlag = "kubeconfig";
inline constexpr std::string_view kHealthAddressFlag = "health-address";
inline constexpr std::string_view kHealthEnabledFlag = "health-enabled";

// Creates the store and the root command with cli::New (options passed on
// unchanged), adds the kubeconfig and health flags and wraps the root's
// pre-run hook; "/healthz" asks `health` (none: always alive).
Framework New(FrameworkOptions options, std::shared_ptr<const HealthChecks> health = nullptr);

// The pre-run hook that New installs: binds the readiness server on the
// health-address setting (unless health-enabled is false) and serves it on a
// task of the execution, then runs `previous` (when set) and answers its
// result. The server is thus up before the run function starts the
// controller manager.
Hook WithReadiness(Hook previous, std::shared_ptr<const HealthChecks> health = nullptr);

// The readiness endpoint's HTTP server: "/readyz" answers 200 "ok" for any
// method, "/healthz" 200 "ok" or 500 and the failed check (see above); read
// timeout 5 s, write timeout 10 s, idle connections closed after 15 s.
class ReadinessServer {
 public:
  // Parses "host:port" (":8081" is every interface, "[::1]:8081" an IPv6
  // address, ":http" a port by service name, port 0 any free port; an empty
  // address is ":http") and binds the listener. `health` may be null
  // (always alive).
  static Result<std::unique_ptr<ReadinessServer>> Bind(
      std::string_view address, std::shared_ptr<const HealthChecks> health = nullptr);
  ~ReadinessServer();
  ReadinessServer(const ReadinessServer&) = delete;
  ReadinessServer& operator=(const ReadinessServer&) = delete;

  // Serves on the calling thread until `stop` fires (at once when it has
  // fired already); an error when the listener failed.
  Result<void> Run(std::stop_token stop);

  int Port() const { return port_; }

 private:
  ReadinessServer() = default;

  std::unique_ptr<net::HttpServer> http_;
  int port_ = 0;
};

// Runs the readiness server on `address` until `stop` is requested. Logs
// "readyz started"; any failure to listen or serve logs "could not serve
// readyz" at fatal level and ends the process with status 1.
void ServeHealthz(std::string_view address, std::stop_token stop,
                  std::shared_ptr<const HealthChecks> health = nullptr);

}  // namespace jw::cli::host
