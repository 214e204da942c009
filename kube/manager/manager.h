// The manager: owns the cache, the client, the metrics listener and the
// controllers, and runs them in order.
//
//   auto mgr = Manager::New(config, scheme, logger, {});   // opens :8080 for /metrics
//   ControllerManagedBy(**mgr).Named("operation").For<Operation>({pred})
//       .WatchesChannel(events).Complete(reconciler);
//   (*mgr)->Start(stop);   // blocks until `stop`
//
// Start serves metrics (and webhooks, when one is registered), starts the
// informers (and the lease elector, when a lease is set) and the event
// recorder, waits until every informer has synced and the lease is held,
// starts the controllers and blocks. Every one of them runs on a thread
// that Start owns. When stopped, or when a server, controller or the
// elector ends by itself, it stops the controllers (channel readers end,
// queues drain, workers are joined), then the elector (which releases the
// lease after the last write), then the informers (watch streams close),
// then the event recorder and the servers, and returns.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "kube/cache/cache.h"
#include "kube/client/client.h"
#include "kube/controller/controller.h"
#include "kube/events/recorder.h"
#include "kube/leaderelection/elector.h"
#include "kube/metrics/registry.h"
#include "kube/metrics/server.h"
#include "kube/rest/config.h"
#include "kube/rest/rest_client.h"
#include "kube/scheme/scheme.h"
#include "kube/webhook/server.h"
#include "utils/error/error.h"
#include "utils/log/log.h"

namespace jw::kube::manager {

struct Options {
  // Where /metrics is served; "0" serves nothing.
  std::string metrics_bind_address = ":8080";
  // Every cached object is announced again this often.
  std::chrono::nanoseconds sync_period = std::chrono::hours(10);
  // Only this namespace; empty: all namespaces.
  std::string namespace_name = {};
  // Server-side label selectors ("k=v,...") of the cache, per kind.
  std::map<GroupVersionKind, std::string> label_selectors = {};
  // Start gives up when the caches have not synced by then (an API server
  // that cannot be reached or refuses the credentials), instead of hanging.
  std::chrono::nanoseconds cache_sync_timeout = std::chrono::minutes(2);
  // Informer settings beyond the above (back-off, page size), mostly for tests.
  cache::InformerOptions informer = {};
  // The admission webhook server, started only when a webhook was set up on
  // it: its port, and the folder of its tls.crt and tls.key (empty: the
  // conventional $TMPDIR/k8s-webhook-server/serving-certs).
  int webhook_port = webhook::ServerOptions{}.port;
  std::string cert_dir = {};
  // When set, controllers start only once this process holds the lease,
  // and the manager ends when another holder takes it (see
  // kube/leaderelection). Caches and servers run while it waits.
  std::optional<leaderelection::Options> lease = {};
  // CheckHealth fails when a worker has been inside one reconciliation this
  // long, or when an informer has heard nothing from the server (no event,
  // bookmark or list; watches end by themselves within 10 minutes) this long
  // while the server answers. Both are generous: a restart is the cure.
  std::chrono::nanoseconds stuck_reconcile_limit = std::chrono::minutes(10);
  std::chrono::nanoseconds silent_informer_limit = std::chrono::minutes(15);
  // The events the manager's recorder writes: who writes them (empty
  // controller: "controller-manager"; empty instance: the host's name) and
  // how they are aggregated.
  events::RecorderOptions events = {};
  // How long CheckHealth waits for the server's answer.
  std::chrono::milliseconds server_probe_timeout = std::chrono::seconds(2);
};

class Manager {
 public:
  // Builds the client from `config` and binds the metrics listener (served
  // by Start); failing to bind it is an error. The scheme must outlive the manager.
  static Result<std::unique_ptr<Manager>> New(rest::Config config, const Scheme& scheme,
                                              log::Logger logger, Options options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  client::Client& GetClient() { return *client_; }
  cache::Cache& GetCache() { return *cache_; }
  const Scheme& GetScheme() const { return scheme_; }
  const log::Logger& GetLogger() const { return log_; }
  metrics::Registry& GetMetrics() { return *registry_; }
  const std::shared_ptr<rest::RESTClient>& GetRESTClient() const { return rest_; }
  // The lease elector; null without a lease.
  leaderelection::Elector* GetElector() { return elector_.get(); }
  // Writes events on its own thread from Start on (before the controllers
  // run, until after they stopped).
  events::Recorder& GetEventRecorder() { return *recorder_; }
  // The port of the metrics listener (0 when disabled).
  int MetricsPort() const { return metrics_server_ ? metrics_server_->Port() : 0; }

  // The admission webhook server; Start binds and serves it when a webhook
  // was registered on it.
  webhook::Server& GetWebhookServer() { return *webhook_server_; }

  // Whether the manager's own machinery moves: fails (naming what is stuck)
  // when a controller's worker has been inside one reconciliation past
  // Options::stuck_reconcile_limit, or when an informer has been silent past
  // Options::silent_informer_limit while the API server answers. A server
  // that does not answer fails nothing: a restart would not bring it back.
  // Called from other threads (a liveness endpoint) at any time.
  Result<void> CheckHealth() const;

  // Takes ownership of a controller; Start runs it.
  void Add(std::unique_ptr<controller::Controller> controller);

  // Runs everything until `stop` is requested (see above). Only once. Fails
  // when the caches do not sync within Options::cache_sync_timeout.
  Result<void> Start(std::stop_token stop);

 private:
  Manager(const Scheme& scheme, log::Logger logger);
  enum class SyncOutcome { Synced, Stopped, TimedOut };
  // Waits for the caches until synced, stopped, or the sync timeout.
  SyncOutcome WaitForCacheSync(std::stop_token stop);
  // Whether the API server gives any HTTP answer within the probe timeout.
  bool ServerAnswers() const;

  const Scheme& scheme_;
  const log::Logger log_;
  std::unique_ptr<metrics::Registry> registry_;
  std::shared_ptr<rest::RESTClient> rest_;
  std::unique_ptr<cache::Cache> cache_;
  std::unique_ptr<client::Client> client_;
  std::unique_ptr<events::Recorder> recorder_;
  std::unique_ptr<metrics::Server> metrics_server_;
  std::unique_ptr<webhook::Server> webhook_server_;
  std::unique_ptr<leaderelection::Elector> elector_;
  std::vector<std::unique_ptr<controller::Controller>> controllers_;
  std::chrono::nanoseconds cache_sync_timeout_{};
  std::chrono::nanoseconds stuck_reconcile_limit_{};
  std::chrono::nanoseconds silent_informer_limit_{};
  std::chrono::milliseconds server_probe_timeout_{};
  // Start has begun running the controllers (CheckHealth reads them then).
  std::atomic<bool> controllers_running_{false};
  bool started_ = false;
};

}  // namespace jw::kube::manager
