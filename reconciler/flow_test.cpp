// A small reconciler built on the common reconciler, served end to end by the
// manager against the emulator.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kube/errors/status.h"
#include "kube/manager/builder.h"
#include "kube/manager/manager.h"
#include "kube/rest/typed_client.h"
#include "kube/testing/emulator.h"
#include "kube/testing/log_capture.h"
#include "reconciler/common.h"
#include "test/support/operations.h"

namespace jw::reconciler {
namespace {

using apis::service::v1::Operation;
using namespace std::chrono_literals;

// Procedure "fail": its step fails. "long": stays running, polled every 50 ms.
// Anything else: done.
class FlowReconciler : public kube::controller::Reconciler {
 public:
  CommonReconciler common;
  std::atomic<int> not_found{0};
  std::atomic<int> passes{0};
  // Runs once, right before the first status write of "contested".
  std::function<void()> before_first_contested_write;

  Result<kube::controller::ReconcileResult> Reconcile(
      const kube::controller::Request& req) override {
    ++passes;
    log::Logger logger = common.Log.With("operation", req.String());
    Operation op, before;
    if (auto ok = common.GetWithCopy(req, op, before); !ok) {
      if (kube::IsNotFound(ok.error())) {
        ++not_found;
        return kube::controller::ReconcileResult{};
      }
      return Fail(Errorf("unable to fetch object: {}", ok.error()));
    }
    if (op.IsTerminalPhase()) return kube::controller::ReconcileResult{};

    Result<StepOutcome> step = StepOutcome::Continue();
    if (op.GetProcedure() == "fail") step = Fail("procedure failed");
    auto next = common.HandleStep(logger, op, step);
    if (!next) return Fail(next.error());
    if (next->kind() != StepOutcome::Kind::kContinue) return next->ReconcileResult();

    bool running = op.GetProcedure() == "long";
    op.CommonStatus().Phase = running ? "running" : "done";
    op.CommonStatus().Reason = "";
    if (req.Name == "contested" && before_first_contested_write) {
      std::exchange(before_first_contested_write, nullptr)();
    }
    if (auto ok = common.UpdateStatus(op, before); !ok) return Fail(ok.error());
    if (running) return kube::controller::ReconcileResult{.RequeueAfter = 50ms};
    return kube::controller::ReconcileResult{};
  }
};

class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = kube::testing::StartEmulator();
    ASSERT_TRUE(server_);
    rest_ = kube::testing::ClientFor(*server_);
    kube::manager::Options options;
    options.metrics_bind_address = "127.0.0.1:0";
    auto mgr = kube::manager::Manager::New(kube::testing::ConfigFor(*server_),
                                           test::ServiceScheme(), logs_.Logger(), options);
    ASSERT_TRUE(mgr.has_value());
    mgr_ = std::move(*mgr);
    reconciler_->common.Client = &mgr_->GetClient();
    reconciler_->common.Log = logs_.Logger().With("controller", "operation");
    ASSERT_TRUE(kube::manager::ControllerManagedBy(*mgr_)
                    .For<Operation>()
                    .Complete(reconciler_)
                    .has_value());
  }
  void TearDown() override {
    run_.request_stop();
    if (run_.joinable()) run_.join();
  }

  void Start() {
    run_ = std::jthread([this](std::stop_token stop) { (void)mgr_->Start(stop); });
  }
  void Create(std::string name, std::string procedure) {
    Operation op = test::NewOperation(name);
    op.Spec->Procedure = procedure;
    ASSERT_TRUE(ops_().Create(op).has_value());
  }
  Operation Fetch(std::string name) {
    Operation op;
    EXPECT_TRUE(ops_().Get("default", name, op).has_value());
    return op;
  }
  bool WaitForPhase(std::string name, std::string phase) {
    for (int i = 0; i < 1000; ++i) {
      if (Fetch(name).GetPhase() == phase) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  uint64_t StatusWrites() { return server_->counts().by_verb["update/status"]; }

  kube::rest::TypedClient<Operation> ops_() { return kube::rest::TypedClient<Operation>(rest_); }

  std::unique_ptr<apiserver::Server> server_;
  std::shared_ptr<kube::rest::RESTClient> rest_;
  kube::testing::LogCapture logs_;
  std::unique_ptr<kube::manager::Manager> mgr_;
  std::shared_ptr<FlowReconciler> reconciler_ = std::make_shared<FlowReconciler>();
  std::jthread run_;
};

TEST_F(FlowTest, StepErrorsReachTheStatusAndUnchangedStateWritesNothing) {
  Create("good", "deploy");
  Create("bad", "fail");
  Create("long", "poll");
  Operation long_op = Fetch("long");
  long_op.Spec->Procedure = "long";
  ASSERT_TRUE(ops_().Update(long_op).has_value());
  Start();

  ASSERT_TRUE(WaitForPhase("good", "done"));
  ASSERT_TRUE(WaitForPhase("bad", "error"));
  ASSERT_TRUE(WaitForPhase("long", "running"));
  EXPECT_EQ(Fetch("bad").GetReason(), "procedure failed");
  // Let the cache catch up and the retries of "bad" end.
  for (int i = 0; i < 500; ++i) {
    Operation cached;
    if (mgr_->GetClient().Get({"default", "bad"}, cached) && cached.GetPhase() == "error") break;
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(100ms);

  // "long" is reconciled every 50 ms; with nothing changed, nothing is written.
  auto writes = StatusWrites();
  int passes = reconciler_->passes;
  std::this_thread::sleep_for(400ms);
  EXPECT_GE(reconciler_->passes - passes, 4);
  EXPECT_EQ(StatusWrites(), writes);

  // The failed step was handed to the framework; the retry met the terminal
  // phase. A retry that ran before the cache saw the new status wrote on a
  // stale version, met a conflict and was retried again: so one error, plus
  // one per conflict, and one status write per operation plus one per conflict.
  auto errors = logs_.Find("Reconciler error");
  ASSERT_GE(errors.size(), 1u);
  EXPECT_EQ(errors[0].Attr("error"), "procedure failed");
  for (const auto& e : errors) EXPECT_EQ(e.Attr("name"), "bad");
  EXPECT_EQ(writes, 3u + (errors.size() - 1));
}

TEST_F(FlowTest, ConflictIsRetriedAndNotFoundEndsQuietly) {
  Create("contested", "deploy");
  reconciler_->before_first_contested_write = [this] {
    // Another writer changes the object between our read and our write.
    Operation other = Fetch("contested");
    other.SetLabels({{"touched", "yes"}});
    ASSERT_TRUE(ops_().Update(other).has_value());
  };
  Start();
  ASSERT_TRUE(WaitForPhase("contested", "done"));
  EXPECT_EQ(Fetch("contested").GetLabels().at("touched"), "yes");  // nothing overwritten
  // Retries stay conflicts until the cache has seen the other writer's change.
  auto errors = logs_.Find("Reconciler error");
  ASSERT_GE(errors.size(), 1u);
  for (const auto& e : errors) {
    EXPECT_NE(e.Attr("error")->find("the object has been modified"), std::string::npos);
  }

  ASSERT_TRUE(ops_().Delete(Fetch("contested")).has_value());
  for (int i = 0; i < 500 && reconciler_->not_found == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(reconciler_->not_found, 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(logs_.Find("Reconciler error").size(), errors.size());
}

}  // namespace
}  // namespace jw::reconciler
