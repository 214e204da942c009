/*
 * Checks the work queue and its delaying and rate-limited variants. The basic rules are stepped
 * through on one thread, then stressed with producers and workers running at once. The delaying
 * cases replace real time with a fake clock that the test moves once the timer thread is waiting
 * on it. The metrics case runs on the real clock and compares the hook counts after a round of
 * adding, retrying and finishing.
 */
#include "kube/workqueue/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "kube/workqueue/delaying_queue.h"
#include "kube/workqueue/rate_limiting_queue.h"

namespace jw::kube::workqueue {
namespace {

using namespace std::chrono_literals;

TEST(Queue, ItemIsQueuedOnceAndRequeuedWhenAddedDuringProcessing) {
  Queue<std::string> q;
  q.Add("a");
  q.Add("a");
  q.Add("b");
  EXPECT_EQ(q.Len(), 2u);

  auto a = q.Get();
  ASSERT_EQ(a, "a");
  q.Add("a");  // while processing: marked dirty only
  q.Add("a");
  EXPECT_EQ(q.Len(), 1u);
  EXPECT_EQ(q.Get(), "b");  // the processed "a" is not handed out again
  EXPECT_EQ(q.Len(), 0u);
  q.Done("a");
  EXPECT_EQ(q.Len(), 1u);
  EXPECT_EQ(q.Get(), "a");
  q.Done("a");
  q.Done("b");
  EXPECT_EQ(q.Len(), 0u);
}

TEST(Queue, ShutDownLetsWorkersDrain) {
  Queue<int> q;
  q.Add(1);
  q.Add(2);
  q.ShutDown();
  EXPECT_TRUE(q.ShuttingDown());
  q.Add(3);  // ignored after shut-down
  EXPECT_EQ(q.Get(), 1);
  EXPECT_EQ(q.Get(), 2);
  EXPECT_EQ(q.Get(), std::nullopt);

  Queue<int> idle;
  std::optional<int> blocked = 7;
  std::thread worker([&] { blocked = idle.Get(); });
  // Gives the worker time to block in Get. Since blocked starts as 7, only a Get that returned
  // empty can make the check below pass.
  std::this_thread::sleep_for(20ms);
  idle.ShutDown();
  worker.join();
  EXPECT_EQ(blocked, std::nullopt);
}

// Producers add keys while workers process them. No key is ever processed by
// two workers at once, and every add is followed by a processing that saw it.
TEST(Queue, ConcurrentAddsNeverOverlapAndNeverGetLost) {
  constexpr int kKeys = 16, kProducers = 3, kWorkers = 4, kAddsPerProducer = 20000;
  Queue<int> q;
  std::vector<std::atomic<int>> version(kKeys), seen(kKeys), active(kKeys);
  std::atomic<bool> overlap{false};

  std::vector<std::jthread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      while (auto key = q.Get()) {
        if (active[*key].fetch_add(1) != 0) overlap = true;
        // The version is read after Get cleared the dirty mark, and producers raise it before they
        // call Add. If a worker reads 5 and a producer then makes it 6, that Add marks the key
        // dirty, Done queues it again, and the next pass stores 6.
        seen[*key] = version[*key].load();
        std::this_thread::yield();
        active[*key].fetch_sub(1);
        q.Done(*key);
      }
    });
  }
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        std::mt19937 rng(p);
        for (int i = 0; i < kAddsPerProducer; ++i) {
          int key = static_cast<int>(rng() % kKeys);
          version[key].fetch_add(1);
          q.Add(key);
        }
      });
    }
  }
  // Wait until everything added has been processed, then stop the workers.
  for (int i = 0; i < 500; ++i) {
    bool settled = true;
    for (int k = 0; k < kKeys; ++k) settled &= seen[k] == version[k];
    if (settled && q.Len() == 0) break;
    std::this_thread::sleep_for(10ms);
  }
  q.ShutDown();
  // Destroying a jthread joins it. ShutDown has to come first, or workers blocked in Get would
  // never return.
  workers.clear();
  EXPECT_FALSE(overlap);
  for (int k = 0; k < kKeys; ++k) EXPECT_EQ(seen[k].load(), version[k].load()) << "key " << k;
}

