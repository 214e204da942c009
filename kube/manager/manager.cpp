/*
 * Builds the parts a controller process shares and runs them in a fixed order. New wires the
 * metrics registry, the REST client, the cache and the servers together, so that later parts can
 * borrow earlier ones. Start then brings them up in stages on threads it joins before returning,
 * with one stop source through which a stop from outside and a task that ends by itself take the
 * same way down. CheckHealth may look on from other threads meanwhile, and an atomic flag tells it
 * when the controllers may be read.
 */
#include "kube/manager/manager.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "kube/errors/status.h"
#include "utils/time/duration.h"
#include "utils/task/group.h"

namespace jw::kube::manager {

// Leaves the client, the cache and the servers null; New fills them in before a caller sees the
// manager.
Manager::Manager(const Scheme& scheme, log::Logger logger)
    : scheme_(scheme), log_(std::move(logger)), registry_(std::make_unique<metrics::Registry>()) {}

// Start has stopped and joined everything it ran before it returned.
Manager::~Manager() = default;

Result<std::unique_ptr<Manager>> Manager::New(rest::Config config, const Scheme& scheme,
                                              log::Logger logger, Options options) {
  // The constructor is private, so make_unique cannot reach it. Any failure below returns early
  // and frees the half-built manager.
  std::unique_ptr<Manager> mgr(new Manager(scheme, std::move(logger)));
  metrics::RegisterProcessCollector(*mgr->registry_);
  auto& requests = mgr->registry_->NewCounterVec(
      "rest_client_requests_total",
      "Number of HTTP requests, partitioned by status code, method, and host.", {"code", "method"});
  // Installed before config goes to the elector and the client, so that the requests of both are
  // counted. A code of 0 is counted as "<error>", 404 as "404". An observer the caller had set
  // still runs, after the count.
  config.observer = [&requests, previous = std::move(config.observer)](std::string_view method,
                                                                       int code) {
    requests
        .WithLabelValues(
            {code == 0 ? std::string("<error>") : std::to_string(code), std::string(method)})
        .Inc();
    if (previous) previous(method, code);
  };
  if (options.lease) {
    auto elector =
        leaderelection::Elector::New(config, *options.lease, mgr->log_, mgr->registry_.get());
    if (!elector) return Fail(Errorf("unable to set up the lease: {}", elector.error()));
    mgr->elector_ = std::move(*elector);
  }
  // config is moved away here, which is why the elector is set up first.
  auto rest = rest::RESTClient::New(std::move(config));
  if (!rest) return Fail(Errorf("unable to create the API client: {}", rest.error()));
  mgr->rest_ = *rest;

  cache::CacheOptions cache_options;
  cache_options.namespace_name = options.namespace_name;
  cache_options.label_selectors = options.label_selectors;
  cache_options.informer = options.informer;
  // Replaces whatever resync period options.informer carried.
  cache_options.informer.resync_period = options.sync_period;
  cache_options.informer.logger = mgr->log_;
  cache_options.metrics = mgr->registry_.get();
  mgr->cache_ = std::make_unique<cache::Cache>(mgr->rest_, scheme, std::move(cache_options));
  mgr->client_ = std::make_unique<client::Client>(mgr->rest_, *mgr->cache_, scheme);
  if (options.events.reporting_controller.empty()) {
    options.events.reporting_controller = "controller-manager";
  }
  if (options.events.reporting_instance.empty()) {
    // The zeroed buffer and the size less one keep the name terminated even when it is cut short.
    // If the call fails, the instance stays empty.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) options.events.reporting_instance = host;
  }
  mgr->recorder_ =
      std::make_unique<events::Recorder>(mgr->rest_, scheme, mgr->log_.With("component", "events"),
                                         mgr->registry_.get(), std::move(options.events));
  mgr->cache_sync_timeout_ = options.cache_sync_timeout;
  mgr->stuck_reconcile_limit_ = options.stuck_reconcile_limit;
  mgr->silent_informer_limit_ = options.silent_informer_limit;
  mgr->server_probe_timeout_ = options.server_probe_timeout;
  webhook::ServerOptions webhook_options;
  webhook_options.port = options.webhook_port;
  webhook_options.cert_dir = options.cert_dir;
  mgr->webhook_server_ = std::make_unique<webhook::Server>(std::move(webhook_options));

  if (options.metrics_bind_address != "0") {
    auto server = metrics::Server::Listen(*mgr->registry_, options.metrics_bind_address);
    if (!server) return Fail(Errorf("failed to start the metrics listener: {}", server.error()));
    mgr->metrics_server_ = std::move(*server);
    // The port is logged beside the address because an address ending in ":0" leaves the choice to
    // the system.
    mgr->log_.Info("serving metrics", "address", options.metrics_bind_address, "port",
                   mgr->metrics_server_->Port());
  }
  return mgr;
}

Result<void> Manager::CheckHealth() const {
  // Until Start sets the flag the list is left alone, since Add may still be growing it on another
  // thread.
  if (controllers_running_) {
    for (const auto& c : controllers_) {
      auto inside = c->LongestReconcile();
      if (inside >= stuck_reconcile_limit_) {
        return Fail(Errorf("controller {}: a worker has been inside one reconciliation for {}",
                           c->Name(), DurationText(inside)));
      }
    }
  }
  auto silence = cache_->LongestSilence();
  // The server is probed only once the silence has reached the limit; with 15 minutes set, a check
  // at 14 sends no request.
  if (silence < silent_informer_limit_) return {};
  // Silent: either the server is away (nothing to cure here) or the watch
  // is stuck on this side.
  if (!ServerAnswers()) return {};
  return Fail(Errorf("an informer has heard nothing from the API server for {}, which answers",
                     DurationText(silence)));
}

bool Manager::ServerAnswers() const {
  // The whole probe, retries included, ends by the timeout.
  std::stop_source give_up;
  // Waits out the limit, then cancels the probe through give_up. When the probe ends sooner,
  // leaving the function destroys the jthread, which requests its stop, wakes the wait and joins.
  // It is declared after give_up so that it is joined while give_up still exists.
  std::jthread deadline([&give_up, limit = server_probe_timeout_](std::stop_token probe_done) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, probe_done, limit, [] { return false; });
    if (!probe_done.stop_requested()) give_up.request_stop();
  });
  auto answer = rest_->Do(
      {.path = "/version", .stop = give_up.get_token(), .timeout = server_probe_timeout_});
  // Any HTTP answer, also a refusal, shows a server that is there.
  return answer || CodeForError(answer.error()) != 0;
}

