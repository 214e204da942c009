/*
 * Runs real controllers on background threads and checks their queue actions, metrics, logs,
 * back-off, overlap and shutdown, and also tests channels and label predicates on their own. Most
 * controller tests follow one path: build a reconciler that records its calls, start it through
 * Running, add requests to the queue or a channel, wait with Eventually, then stop and check.
 * Reconcilers run on worker threads, so what they record is atomic or guarded by a mutex. Stop
 * joins the workers, which makes counts and metrics final before they are compared.
 */
#include "kube/controller/controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "kube/testing/log_capture.h"
#include "kube/testing/pod.h"
#include "utils/task/group.h"

namespace jw::kube::controller {
namespace {

using testing::Pod;
using namespace std::chrono_literals;

// The namespace is fixed, so a request for Op("early") reads "default/early".
cache::ObjectPtr Op(std::string name, std::map<std::string, std::string> labels = {}) {
  auto op = std::make_shared<Pod>();
  op->SetNamespace("default");
  op->SetName(name);
  op->SetLabels(std::move(labels));
  return op;
}

// Polls every 2 ms. The last call after the loop catches a condition that came true during the
// final sleep.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(2ms)) {
    if (cond()) return true;
  }
  return cond();
}

// Runs a controller on a thread of its own until Stop.
class Running {
 public:
  // Keeps a reference to the controller, so declare it after the controller: it is then destroyed
  // first, also when an ASSERT leaves the test early.
  explicit Running(Controller& ctrl) {
    group_.Go(ctrl.Name(), [&ctrl](std::stop_token stop) { return ctrl.Run(stop); });
  }
  Result<void> Stop() { return group_.Stop(); }

 private:
  task::Group group_;
};

// Returns the number after an exposed series, or -1 when the series is missing, which tells it
// apart from a series at 0. The leading newline ties the match to the start of a line. For "x" and
// the text "\nx 3", the match is at 0 and the number begins at 0 + 1 + 2 = 3, past the newline,
// the name and the space.
double Value(const metrics::Registry& r, const std::string& line_start) {
  std::string text = r.Expose();
  auto at = text.find("\n" + line_start + " ");
  return at == std::string::npos ? -1 : std::stod(text.substr(at + line_start.size() + 2));
}

// Each outcome of a reconcile leads to its own queue action and metric.
TEST(Controller, ActsOnEachReconcileOutcome) {
  struct Case {
    std::string name;
    std::function<Result<ReconcileResult>()> outcome;
    std::string result_label;
    bool back_soon;         // the request is queued again (after ~a back-off or delay)
    bool logs_error;
  } cases[] = {
      {"success", [] { return ReconcileResult{}; }, "success", false, false},
      {"error", []() -> Result<ReconcileResult> { return Fail("boom"); }, "error", true, true},
      {"requeue", [] { return ReconcileResult{.Requeue = true}; }, "requeue", true, false},
      {"after", [] { return ReconcileResult{.RequeueAfter = 30ms}; }, "requeue_after", true,
       false},
      {"throws", []() -> Result<ReconcileResult> { throw std::runtime_error("bad"); },
       "error", true, true},
  };
  // Each case gets its own registry, logs and controller, so its counts start from zero.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    metrics::Registry registry;
    std::atomic<int> calls{0};
    auto reconciler = std::make_shared<ReconcilerFunc>([&](const Request&) {
      // Fail only the first time, so a retried request settles.
      return calls++ == 0 ? c.outcome() : Result<ReconcileResult>(ReconcileResult{});
    });
    Controller ctrl("ops", reconciler, {}, logs.Logger(), &registry);
    Running started(ctrl);
    ctrl.Queue().Add({"default", "x"});
    // An empty queue alone proves nothing, as it is also empty before the worker has called the
    // reconciler.
    ASSERT_TRUE(Eventually([&] { return calls >= 1 && ctrl.Queue().Len() == 0; }));
    if (c.back_soon) {
      ASSERT_TRUE(Eventually([&] { return calls >= 2; })) << "never came back";
      // The success forgets the back-off, once the reconciler has returned.
      EXPECT_TRUE(Eventually([&] { return ctrl.Queue().NumRequeues({"default", "x"}) == 0; }))
          << ctrl.Queue().NumRequeues({"default", "x"});
    } else {
      // The default back-off begins at 5 ms, so a request queued again by mistake would show up
      // within this time.
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(calls, 1);
    }
    // The metrics are updated after the reconciler returns, so they are read only once the worker
    // has been joined.
    EXPECT_TRUE(started.Stop());
    // Exactly 1 in every case: a retried request succeeds the second time and is then counted
    // under "success".
    EXPECT_EQ(Value(registry, "controller_runtime_reconcile_total{controller=\"ops\",result=\"" +
                                  c.result_label + "\"}"),
              1);
    auto errors = logs.Find("Reconciler error");
    ASSERT_EQ(errors.size(), c.logs_error ? 1u : 0u);
    if (c.logs_error) {
      EXPECT_EQ(errors[0].level, log::LevelError);
      EXPECT_EQ(errors[0].Attr("controller"), "ops");
      EXPECT_EQ(errors[0].Attr("namespace"), "default");
      EXPECT_EQ(errors[0].Attr("name"), "x");
      EXPECT_TRUE(errors[0].Attr("error").has_value());
      EXPECT_EQ(Value(registry, "controller_runtime_reconcile_errors_total{controller=\"ops\"}"), 1);
    }
  }
}

