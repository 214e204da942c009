/*
 * Runs real managers against an emulated API server and checks them from outside, through
 * reconcile counts, the metrics page and captured logs. The fixture starts the manager on a thread
 * of its own, while the test body creates pods over a separate client and polls the reconciler
 * until the expected request has arrived. Stopping joins that thread before its result is read.
 * The tests at the end do without the fixture, since they look at managers that fail to be created
 * or give up in Start.
 */
#include "kube/manager/manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "kube/manager/builder.h"
#include "kube/testing/emulator.h"
#include "kube/testing/log_capture.h"
#include "kube/testing/pod.h"

namespace jw::kube::manager {
namespace {

using testing::Pod;
using namespace std::chrono_literals;

// Each pod carries this label; its value, "db-1" or "db-2", decides whether the controller under
// test selects it.
constexpr std::string_view kOperatorKey = "service.ovix.io/operator";

// Counts reconciliations per request.
class CountingReconciler : public controller::Reconciler {
 public:
  // Runs on the controller's threads while the test thread reads the counts, hence the lock. The
  // keys have the form "default/before-start".
  Result<controller::ReconcileResult> Reconcile(const controller::Request& r) override {
    std::lock_guard lock(mu_);
    ++counts_[r.String()];
    return controller::ReconcileResult{};
  }
  int Count(const std::string& key) {
    std::lock_guard lock(mu_);
    // A key not seen yet is inserted with 0, so asking about it early does no harm.
    return counts_[key];
  }
  // Polls every 5 ms and returns as soon as the count is reached, or false once the limit has
  // passed. `at_least` is a lower bound, since one object may be reconciled more often than the
  // test caused.
  bool WaitFor(const std::string& key, int at_least = 1, std::chrono::milliseconds limit = 10s) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(5ms)) {
      if (Count(key) >= at_least) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> counts_;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::StartEmulator();
    ASSERT_TRUE(server_);
  }

  // Port 0 lets the system pick a free one, so tests can run side by side. The short back-offs
  // keep reconnects well within the 10 s that WaitFor allows.
  Options TestOptions() {
    Options o;
    o.metrics_bind_address = "127.0.0.1:0";
    o.informer.backoff_initial = 20ms;
    o.informer.backoff_max = 200ms;
    return o;
  }

  // A manager whose controller reconciles operations of instance "db-1" and
  // requests from `channel`.
  void StartManager() { StartManager(TestOptions()); }
  void StartManager(Options options) {
    auto mgr = Manager::New(testing::ConfigFor(*server_), testing::PodScheme(), logs_.Logger(),
                            std::move(options));
    ASSERT_TRUE(mgr.has_value()) << mgr.error().Message();
    mgr_ = std::move(*mgr);
    auto selector = labels::SelectorFromMatchLabels({{std::string(kOperatorKey), "db-1"}});
    ASSERT_TRUE(selector.has_value());
    channel_ = std::make_shared<controller::Channel<controller::GenericEvent>>(10000);
    ASSERT_TRUE(ControllerManagedBy(*mgr_)
                    .Named("operation")
                    .For<Pod>({controller::LabelSelectorPredicate(*selector)})
                    .WatchesChannel(channel_)
                    .Complete(reconciler_)
                    .has_value());
    // The thread writes result_ when Start returns, so nothing may read it before run_ is joined.
    run_ = std::jthread([this](std::stop_token stop) { result_ = mgr_->Start(stop); });
  }
  void StopManager() {
    run_.request_stop();
    // An explicit join, because result_ is read next; the destructor of run_ would come too late
    // for that.
    run_.join();
    ASSERT_TRUE(result_.has_value());
  }

  // Uses a client of its own, so it works before the manager exists, and it reaches whichever
  // server server_ holds at the moment.
  void Create(std::string name, std::string instance = "db-1") {
    auto rest = testing::ClientFor(*server_);
    ASSERT_TRUE(
        testing::CreateObject(testing::ResourcesOf<Pod>(rest),
                              testing::NewPod(name, {{std::string(kOperatorKey), instance}}))
            .has_value());
  }

