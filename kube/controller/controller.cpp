/*
 * Feeds objects from informer events and channels into a rate-limited queue, from which a fixed
 * set of workers hands them to a reconciler. Watches are registered first; Run then connects the
 * channels, starts the workers and blocks until its stop token fires. Each worker takes a request,
 * reconciles it, lets ReconcileHandler choose the queue action and marks it done. The workers
 * share the queue and the start times in busy_since_, which LongestReconcile may read from another
 * thread. On stop the channels are detached before the queue shuts down, and the workers finish
 * what is still queued.
 */
#include "kube/controller/controller.h"

#include <algorithm>
#include <exception>

#include "utils/task/group.h"

namespace jw::kube::controller {
namespace {

// Reconcile durations: 5 ms up to a minute.
const std::vector<double> kReconcileBuckets = {
    0.005, 0.01, 0.025, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.45, 0.5, 0.6,
    0.7,   0.8,  0.9,   1.0,  1.25, 1.5, 1.75, 2.0, 2.5, 3.0, 3.5, 4.0, 4.5, 5,
    6,     7,    8,     9,    10,  15,  20,  25,  30,  40,  50,  60};

// Looks up its labelled series once, in the constructor, so a queue event costs only an update
// through a reference. The metrics behind those references must outlive this object.
class QueueMetrics : public workqueue::Metrics {
 public:
  // Both histograms start their buckets at 10e-9, which is 1e-8 seconds: 10 ns, not 1 ns.
  QueueMetrics(metrics::Registry& r, const std::string& name)
      : depth_(r.NewGaugeVec("workqueue_depth", "Current depth of workqueue", {"name"})
                   .WithLabelValues({name})),
        adds_(r.NewCounterVec("workqueue_adds_total", "Total number of adds handled by workqueue",
                              {"name"})
                  .WithLabelValues({name})),
        queue_duration_(r.NewHistogramVec("workqueue_queue_duration_seconds",
                                          "How long in seconds an item stays in workqueue before "
                                          "being requested",
                                          {"name"}, metrics::ExponentialBuckets(10e-9, 10, 12))
                            .WithLabelValues({name})),
        work_duration_(r.NewHistogramVec("workqueue_work_duration_seconds",
                                         "How long in seconds processing an item from workqueue "
                                         "takes",
                                         {"name"}, metrics::ExponentialBuckets(10e-9, 10, 12))
                           .WithLabelValues({name})),
        retries_(r.NewCounterVec("workqueue_retries_total",
                                 "Total number of retries handled by workqueue", {"name"})
                     .WithLabelValues({name})) {}

  void Added() override { adds_.Inc(); }
  void Depth(long depth) override { depth_.Set(static_cast<double>(depth)); }
  void QueueDuration(double seconds) override { queue_duration_.Observe(seconds); }
  void WorkDuration(double seconds) override { work_duration_.Observe(seconds); }
  void Retry() override { retries_.Inc(); }

