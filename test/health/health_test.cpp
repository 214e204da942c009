// /healthz as the kubelet sees it: a readiness server whose health check is
// a running manager's. A worker held inside one reconciliation (the test's
// reconciler blocks until released) or an informer that hears nothing while
// the API server answers turn it to 500; an API server that is away does not.
#include "cli/host/health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "cli/host/host.h"
#include "kube/manager/builder.h"
#include "kube/manager/manager.h"
#include "kube/testing/emulator.h"
#include "kube/testing/log_capture.h"
#include "kube/testing/pod.h"
#include "utils/task/group.h"

namespace jw {
namespace {

using kube::testing::Pod;
using namespace std::chrono_literals;

// Reconciles pods; one named "stuck" holds its worker until released.
class HoldingReconciler : public kube::controller::Reconciler {
 public:
  Result<kube::controller::ReconcileResult> Reconcile(const kube::controller::Request& r) override {
    // The wait below gives the mutex up while it blocks, so WaitHeld() and Release() can take it
    // while a worker is held.
    std::unique_lock lock(mu_);
    if (r.Name == "stuck") {
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
    }
    return kube::controller::ReconcileResult{};
  }
  // True once a worker is inside the "stuck" reconciliation, false after ten seconds without one.
  // held_ is never reset, so a late call still sees it.
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [this] { return held_; });
  }
  // Lasting: released_ stays true, so a later "stuck" request passes straight through, and a
  // second call from TearDown() does no harm.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
};

// Runs an API server, a manager and a readiness server in this process. A test calls StartServer()
// first, because StartAgent() takes its client configuration from server_.
class HealthTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Comes first, for a worker still blocked in Reconcile() could keep the manager from stopping
    // and the join below from returning.
    reconciler_->Release();
    // The registered check calls mgr_ through this fixture, so it is given up before the manager
    // is stopped.
    checked_ = cli::host::HealthChecks::Registration();
    run_.request_stop();
    // A test that failed before StartAgent() got this far has no thread to join.
    if (run_.joinable()) run_.join();
    (void)serving_.Stop();
  }

  void StartServer(apiserver::Options options) {
    auto server = apiserver::Server::Start(std::move(options));
    ASSERT_TRUE(server.has_value()) << server.error().Message();
    server_ = std::move(*server);
  }

  void StartAgent(kube::manager::Options options) {
    options.metrics_bind_address = "0";
    // Short retry delays, so that a failed list or watch is tried again well within the limits the
    // tests set.
    options.informer.backoff_initial = 20ms;
    options.informer.backoff_max = 200ms;
    auto mgr = kube::manager::Manager::New(kube::testing::ConfigFor(*server_),
                                           kube::testing::PodScheme(), logs_.Logger(), options);
    ASSERT_TRUE(mgr.has_value()) << mgr.error().Message();
    mgr_ = std::move(*mgr);
    ASSERT_TRUE(kube::manager::ControllerManagedBy(*mgr_)
                    .Named("pods")
                    .For<Pod>()
                    .Complete(reconciler_)
                    .has_value());
    // Added before the manager runs; the lambda looks mgr_ up on each request, so mgr_ must stay
    // set while the check is registered.
    checked_ = health_->Add("manager", [this] { return mgr_->CheckHealth(); });
    // Port 0 lets the system choose, and Healthz() asks the server for the result.
    auto bound = cli::host::ReadinessServer::Bind("127.0.0.1:0", health_);
    ASSERT_TRUE(bound.has_value());
    readiness_ = std::move(*bound);
    serving_.Go("readiness", [this](std::stop_token stop) { return readiness_->Run(stop); });
    run_ = std::jthread([this](std::stop_token stop) { (void)mgr_->Start(stop); });
    // Returns to the test only once the cache has synced, so the time spent on the first list does
    // not count towards what the test measures.
    ASSERT_TRUE(mgr_->GetCache().WaitForCacheSync(run_.get_stop_token(),
                                                  std::chrono::steady_clock::now() + 10s));
  }

  void CreatePod(const std::string& name) {
    ASSERT_TRUE(kube::testing::CreateObject(
                    kube::testing::ResourcesOf<Pod>(kube::testing::ClientFor(*server_)),
                    kube::testing::NewPod(name))
                    .has_value());
  }

  std::pair<int, std::string> Healthz() {
    httplib::Client client("127.0.0.1", readiness_->Port());
    client.set_read_timeout(10s);
    auto res = client.Get("/healthz");
    // No answer gives status 0, which matches neither the 200 nor the 500 that the tests look for.
    return res ? std::make_pair(res->status, res->body) : std::make_pair(0, std::string());
  }

  // Whether /healthz answers `status` within `limit`.
  bool WaitHealthz(int status, std::chrono::milliseconds limit = 10s) {
    // Asks every 50 ms. The limit is checked between requests, so a slow last answer can overrun
    // it.
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms)) {
      if (Healthz().first == status) return true;
    }
    return false;
  }

  std::unique_ptr<apiserver::Server> server_;
  kube::testing::LogCapture logs_;
  std::shared_ptr<HoldingReconciler> reconciler_ = std::make_shared<HoldingReconciler>();
  std::shared_ptr<cli::host::HealthChecks> health_ = std::make_shared<cli::host::HealthChecks>();
  std::unique_ptr<kube::manager::Manager> mgr_;
  std::unique_ptr<cli::host::ReadinessServer> readiness_;
  cli::host::HealthChecks::Registration checked_;
  task::Group serving_;
  // Declared last and so destroyed first: a jthread asks for a stop and joins, which must happen
  // while the manager it runs still exists.
  std::jthread run_;
};