  std::unique_ptr<apiserver::Server> server_;
  testing::LogCapture logs_;
  std::shared_ptr<CountingReconciler> reconciler_ = std::make_shared<CountingReconciler>();
  std::shared_ptr<controller::Channel<controller::GenericEvent>> channel_;
  std::unique_ptr<Manager> mgr_;
  Result<void> result_;
  // Declared last so that it is destroyed first: when an assertion ends a test early, its
  // destructor stops and joins Start while the manager, the logs and the server are still there.
  std::jthread run_;
};

TEST_F(ManagerTest, ReconcilesSelectedOperationsAndChannelEvents) {
  // This pod exists before the informer starts, so it has to come from the first list;
  // "after-start" is created once reconciling is under way and has to come from the watch.
  Create("before-start");
  Create("not-mine", "db-2");
  StartManager();
  ASSERT_TRUE(reconciler_->WaitFor("default/before-start"));
  Create("after-start");
  ASSERT_TRUE(reconciler_->WaitFor("default/after-start"));

  // Channel events pass without the label filter.
  auto finished = std::make_shared<Pod>();
  finished->SetNamespace("default");
  finished->SetName("not-mine");
  ASSERT_TRUE(channel_->Send({finished}));
  ASSERT_TRUE(reconciler_->WaitFor("default/not-mine"));
  // Exactly one: the pod of that name is labelled "db-2", so the predicate dropped its own event
  // and just the channel's request was counted.
  EXPECT_EQ(reconciler_->Count("default/not-mine"), 1);

  // The metrics listener serves the runtime's figures.
  httplib::Client http("127.0.0.1", mgr_->MetricsPort());
  // Asked while the manager still runs, since Start is what serves the listener. The figures carry
  // the name given to the builder, "operation".
  auto res = http.Get("/metrics");
  ASSERT_TRUE(res);
  for (const char* want :
       {"controller_runtime_reconcile_total{controller=\"operation\",result=\"success\"}",
        "controller_runtime_reconcile_errors_total{controller=\"operation\"} 0",
        "controller_runtime_reconcile_time_seconds_count{controller=\"operation\"}",
        "workqueue_adds_total{name=\"operation\"}", "workqueue_depth{name=\"operation\"}",
        "workqueue_queue_duration_seconds_bucket{name=\"operation\",le=",
        "workqueue_work_duration_seconds_sum{name=\"operation\"}",
        "workqueue_retries_total{name=\"operation\"}",
        "rest_client_requests_total{code=\"200\",method=\"GET\"}", "process_cpu_seconds_total",
        "process_resident_memory_bytes", "process_open_fds", "process_start_time_seconds"}) {
    EXPECT_NE(res->body.find(want), std::string::npos) << want;
  }
  StopManager();
  // The first run has ended, but the manager stays marked as started, so a second call fails at
  // once.
  EXPECT_FALSE(mgr_->Start(std::stop_token{}).has_value());  // only once
}

TEST_F(ManagerTest, ServerSideSelectorKeepsOtherInstancesOutOfTheCache) {
  Create("mine");
  Create("theirs", "db-2");
  Options options = TestOptions();
  // The predicate alone would keep "theirs" from the reconciler but not from the cache; this
  // selector is applied by the server, before the object gets here.
  options.label_selectors[Pod::Resource().GetGroupVersionKind()] =
      std::string(kOperatorKey) + "=db-1";
  StartManager(std::move(options));
  // Once "mine" has been reconciled the cache has synced, so the miss below is not just an early
  // read.
  ASSERT_TRUE(reconciler_->WaitFor("default/mine"));
  Pod op;
  auto theirs = mgr_->GetClient().Get({"default", "theirs"}, op);
  ASSERT_FALSE(theirs.has_value());
  // The pod does exist on the server, so not-found shows that the client answered from the
  // filtered cache.
  EXPECT_TRUE(IsNotFound(theirs.error()));
  StopManager();
}

// Dropped watches, a forced 410 and a restarted server: every new operation
// is still reconciled, and after the outage every cached one is again.
TEST_F(ManagerTest, RecoversFromDroppedWatchesExpiryAndRestart) {
  Create("a");
  StartManager();
  ASSERT_TRUE(reconciler_->WaitFor("default/a"));

  server_->DropWatches();
  Create("after-drop");
  ASSERT_TRUE(reconciler_->WaitFor("default/after-drop"));

  // The next two watch requests fail with 500, so the pod is created while the watch is struggling
  // to return. Expiring the window afterwards keeps the informer from simply resuming where it
  // left off.
  server_->faults().FailNext({.count = 2, .code = 500, .verbs = {"watch"}});
  server_->DropWatches();
  Create("during-expiry");
  server_->ExpireWindow();
  ASSERT_TRUE(reconciler_->WaitFor("default/during-expiry"));

  // Earlier recoveries may have reconciled "a" again, so the test compares with the count at this
  // point: if it is 3 now, 4 is awaited after the restart.
  int before_restart = reconciler_->Count("default/a");
  server_->Stop();
  // Longer than the largest back-off of 200 ms, so that reconnects are tried and fail during the
  // outage; the log check at the end relies on failed watches.
  std::this_thread::sleep_for(300ms);
  server_ = testing::RestartEmulator(*server_);
  ASSERT_TRUE(server_);
  Create("after-restart");
  ASSERT_TRUE(reconciler_->WaitFor("default/after-restart"));
  ASSERT_TRUE(reconciler_->WaitFor("default/a", before_restart + 1));
  StopManager();
  EXPECT_FALSE(logs_.Find("failed to watch").empty());
}

TEST(Manager, MetricsListenerBindFailureIsACreationError) {
  auto server = testing::StartEmulator(false);
  ASSERT_TRUE(server);
  testing::LogCapture logs;
  auto first = Manager::New(testing::ConfigFor(*server), testing::PodScheme(), logs.Logger(),
                            {.metrics_bind_address = "127.0.0.1:0"});
  ASSERT_TRUE(first.has_value());
  // `first` stays alive to the end of the test and keeps this port bound, so the second manager
  // cannot have it.
  std::string taken = "127.0.0.1:" + std::to_string((*first)->MetricsPort());
  auto second = Manager::New(testing::ConfigFor(*server), testing::PodScheme(), logs.Logger(),
                             {.metrics_bind_address = taken});
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Message().starts_with("failed to start the metrics listener: "))
      << second.error().Message();
  auto none = Manager::New(testing::ConfigFor(*server), testing::PodScheme(), logs.Logger(),
                           {.metrics_bind_address = "0"});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ((*none)->MetricsPort(), 0);