void Manager::Add(std::unique_ptr<controller::Controller> controller) {
  // Start walks this list once, so controllers have to be added before it is called.
  controllers_.push_back(std::move(controller));
}

Result<void> Manager::Start(std::stop_token stop) {
  if (started_) return Fail("the manager was started already");
  started_ = true;

  // Fired by `stop`, or by a server or controller that returned by itself
  // (a listener that failed): the manager then stops, with its error.
  // Declared before the groups, whose tasks fire it until they are joined.
  std::stop_source ended;
  // If `stop` was requested already, the callback runs right here, and the waits below see it at
  // once.
  std::stop_callback forward_stop(stop, [&ended] { ended.request_stop(); });
  // Each group is stopped before the one started ahead of it: controllers
  // read the caches, and the servers answer until the end.
  task::Group servers;
  task::Group recorder;
  task::Group informers;
  task::Group lease;
  task::Group controllers;
  // Wraps a task so that its return, with or without an error, stops the manager. The result still
  // goes back to the group, whose Stop hands it out at the end. The recorder and the cache run
  // unwrapped.
  auto ends_the_manager = [&ended](task::Task run) {
    return [&ended, run = std::move(run)](std::stop_token s) {
      Result<void> result = run(s);
      ended.request_stop();
      return result;
    };
  };
  if (webhook_server_->HasHandlers()) {
    // Bound on this thread, before any task runs, so that a taken port is returned from Start
    // directly.
    auto port = webhook_server_->Bind();
    if (!port) return Fail(Errorf("failed to start the webhook server: {}", port.error()));
    log_.Info("serving webhooks", "port", *port);
    servers.Go("webhook server",
               ends_the_manager([this](std::stop_token s) { return webhook_server_->Run(s); }));
  }
  if (metrics_server_) {
    servers.Go("metrics server",
               ends_the_manager([this](std::stop_token s) { return metrics_server_->Run(s); }));
  }
  recorder.Go("event recorder", [this](std::stop_token s) { return recorder_->Run(s); });
  log_.Info("starting informers");
  informers.Go("cache", [this](std::stop_token s) { return cache_->Run(s); });
  if (elector_) {
    lease.Go("lease", ends_the_manager([this](std::stop_token s) { return elector_->Run(s); }));
  }
  // Waits on `ended` rather than `stop`, so a server that fails during the sync cuts the wait
  // short too.
  SyncOutcome synced = WaitForCacheSync(ended.get_token());
  bool may_start = synced == SyncOutcome::Synced;
  if (may_start && elector_) {
    log_.Info("caches synced, waiting for the lease");
    // False means that the wait ended without the lease; the controllers are then skipped, but the
    // shutdown below still runs in full.
    may_start = elector_->WaitUntilHeld(ended.get_token());
    if (may_start) log_.Info("lease held, starting controllers");
  } else if (may_start) {
    log_.Info("caches synced, starting controllers");
  }
  if (may_start) {
    for (auto& c : controllers_) {
      controller::Controller& ctrl = *c;
      controllers.Go(ctrl.Name(),
                     ends_the_manager([&ctrl](std::stop_token s) { return ctrl.Run(s); }));
    }
    controllers_running_ = true;
    task::WaitUntilStopped(ended.get_token());
  }
  log_.Info("stopping controllers");
  // Results are kept and not returned yet, because a failed stage must not leave the later ones
  // running.
  auto controllers_ended = controllers.Stop();
  auto lease_ended = lease.Stop();
  log_.Info("stopping informers");
  auto informers_ended = informers.Stop();
  (void)recorder.Stop();  // gives up what it could not write by now
  auto servers_ended = servers.Stop();
  log_.Info("manager stopped");
  if (synced == SyncOutcome::TimedOut) {
    return Fail("failed to wait for caches to sync: timed out waiting for cache to be synced");
  }
  // The first error in this order is the one returned: if the lease and a controller both failed,
  // the caller sees the lease error.
  for (auto* result : {&lease_ended, &controllers_ended, &informers_ended, &servers_ended}) {
    if (!*result) return Fail(result->error());
  }
  return {};
}

Manager::SyncOutcome Manager::WaitForCacheSync(std::stop_token stop) {
  auto deadline = std::chrono::steady_clock::now() + cache_sync_timeout_;
  if (cache_->WaitForCacheSync(stop, deadline)) return SyncOutcome::Synced;
  // The cache's false covers both a stop and a timeout, and the token tells them apart. If both
  // happened it counts as a stop, which Start does not report as an error by itself.
  return stop.stop_requested() ? SyncOutcome::Stopped : SyncOutcome::TimedOut;
}

}  // namespace jw::kube::manager