// Drives the back-off with a fake clock, so the exact delays are tested without waiting for them.
// The null registry also takes the controller through its path without metrics.
TEST(Controller, BackOffGrowsWhileErrorsRepeat) {
  std::atomic<int> calls{0};
  auto reconciler = std::make_shared<ReconcilerFunc>(
      [&](const Request&) -> Result<ReconcileResult> {
        ++calls;
        return Fail("still failing");
      });
  testing::LogCapture logs;
  clock::FakeClock clock;
  Controller ctrl("ops", reconciler, {.clock = clock.Shared()}, logs.Logger(), nullptr);
  Running started(ctrl);
  ctrl.Queue().Add({"default", "x"});
  // 5, 10, 20, 40, 80, 160 ms: each retry comes after twice the wait before.
  int expected = 1;
  auto elapsed = 0ms;
  // The waits 5, 10, 20, 40 and 80 ms add up to 155; another 160 would make 315, above 300, so the
  // loop ends with expected at 6.
  for (auto wait = 5ms; elapsed + wait <= 300ms; wait *= 2, ++expected) {
    ASSERT_TRUE(Eventually([&] { return calls == expected; }));
    // Wait until the retry is waiting on the clock: a step taken earlier would not count towards
    // its delay.
    clock.BlockUntilWaiters(1);
    // Stop 1 ms short, to see that the retry does not come early; the next step completes the
    // wait.
    clock.Step(wait - 1ms);
    EXPECT_EQ(calls, expected) << "retried before " << wait.count() << " ms";
    clock.Step(1ms);
    elapsed += wait;
  }
  ASSERT_TRUE(Eventually([&] { return calls == expected; }));
  clock.BlockUntilWaiters(1);
  // Moves on by 300 - 155 = 145 ms, less than the 160 ms the next retry needs.
  clock.Step(300ms - elapsed);
  EXPECT_TRUE(started.Stop());
  // About 7 attempts in 300 ms, not hundreds.
  EXPECT_GE(calls, 4);
  EXPECT_LE(calls, 9);
}

// With one worker no two reconciliations overlap; with several, one request
// is still never reconciled twice at a time, and events during its
// reconciliation bring it back once more.
TEST(Controller, WorkersNeverReconcileOneRequestTwiceAtOnce) {
  for (int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    std::atomic<int> running{0}, max_running{0}, overlap{0}, calls{0};
    std::mutex mu;
    std::map<std::string, int> active;
    auto reconciler = std::make_shared<ReconcilerFunc>([&](const Request& r) {
      int now = ++running;
      max_running = std::max(max_running.load(), now);
      {
        std::lock_guard lock(mu);
        // A count above zero means that another worker is inside the reconciler with the same
        // name.
        if (active[r.Name]++ > 0) ++overlap;
      }
      // Holding the request for a moment gives an overlap time to happen.
      std::this_thread::sleep_for(1ms);
      {
        std::lock_guard lock(mu);
        --active[r.Name];
      }
      --running;
      ++calls;
      return Result<ReconcileResult>(ReconcileResult{});
    });
    Controller ctrl("ops", reconciler, {.max_concurrent_reconciles = workers},
                    testing::LogCapture().Logger(), nullptr);
    Running started(ctrl);
    // 200 adds over five names, 40 for each. Adds of a name already queued merge, so the number of
    // calls varies from run to run and only the lower bound of 5 is certain.
    for (int i = 0; i < 200; ++i) ctrl.Queue().Add({"default", "op" + std::to_string(i % 5)});
    ASSERT_TRUE(Eventually([&] { return ctrl.Queue().Len() == 0 && running == 0; }));
    EXPECT_TRUE(started.Stop());
    EXPECT_EQ(overlap, 0);
    EXPECT_LE(max_running, workers);
    EXPECT_GE(calls, 5);
  }
}