  // A controller needs a kind and a reconciler.
  auto reconciler = std::make_shared<CountingReconciler>();
  // No For call was made here, so the missing kind is refused; the next line has a kind but a null
  // reconciler.
  EXPECT_FALSE(ControllerManagedBy(**none).Complete(reconciler).has_value());
  EXPECT_FALSE(ControllerManagedBy(**none).For<Pod>().Complete(nullptr).has_value());
}

// A loopback port that nothing listens on: connecting to it is refused.
int FreePort() {
  // The address is zeroed, so bind is asked for port 0 and the kernel picks one, which getsockname
  // reads back. The socket never listens, and closing it gives the port up. If either call fails,
  // 0 is returned.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// An API server that refuses every list, or nothing listening at the
// server's address: Start gives up at the deadline with the runtime's own
// words, instead of hanging.
TEST(Manager, StartFailsWhenTheCachesNeverSync) {
  auto server = testing::StartEmulator(false);
  ASSERT_TRUE(server);
  // The count is far beyond what can be used up within the 300 ms timeout, so no list gets
  // through.
  server->faults().FailNext({.count = 1000000, .code = 403, .verbs = {"list"}});
  rest::Config unreachable = testing::ConfigFor(*server);
  unreachable.host = "http://127.0.0.1:" + std::to_string(FreePort());
  const struct {
    const char* name;
    rest::Config config;
  } cases[] = {{"every list refused", testing::ConfigFor(*server)},
               {"nothing listens", unreachable}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    auto mgr = Manager::New(c.config, testing::PodScheme(), logs.Logger(),
                            {.metrics_bind_address = "0", .cache_sync_timeout = 300ms});
    ASSERT_TRUE(mgr.has_value());
    auto reconciler = std::make_shared<CountingReconciler>();
    ASSERT_TRUE(ControllerManagedBy(**mgr).For<Pod>().Complete(reconciler).has_value());
    std::stop_source stop;
    // Runs on the test's own thread and `stop` is never requested, so Start has to return by its
    // own deadline; if it hung, so would the test.
    auto ran = (*mgr)->Start(stop.get_token());
    ASSERT_FALSE(ran.has_value());
    // Both cases expect the same text: the message names the timeout, not what held up the sync.
    EXPECT_EQ(ran.error().Message(),
              "failed to wait for caches to sync: timed out waiting for cache to be synced");
  }
}

}  // namespace
}  // namespace jw::kube::manager