TEST(DelayingQueue, AddsItemsWhenDueEarliestFirst) {
  clock::FakeClock clock;
  DelayingQueue<std::string> q({.clock = clock.Shared()});
  q.AddAfter("late", 150ms);
  q.AddAfter("early", 50ms);
  q.AddAfter("late", 400ms);  // an item keeps its earlier due time
  q.AddAfter("now", 0ms);
  EXPECT_EQ(q.Len(), 1u);
  EXPECT_EQ(q.Get(), "now");
  // The steps reach 49, 50, 149 and 150 ms in total: one millisecond short of each due time, then
  // exactly on it.
  clock.BlockUntilWaiters(1);
  clock.Step(49ms);
  EXPECT_EQ(q.Len(), 0u);
  clock.Step(1ms);
  EXPECT_EQ(q.Get(), "early");
  clock.BlockUntilWaiters(1);
  clock.Step(99ms);
  EXPECT_EQ(q.Len(), 0u);
  clock.Step(1ms);
  EXPECT_EQ(q.Get(), "late");
  EXPECT_EQ(q.Len(), 0u);
}

TEST(DelayingQueue, ShutDownDropsWaitingItemsAndStopsTimer) {
  clock::FakeClock clock;
  DelayingQueue<int> q({.clock = clock.Shared()});
  q.AddAfter(1, 20ms);
  q.AddAfter(2, 1h);
  clock.BlockUntilWaiters(1);
  q.ShutDown();
  // Passes the due time of item 1 (20 ms), which must stay dropped.
  clock.Step(40ms);
  EXPECT_EQ(q.Len(), 0u);
  EXPECT_EQ(q.Get(), std::nullopt);
}

// Hooks other than Retry run with the queue's mutex held, so they must not call back into the
// queue. The counters are atomic because the timer thread's Add reaches them too.
struct CountingMetrics : Metrics {
  std::atomic<int> adds{0}, retries{0}, queue_obs{0}, work_obs{0};
  std::atomic<long> depth{0};
  void Added() override { ++adds; }
  void Depth(long d) override { depth = d; }
  void QueueDuration(double s) override {
    EXPECT_GE(s, 0);
    ++queue_obs;
  }
  void WorkDuration(double s) override {
    EXPECT_GE(s, 0);
    ++work_obs;
  }
  void Retry() override { ++retries; }
};

TEST(RateLimitingQueue, FeedsMetricsHooks) {
  auto metrics = std::make_shared<CountingMetrics>();
  RateLimitingQueue<std::string> q(QueueOptions{"test", metrics});
  q.Add("a");
  q.Add("a");
  q.Add("b");
  EXPECT_EQ(metrics->adds, 2);
  EXPECT_EQ(metrics->depth, 2);
  auto a = q.Get();
  EXPECT_EQ(metrics->depth, 1);
  q.AddRateLimited(*a);  // 5 ms back-off
  q.Done(*a);
  EXPECT_EQ(metrics->retries, 1);
  EXPECT_EQ(q.NumRequeues("a"), 1);
  EXPECT_EQ(q.Get(), "b");
  q.Done("b");
  EXPECT_EQ(q.Get(), "a");
  q.Done("a");
  q.Forget("a");
  EXPECT_EQ(q.NumRequeues("a"), 0);
  // The first a and b count once each, the duplicate a not at all, and the retried a once more,
  // which makes three.
  EXPECT_EQ(metrics->adds, 3);
  EXPECT_EQ(metrics->queue_obs, 3);
  EXPECT_EQ(metrics->work_obs, 3);
  EXPECT_EQ(metrics->depth, 0);
}

}  // namespace
}  // namespace jw::kube::workqueue