// The requests are queued before the start and take 2 ms each on one worker, about 40 ms in all,
// while Stop follows at once. Reaching 20 calls shows that Stop waits for requests not yet begun.
TEST(Controller, StopDrainsQueuedRequests) {
  std::atomic<int> calls{0};
  auto reconciler = std::make_shared<ReconcilerFunc>([&](const Request&) {
    std::this_thread::sleep_for(2ms);
    ++calls;
    return Result<ReconcileResult>(ReconcileResult{});
  });
  Controller ctrl("ops", reconciler, {}, testing::LogCapture().Logger(), nullptr);
  // The names differ, so no two requests merge.
  for (int i = 0; i < 20; ++i) ctrl.Queue().Add({"default", "op" + std::to_string(i)});
  Running started(ctrl);
  EXPECT_TRUE(started.Stop());
  EXPECT_EQ(calls, 20);
}

TEST(Controller, ChannelEventsBecomeRequestsUnfiltered) {
  std::mutex mu;
  std::vector<std::string> seen;
  auto reconciler = std::make_shared<ReconcilerFunc>([&](const Request& r) {
    std::lock_guard lock(mu);
    seen.push_back(r.String());
    return Result<ReconcileResult>(ReconcileResult{});
  });
  auto channel = std::make_shared<Channel<GenericEvent>>(10);
  Controller ctrl("ops", reconciler, {}, testing::LogCapture().Logger(), nullptr);
  ctrl.WatchChannel(channel);
  ASSERT_TRUE(channel->Send({Op("early")}));  // before the controller runs
  {
    Running started(ctrl);
    ASSERT_TRUE(channel->Send({Op("finished")}));
    // Compares a sorted copy, so the test does not depend on the order of the two requests.
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      std::vector<std::string> sorted = seen;
      std::ranges::sort(sorted);
      return sorted == std::vector<std::string>{"default/early", "default/finished"};
    }));
    // The events have moved on to the queue; none is left in the channel.
    EXPECT_EQ(channel->Len(), 0u);
    EXPECT_TRUE(started.Stop());
  }
  // A stopped controller takes nothing more: the channel holds it.
  ASSERT_TRUE(channel->Send({Op("late")}));
  EXPECT_EQ(channel->Len(), 1u);
}

// With room for two values the third Send has to block until a Receive frees a place; values come
// out in the order they were sent.
TEST(Channel, SendWaitsWhileFull) {
  Channel<int> ch(2);
  ASSERT_TRUE(ch.Send(1));
  ASSERT_TRUE(ch.Send(2));
  std::atomic<bool> sent{false};
  std::jthread producer([&] {
    ch.Send(3);
    sent = true;
  });
  // Gives the producer time to reach its Send, so that a Send that failed to block would be
  // noticed.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.Receive(), 1);
  ASSERT_TRUE(Eventually([&] { return sent.load(); }));
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), 3);

  // A stop request ends a blocked send or receive.
  std::stop_source stop;
  std::jthread receiver([&] { EXPECT_EQ(ch.Receive(stop.get_token()), std::nullopt); });
  std::this_thread::sleep_for(10ms);
  stop.request_stop();
  // Join before Close, so that it is the stop request and not the closing that ends the Receive.
  receiver.join();
  ch.Close();
  // Sending on a closed channel reports false.
  EXPECT_FALSE(ch.Send(4));
}

TEST(Predicate, LabelSelectorTestsTheNewObjectOfUpdates) {
  auto selector = labels::SelectorFromMatchLabels({{"service.ovix.io/operator", "db-1"}});
  ASSERT_TRUE(selector.has_value());
  std::vector<Predicate> preds{LabelSelectorPredicate(*selector)};
  auto mine = Op("a", {{"service.ovix.io/operator", "db-1"}});
  // Same key with another value: the selector has to compare values too.
  auto other = Op("a", {{"service.ovix.io/operator", "db-2"}});
  auto none = Op("a");
  EXPECT_TRUE(PassesAll(preds, CreateEvent{mine}));
  EXPECT_FALSE(PassesAll(preds, CreateEvent{other}));
  EXPECT_FALSE(PassesAll(preds, CreateEvent{none}));
  // An object that gains the label passes, while one that loses it, as on the next line, does not.
  EXPECT_TRUE(PassesAll(preds, UpdateEvent{other, mine}));
  EXPECT_FALSE(PassesAll(preds, UpdateEvent{mine, none}));
  EXPECT_TRUE(PassesAll(preds, DeleteEvent{mine}));
  EXPECT_FALSE(PassesAll(preds, DeleteEvent{other}));
  EXPECT_TRUE(PassesAll(preds, GenericEvent{mine}));
  EXPECT_FALSE(PassesAll(preds, GenericEvent{other}));
  // With no predicates there is nothing to refuse the event.
  EXPECT_TRUE(PassesAll({}, CreateEvent{other}));
}

}  // namespace
}  // namespace jw::kube::controller