TEST_F(HealthTest, AWorkerHeldInsideOneReconciliationFailsIt) {
  StartServer({.tls = false});
  StartAgent({.stuck_reconcile_limit = 500ms});
  CreatePod("fine");
  EXPECT_EQ(Healthz(), std::make_pair(200, std::string("ok")));

  CreatePod("stuck");
  ASSERT_TRUE(reconciler_->WaitHeld());
  ASSERT_TRUE(WaitHealthz(500));
  // The duration depends on when the check runs, so the pattern accepts forms such as "612ms" and
  // "1.2s".
  EXPECT_THAT(Healthz().second,
              ::testing::MatchesRegex("manager: controller pods: a worker has been inside one "
                                      "reconciliation for [0-9.]+m?s"));
  reconciler_->Release();
  EXPECT_TRUE(WaitHealthz(200));
}

// Bookmarks are rare here: a watch with nothing to tell is silent.
TEST_F(HealthTest, ASilentInformerFailsItOnlyWhileTheServerAnswers) {
  StartServer({.tls = false, .bookmark_interval = std::chrono::hours(1)});
  StartAgent({.silent_informer_limit = 1s, .server_probe_timeout = 500ms});
  EXPECT_EQ(Healthz().first, 200);
  ASSERT_TRUE(WaitHealthz(500)) << Healthz().second;
  EXPECT_THAT(Healthz().second, ::testing::HasSubstr("heard nothing from the API server for"));

  // An event is news: alive again, until the silence is long once more.
  CreatePod("news");
  // The 900 ms are shorter than the silence limit of 1 s, so recovery has to show before the new
  // silence could count as too long.
  EXPECT_TRUE(WaitHealthz(200, 900ms));

  // The server goes away: a restart of the agent would not bring it back.
  server_->Stop();
  // Six checks 500 ms apart cover 3 seconds, three times the silence limit, so silence alone would
  // have turned the answer to 500 by then.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(Healthz(), std::make_pair(200, std::string("ok")))
        << "after " << (i + 1) * 500 << " ms";
  }
}

}  // namespace
}  // namespace jw
