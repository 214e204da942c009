#include "kube/manager/manager.h"

#include <condition_variable>
#include <mutex>

namespace jw::kube::manager {

Manager::Manager(const Scheme& scheme, log::Logger logger)
    : scheme_(scheme), log_(std::move(logger)), registry_(std::make_unique<metrics::Registry>()) {}

Manager::~Manager() {
  // Informers first: their handlers point at the controllers.
  if (cache_) cache_->Stop();
  controllers_.clear();
}

Result<std::unique_ptr<Manager>> Manager::New(rest::Config config, const Scheme& scheme,
                                              log::Logger logger, Options options) {
  std::unique_ptr<Manager> mgr(new Manager(scheme, std::move(logger)));
  metrics::RegisterProcessCollector(*mgr->registry_);
  auto& requests = mgr->registry_->NewCounterVec(
      "rest_client_requests_total",
      "Number of HTTP requests, partitioned by status code, method, and host.", {"code", "method"});
  config.observer = [&requests, previous = std::move(config.observer)](std::string_view method,
                                                                       int code) {
    requests
        .WithLabelValues(
            {code == 0 ? std::string("<error>") : std::to_string(code), std::string(method)})
        .Inc();
    if (previous) previous(method, code);
  };
  auto rest = rest::RESTClient::New(std::move(config));
  if (!rest) return Fail(Errorf("unable to create the API client: {}", rest.error()));
  mgr->rest_ = *rest;

  cache::CacheOptions cache_options;
  cache_options.namespace_name = options.Namespace;
  cache_options.label_selectors = options.LabelSelectors;
  cache_options.informer = options.Informer;
  cache_options.informer.resync_period = options.SyncPeriod;
  cache_options.informer.logger = mgr->log_;
  cache_options.metrics = mgr->registry_.get();
  mgr->cache_ = std::make_unique<cache::Cache>(mgr->rest_, scheme, std::move(cache_options));
  mgr->client_ = std::make_unique<client::Client>(mgr->rest_, *mgr->cache_, scheme);
  mgr->cache_sync_timeout_ = options.CacheSyncTimeout;
  webhook::ServerOptions webhook_options;
  webhook_options.port = options.WebhookPort;
  webhook_options.cert_dir = options.CertDir;
  mgr->webhook_server_ = std::make_unique<webhook::Server>(std::move(webhook_options));

  if (options.MetricsBindAddress != "0") {
    auto server = metrics::Server::Listen(*mgr->registry_, options.MetricsBindAddress);
    if (!server) return Fail(Errorf("failed to start the metrics listener: {}", server.error()));
    mgr->metrics_server_ = std::move(*server);
    mgr->log_.Info("serving metrics", "address", options.MetricsBindAddress, "port",
                   mgr->metrics_server_->Port());
  }
  return mgr;
}

void Manager::Add(std::unique_ptr<controller::Controller> controller) {
  controllers_.push_back(std::move(controller));
}

Result<void> Manager::Start(std::stop_token stop) {
  if (started_) return Fail("the manager was started already");
  started_ = true;

  if (webhook_server_->HasHandlers()) {
    auto port = webhook_server_->Start();
    if (!port) return Fail(Errorf("failed to start the webhook server: {}", port.error()));
    log_.Info("serving webhooks", "port", *port);
  }
  log_.Info("starting informers");
  cache_->Start(stop);
  SyncOutcome synced = WaitForCacheSync(stop);
  if (synced == SyncOutcome::Synced) {
    log_.Info("caches synced, starting controllers");
    for (auto& c : controllers_) c->Start();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
  }
  log_.Info("stopping controllers");
  for (auto& c : controllers_) c->Stop();
  log_.Info("stopping informers");
  cache_->Stop();
  webhook_server_->Stop();
  log_.Info("manager stopped");
  if (synced == SyncOutcome::TimedOut) {
    return Fail("failed to wait for caches to sync: timed out waiting for cache to be synced");
  }
  return {};
}

Manager::SyncOutcome Manager::WaitForCacheSync(std::stop_token stop) {
  auto deadline = std::chrono::steady_clock::now() + cache_sync_timeout_;
  if (cache_->WaitForCacheSync(stop, deadline)) return SyncOutcome::Synced;
  return stop.stop_requested() ? SyncOutcome::Stopped : SyncOutcome::TimedOut;
}

}  // namespace jw::kube::manager
