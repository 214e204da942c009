// A controller: a work queue of requests, its workers, and the watches that
// fill the queue.
//
// Every event that passes a watch's predicates becomes a request (namespace
// and name) in the queue; the queue holds a request once however many events
// arrive, and never hands one request to two workers at a time. A worker
// calls the reconciler and acts on its answer:
//   error             log "Reconciler error", try again after the back-off;
//   RequeueAfter > 0  forget the back-off, come back after the delay;
//   Requeue           try again after the back-off;
//   otherwise         forget the back-off; done until the next event.
// An exception escaping the reconciler counts as an error.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "kube/cache/informer.h"
#include "kube/controller/channel.h"
#include "kube/controller/event.h"
#include "kube/controller/reconciler.h"
#include "kube/metrics/registry.h"
#include "kube/workqueue/rate_limiting_queue.h"
#include "utils/clock/clock.h"
#include "utils/log/log.h"

namespace jw::kube::controller {

struct Options {
  int max_concurrent_reconciles = 1;
  // Back-off of failed requests; empty: the default (5 ms doubling to
  // 1000 s, and 10 retries a second overall).
  std::unique_ptr<workqueue::RateLimiter<Request>> rate_limiter = nullptr;
  // Times the delayed and backed-off requests.
  std::shared_ptr<jw::clock::Clock> clock = jw::clock::Real();
};

class Controller {
 public:
  // `registry` may be null (no metrics).
  Controller(std::string name, std::shared_ptr<Reconciler> reconciler, Options options,
             log::Logger logger, metrics::Registry* registry);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  const std::string& Name() const { return name_; }

  // Turns the informer's events that pass every predicate into requests for
  // the object itself. Register before the informer starts.
  void Watch(cache::Informer& informer, std::vector<Predicate> predicates = {});
  // Turns every event received on `channel` into a request for its object,
  // without filters.
  void WatchChannel(std::shared_ptr<Channel<GenericEvent>> channel);

  // Runs the workers and the channel readers until `stop` fires; then stops
  // reading channels, lets the workers drain the queue, joins them all and
  // returns. Only once: a second Run fails at once.
  Result<void> Run(std::stop_token stop);

  // How long the worker that has been inside its current reconciliation the
  // longest has been there (zero when every worker waits for work). A value
  // that keeps growing means a reconciliation that never returns.
  std::chrono::nanoseconds LongestReconcile() const;

  // The queue, for tests and the benchmark.
  workqueue::RateLimitingQueue<Request>& Queue() { return *queue_; }

 private:
  void Enqueue(const cache::ObjectPtr& obj);
  void RunWorker(size_t index);
  void ReconcileHandler(const Request& request);
  Result<ReconcileResult> CallReconciler(const Request& request);

  const std::string name_;
  const std::shared_ptr<Reconciler> reconciler_;
  const int workers_count_;
  const log::Logger log_;
  std::unique_ptr<workqueue::RateLimitingQueue<Request>> queue_;
  std::vector<std::shared_ptr<Channel<GenericEvent>>> channels_;

  metrics::CounterVec* reconcile_total_ = nullptr;
  metrics::Counter* errors_total_ = nullptr;
  metrics::Histogram* reconcile_time_ = nullptr;

  const std::shared_ptr<jw::clock::Clock> clock_;
  // Per worker: when its current reconciliation began on clock_, as ticks
  // since the clock's epoch; kIdle while it waits for work.
  static constexpr int64_t kIdle = INT64_MIN;
  std::unique_ptr<std::atomic<int64_t>[]> busy_since_;

  std::atomic<bool> started_{false};
};

// Hooks that feed a queue's movements into the workqueue_* metrics of
// `registry` under the label name=`name`.
std::shared_ptr<workqueue::Metrics> NewQueueMetrics(metrics::Registry& registry,
                                                    const std::string& name);

}  // namespace jw::kube::controller