 private:
  metrics::Gauge& depth_;
  metrics::Counter& adds_;
  metrics::Histogram& queue_duration_;
  metrics::Histogram& work_duration_;
  metrics::Counter& retries_;
};

}  // namespace

std::shared_ptr<workqueue::Metrics> NewQueueMetrics(metrics::Registry& registry,
                                                    const std::string& name) {
  return std::make_shared<QueueMetrics>(registry, name);
}

// Members are initialized in the order the class declares them: name_ and workers_count_ come
// before log_ and busy_since_, which use them. A concurrency of 0 or less gives one worker.
Controller::Controller(std::string name, std::shared_ptr<Reconciler> reconciler, Options options,
                       log::Logger logger, metrics::Registry* registry)
    : name_(std::move(name)),
      reconciler_(std::move(reconciler)),
      workers_count_(std::max(1, options.max_concurrent_reconciles)),
      log_(logger.With("controller", name_)),
      clock_(options.clock),
      busy_since_(std::make_unique<std::atomic<int64_t>[]>(static_cast<size_t>(workers_count_))) {
  // A new array holds zeros, and LongestReconcile would take a zero for a real start time.
  for (int i = 0; i < workers_count_; ++i) busy_since_[static_cast<size_t>(i)] = kIdle;
  // clock_ already has its own copy from the initializer list, so options.clock can be moved here.
  workqueue::QueueOptions queue_options{.name = name_, .clock = std::move(options.clock)};
  // Without a registry the three metric pointers stay null, and ReconcileHandler tests them before
  // use.
  if (registry != nullptr) {
    queue_options.metrics = NewQueueMetrics(*registry, name_);
    // Kept as a whole family because the result label changes from call to call; the two metrics
    // below have only the controller label and are resolved once.
    reconcile_total_ = &registry->NewCounterVec(
        "controller_runtime_reconcile_total", "Total number of reconciliations per controller",
        {"controller", "result"});
    errors_total_ = &registry
                         ->NewCounterVec("controller_runtime_reconcile_errors_total",
                                         "Total number of reconciliation errors per controller",
                                         {"controller"})
                         .WithLabelValues({name_});
    reconcile_time_ = &registry
                           ->NewHistogramVec("controller_runtime_reconcile_time_seconds",
                                             "Length of time per reconciliation per controller",
                                             {"controller"}, kReconcileBuckets)
                           .WithLabelValues({name_});
    // Every result appears from the start, at zero.
    for (const char* result : {"success", "error", "requeue", "requeue_after"}) {
      reconcile_total_->WithLabelValues({name_, result});
    }
  }
  auto limiter = options.rate_limiter ? std::move(options.rate_limiter)
                                      : workqueue::DefaultControllerRateLimiter<Request>();
  queue_ = std::make_unique<workqueue::RateLimitingQueue<Request>>(std::move(queue_options),
                                                                   std::move(limiter));
}

Controller::~Controller() = default;

// The three handlers share one constant copy of the predicates. They also capture this, so the
// controller must outlive the informer's calls to them.
void Controller::Watch(cache::Informer& informer, std::vector<Predicate> predicates) {
  auto shared = std::make_shared<const std::vector<Predicate>>(std::move(predicates));
  informer.AddEventHandler(cache::EventHandler{
      [this, shared](const cache::ObjectPtr& obj) {
        if (PassesAll(*shared, CreateEvent{obj})) Enqueue(obj);
      },
      [this, shared](const cache::ObjectPtr& old, const cache::ObjectPtr& obj) {
        // The request is made from the new object; the old one serves only the predicates.
        if (PassesAll(*shared, UpdateEvent{old, obj})) Enqueue(obj);
      },
      [this, shared](const cache::ObjectPtr& obj) {
        if (PassesAll(*shared, DeleteEvent{obj})) Enqueue(obj);
      },
  });
}

// Run goes through channels_ without a lock and connects only what it finds at its start, so
// channels must be added before Run.
void Controller::WatchChannel(std::shared_ptr<Channel<GenericEvent>> channel) {
  channels_.push_back(std::move(channel));
}

// Keeps only namespace and name, so a deletion yields the same request as a creation. A null
// object is ignored.
void Controller::Enqueue(const cache::ObjectPtr& obj) {
  if (obj) queue_->Add(Request{obj->GetNamespace(), obj->GetName()});
}

Result<void> Controller::Run(std::stop_token stop) {
  // The atomic exchange lets just one of several simultaneous calls through. The flag is never
  // reset, so a stopped controller cannot be started again.
  if (started_.exchange(true)) return Fail(Errorf("controller {} was run already", name_));
  log_.Info("starting controller", "workers", workers_count_);
  // The queue never blocks, so a channel's senders put their events on it
  // themselves: no thread of ours waits on the channel.
  for (const auto& channel : channels_) {
    channel->DeliverTo([this](GenericEvent event) { Enqueue(event.Object); });
  }
  task::Group workers;
  for (int i = 0; i < workers_count_; ++i) {
    // The group's stop token is ignored on purpose: a worker ends only when Get returns nothing,
    // which is what lets it drain the queue.
    workers.Go("worker", [this, i](std::stop_token) -> Result<void> {
      RunWorker(static_cast<size_t>(i));  // until the queue is shut down and drained
      return {};
    });
  }
  task::WaitUntilStopped(stop);

  // Detach before the shutdown, so that later events stay in their channel and not in a closing
  // queue. The channels are shared and may outlive this controller, which their callbacks point
  // to.
  for (const auto& channel : channels_) channel->DeliverTo(nullptr);
  // This must come before workers.Stop(), since the shutdown is what ends the workers' loops.
  queue_->ShutDown();
  if (workers_count_ > 0) {
    log_.Info("stopping controller, waiting for workers to finish");
    (void)workers.Stop();
    log_.Info("all workers finished");
  }
  return {};
}

void Controller::RunWorker(size_t index) {
  std::atomic<int64_t>& busy_since = busy_since_[index];
  while (auto request = queue_->Get()) {
    busy_since = clock_->Now().time_since_epoch().count();
    ReconcileHandler(*request);
    busy_since = kIdle;
    // Done comes after the handler: until then the queue counts the request as in progress and
    // gives it to no other worker. Exceptions from the reconciler do not skip this line, as
    // CallReconciler turns them into errors.
    queue_->Done(*request);
  }
}

// Takes the largest now - since over the busy workers. With one idle worker and two that began 2 s
// and 5 s ago, the result is 5 s.
std::chrono::nanoseconds Controller::LongestReconcile() const {
  const int64_t now = clock_->Now().time_since_epoch().count();
  int64_t longest = 0;
  for (int i = 0; i < workers_count_; ++i) {
    const int64_t since = busy_since_[static_cast<size_t>(i)].load();
    if (since != kIdle) longest = std::max(longest, now - since);
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      jw::clock::Clock::Duration(longest));
}

// Turning exceptions into error results sends them down the same back-off path as ordinary
// failures and keeps the worker thread alive.
Result<ReconcileResult> Controller::CallReconciler(const Request& request) {
  try {
    return reconciler_->Reconcile(request);
  } catch (const std::exception& e) {
    return Fail(Errorf("reconciler threw an exception: {}", e.what()));
  } catch (...) {
    return Fail(Error("reconciler threw an exception"));
  }
}

void Controller::ReconcileHandler(const Request& request) {
  // Uses the steady clock and not clock_, so the histogram shows real time even when the
  // controller runs on a fake clock.
  auto started = std::chrono::steady_clock::now();
  Result<ReconcileResult> result = CallReconciler(request);
  if (reconcile_time_ != nullptr) {
    reconcile_time_->Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
  std::string_view outcome;
  // The order of the tests sets the priority: an error first, then a positive RequeueAfter, then
  // Requeue. A result with both RequeueAfter = 30ms and Requeue = true counts as requeue_after.
  if (!result) {
    queue_->AddRateLimited(request);
    if (errors_total_ != nullptr) errors_total_->Inc();
    outcome = "error";
    log_.Error("Reconciler error", "namespace", request.Namespace, "name", request.Name, "error",
               result.error());
  } else if (result->RequeueAfter.count() > 0) {
    // A chosen delay is no failure, so the back-off starts afresh: with the default limiter,
    // failures that waited 5 and 10 ms are forgotten and the next one waits 5 ms again.
    queue_->Forget(request);
    queue_->AddAfter(request, result->RequeueAfter);
    outcome = "requeue_after";
  } else if (result->Requeue) {
    // There is no Forget here, so repeated Requeue answers wait longer and longer, just as errors
    // do.
    queue_->AddRateLimited(request);
    outcome = "requeue";
  } else {
    queue_->Forget(request);
    outcome = "success";
  }
  if (reconcile_total_ != nullptr) reconcile_total_->WithLabelValues({name_, outcome}).Inc();
}

}  // namespace jw::kube::controller
