// The controller runtime's own costs: the work queue, and the path from a
// queued request to the reconciler (metrics on, no I/O).
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kube/controller/controller.h"
#include "kube/metrics/registry.h"
#include "kube/workqueue/rate_limiting_queue.h"
#include "utils/task/group.h"

namespace jw::kube {
namespace {

using controller::Request;

std::vector<Request> Requests(int n) {
  std::vector<Request> out;
  for (int i = 0; i < n; ++i) out.push_back({"default", "operation-" + std::to_string(i)});
  return out;
}

log::Logger Quiet() { return log::Logger(log::NewInitialHandler(2, log::LevelFatal + 1)); }

// Add, Get and Done of one item, one thread, with and without metrics hooks.
void BM_QueueAddGetDone(benchmark::State& state) {
  metrics::Registry registry;
  workqueue::QueueOptions options{"bench", nullptr};
  if (state.range(0) != 0) options.metrics = controller::NewQueueMetrics(registry, "bench");
  workqueue::RateLimitingQueue<Request> queue(std::move(options));
  auto requests = Requests(1024);
  std::size_t i = 0;
  for (auto _ : state) {
    const Request& r = requests[i++ & 1023];
    queue.Add(r);
    auto got = queue.Get();
    queue.Done(*got);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueAddGetDone)->Arg(0)->Arg(1)->ArgName("metrics");

// A burst of 1000 distinct requests through a controller with one worker and
// a reconciler that does nothing: the runtime's overhead per reconciliation.
void BM_QueueToReconcileThroughput(benchmark::State& state) {
  metrics::Registry registry;
  std::atomic<std::int64_t> done{0};
  auto reconciler = std::make_shared<controller::ReconcilerFunc>([&](const Request&) {
    done.fetch_add(1, std::memory_order_release);
    return Result<controller::ReconcileResult>(controller::ReconcileResult{});
  });
  controller::Controller ctrl("bench", reconciler, {}, Quiet(), &registry);
  task::Group running;
  running.Go("bench", [&ctrl](std::stop_token stop) { return ctrl.Run(stop); });
  auto requests = Requests(1000);
  std::int64_t total = 0;
  for (auto _ : state) {
    for (const Request& r : requests) ctrl.Queue().Add(r);
    total += static_cast<std::int64_t>(requests.size());
    while (done.load(std::memory_order_acquire) < total) std::this_thread::yield();
  }
  (void)running.Stop();
  state.SetItemsProcessed(total);
  // Seconds per reconciliation (shown with an SI prefix: "2u" is 2 us).
  state.counters["time_per_reconcile"] = benchmark::Counter(
      static_cast<double>(total), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_QueueToReconcileThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

// One request at a time: from Add to the reconciler's call, including the
// wake-up of the worker thread.
void BM_QueueToReconcileLatency(benchmark::State& state) {
  std::atomic<std::int64_t> done{0};
  auto reconciler = std::make_shared<controller::ReconcilerFunc>([&](const Request&) {
    done.fetch_add(1, std::memory_order_release);
    return Result<controller::ReconcileResult>(controller::ReconcileResult{});
  });
  metrics::Registry registry;
  controller::Controller ctrl("bench", reconciler, {}, Quiet(), &registry);
  task::Group running;
  running.Go("bench", [&ctrl](std::stop_token stop) { return ctrl.Run(stop); });
  Request r{"default", "operation"};
  std::int64_t total = 0;
  for (auto _ : state) {
    ctrl.Queue().Add(r);
    ++total;
    while (done.load(std::memory_order_acquire) < total) {
    }
  }
  (void)running.Stop();
}
BENCHMARK(BM_QueueToReconcileLatency)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace jw::kube
