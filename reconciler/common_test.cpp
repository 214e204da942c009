/*
 * Runs a CommonReconciler against an emulated API server and checks the returned result, the
 * object as the server holds it, and the captured log records. The fixture wires server, REST
 * client, cache and client together and hands the reconciler the last of these. A typical test
 * stores an operation, lets the reconciler act on it, then reads it back over plain REST, so a
 * lagging cache cannot blur the check. Reads through the reconciler's own client go through the
 * cache, which fills in the background, so those tests poll. Server counters run on for the whole
 * test and are compared with a value taken earlier.
 */
#include "reconciler/common.h"

#include <gtest/gtest.h>

#include <thread>

#include "kube/errors/status.h"
#include "kube/rest/typed_client.h"
#include "kube/testing/emulator.h"
#include "kube/testing/log_capture.h"
#include "reconciler/helpers.h"
#include "test/support/operations.h"
#include "utils/task/group.h"

namespace jw::reconciler {
namespace {

using apis::service::v1::Operation;
using apis::service::v1::OperationList;
using kube::testing::CapturedRecord;
using namespace std::chrono_literals;

// Group and plural resource name, which error texts join in reverse: the "not found" case below
// expects `operations.service.ovix.io "gone" not found`.
kube::GroupResource Operations() { return {"service.ovix.io", "operations"}; }

// Member order matters, because members are destroyed in reverse: the reconciler points at the
// client, the client refers to the cache, and both use the REST connection to the server.
// GoogleTest builds a new fixture for each test, so names such as "x" can be reused.
class CommonTest : public ::testing::Test {
 protected:
  // The cache has to exist before the client, which takes a reference to it, and before the task
  // that runs it.
  void SetUp() override {
    server_ = kube::testing::StartEmulator(false);
    ASSERT_TRUE(server_);
    rest_ = kube::testing::ClientFor(*server_);
    cache_ = std::make_unique<kube::cache::Cache>(rest_, test::ServiceScheme(),
                                                  kube::cache::CacheOptions{});
    client_ = std::make_unique<kube::client::Client>(rest_, *cache_, test::ServiceScheme());
    // The task captures this and uses the cache until its stop token fires, so it must have ended
    // before the fixture's members go away.
    tasks_.Go("cache", [this](std::stop_token stop) { return cache_->Run(stop); });
    r_.Client = client_.get();
    r_.Log = logs_.Logger();
    r_.Scheme = &test::ServiceScheme();
  }
  // Stops the cache task while the server and the cache still exist; a false result fails the
  // test.
  void TearDown() override { EXPECT_TRUE(tasks_.Stop()); }

  // A stored operation, as the server holds it.
  Operation Stored(std::string name) {
    // Create fills op from the server's answer, so the returned copy carries the UID and resource
    // version that later writes start from.
    Operation op = test::NewOperation(name);
    EXPECT_TRUE(client_->Create(op).has_value());
    return op;
  }
  Operation Fetch(std::string name) {
    Operation op;
    // Reads over REST and not through the cached client, so a write is visible here as soon as the
    // server has accepted it.
    EXPECT_TRUE(kube::rest::TypedClient<Operation>(rest_).Get("default", name, op).has_value());
    return op;
  }
  // Counts from the start of the server, so callers take a value first and compare the difference.
  uint64_t StatusWrites() { return server_->counts().by_verb["update/status"]; }
  // Messages above trace level (writes also log their contents at trace level).
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& rec : logs_.Records()) {
      if (rec.level > log::LevelTrace) out.push_back(rec.message);
    }
    return out;
  }

  std::unique_ptr<apiserver::Server> server_;
  std::shared_ptr<kube::rest::RESTClient> rest_;
  std::unique_ptr<kube::cache::Cache> cache_;
  std::unique_ptr<kube::client::Client> client_;
  task::Group tasks_;  // runs the cache; stopped before the cache goes
  kube::testing::LogCapture logs_;
  CommonReconciler r_;
};

// Each row feeds one step result to HandleStep and states the full effect: what comes back, what
// the server stores and what is logged. Failures fall into three groups: temporary API errors,
// returned without touching the status; waiting and stop errors, recorded in the status and turned
// into a finished outcome; and other errors, recorded and also returned. An object without a UID
// is finished silently, with no write and no log.
TEST_F(CommonTest, HandleStepOutcomes) {
  Operation probe;
  probe.SetNamespace("default");
  probe.SetName("x");
  struct Case {
    std::string name;
    Result<StepOutcome> step;
    bool stored;                // the object has a UID
    Result<StepOutcome> want;   // the outcome, or the error handed back
    std::string phase, reason;  // on the server afterwards ("" = no status written)
    std::vector<std::string> messages;
  };
  // Wrapped the way a failed write reports it, so the row also proves that the conflict is
  // recognised beneath the added text.
  Error conflict = NewObjectError(
      "unable to update", probe,
      kube::NewConflict(Operations(), "x", kube::OptimisticLockErrorMsg));
  Error invalid = kube::NewInvalid({"service.ovix.io", "Operation"}, "x",
                                   {kube::FieldRequired("spec.procedure")});
  Error not_found = kube::NewNotFound(Operations(), "gone");
  Error internal = NewObjectError("unable to update status", probe,
                                  kube::NewInternalError("etcdserver: request timed out"));
  Error unavailable = kube::NewServiceUnavailable("the server is currently unable to handle");
  Error throttled = kube::NewTooManyRequests("too many requests", 1);
  Error forbidden = kube::NewForbidden(Operations(), "x", "no access");
  Error timeout = kube::NewTimeoutError("the request timed out", 1);
  Error boom("boom");  // a failure without a Status, as a transport failure
  const std::vector<std::string> temporary = {"temporary api error", "reconcile api error"};
  const std::vector<std::string> recorded = {"update resource status", "reconciler error"};
  // Stands for the expected kind and delay only; the reason is compared separately with the step's
  // error text.
  const StepOutcome done = StepOutcome::Done("");
  Case cases[] = {
      {"none", StepOutcome::Continue(), true, StepOutcome::Continue(), "", "", {}},
      // A step's own decision passes as it is.
      {"requeue", StepOutcome::RequeueAfter(5s), true, StepOutcome::RequeueAfter(5s), "", "", {}},
      {"no uid", Fail(boom), false, done, "", "", {}},
      {"conflict",
       Fail(conflict),
       true,
       Fail(conflict),
       "",
       "",
       {"temporary api error", "reconcile api error"}},
      {"invalid",
       Fail(invalid),
       true,
       Fail(invalid),
       "",
       "",
       {"temporary api error", "reconcile api error"}},
      {"waiting",
       Fail(Errorf("no endpoint yet: {}", ErrWaiting)),
       true,
       done,
       "waiting",
       "no endpoint yet: ",
       {"update resource status", "reconciler waiting"}},
      {"stop",
       Fail(Errorf("all done: {}", ErrStopReconcile)),
       true,
       done,
       "error",
       "all done: ",
       {"update resource status", "reconciler error"}},
      {"other",
       Fail(boom),
       true,
       Fail(boom),
       "error",
       "boom",
       {"update resource status", "reconciler error"}},
      {"not found",
       Fail(not_found),
       true,
       Fail(not_found),
       "error",
       "operations.service.ovix.io \"gone\" not found",
       {"update resource status", "reconciler error"}},
      // The server's passing failures leave the status alone, like a conflict.
      {"internal error", Fail(internal), true, Fail(internal), "", "", temporary},
      {"unavailable", Fail(unavailable), true, Fail(unavailable), "", "", temporary},
      {"too many requests", Fail(throttled), true, Fail(throttled), "", "", temporary},
      {"forbidden", Fail(forbidden), true, Fail(forbidden), "error", forbidden.Message(), recorded},
      {"timeout", Fail(timeout), true, Fail(timeout), "error", timeout.Message(), recorded},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A name of its own for each row (op0, op1 and so on) keeps one row's stored status from
    // affecting the next.
    std::string name = "op" + std::to_string(n++);
    Operation op = c.stored ? Stored(name) : test::NewOperation(name);
    // Cleared after the object is stored, so that the records checked below come from HandleStep
    // alone.
    logs_.Clear();
    auto writes = StatusWrites();

    Result<StepOutcome> got = r_.HandleStep(logs_.Logger(), op, c.step);

    // Has to be fatal: the lines below read the value or the error of both results, and that is
    // valid only if they agree on which one they hold.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->kind(), c.want->kind());
      EXPECT_EQ(got->delay(), c.want->delay());
      // A recorded failure ends the reconciliation with the failure's text.
      if (!c.step) {
        EXPECT_EQ(got->reason(), c.step.error().Message());
      }
    } else {
      // The caller must get the step's own error, not one put in its place while the status was
      // being recorded.
      EXPECT_TRUE(got.error().SameAs(c.want.error())) << got.error().Message();
    }
    EXPECT_EQ(Messages(), c.messages);
    // An empty expected phase doubles as "no write": "conflict" expects 0 status writes, "other"
    // expects 1.
    EXPECT_EQ(StatusWrites() - writes, c.phase.empty() ? 0u : 1u);
    // An operation that was never created cannot be fetched, so the server checks are skipped for
    // it.
    if (!c.stored) continue;
    Operation server = Fetch(name);
    EXPECT_EQ(server.GetPhase(), c.phase);
    EXPECT_EQ(server.GetReason(), c.reason);
    for (const CapturedRecord& rec : logs_.Records()) {
      if (rec.level == log::LevelTrace) continue;
      if (rec.message == "reconciler error" || rec.message == "reconcile api error") {
        EXPECT_EQ(rec.level, log::LevelError);
      } else if (rec.message == "temporary api error") {
        EXPECT_EQ(rec.level, log::LevelWarn);
      } else {
        EXPECT_EQ(rec.level, log::LevelInfo);
      }
      // The record of the status write describes the object's change; the other records above
      // trace level must carry the step's error text.
      if (rec.message != "update resource status") {
        EXPECT_EQ(rec.Attr("error"), c.step.error().Message());
      }
    }
  }
}

// What the framework hears when a reconciliation ends with each outcome.
TEST(StepOutcomeTest, EndsTheReconciliationWithItsRequeue) {
  // Only BackOff sets Requeue. A delay of zero or less asks for no requeue at all: -5s becomes 0s
  // with Requeue false, the same result as Done, so a computed delay that runs out ends the
  // reconciliation instead of repeating it at once.
  struct Case {
    std::string name;
    StepOutcome outcome;
    std::chrono::nanoseconds requeue_after;
    bool requeue;  // after the request's back-off
  } cases[] = {
      {"continue", StepOutcome::Continue(), 0s, false},
      {"done", StepOutcome::Done("operation cancelled"), 0s, false},
      {"requeue after", StepOutcome::RequeueAfter(10s), 10s, false},
      {"requeue after a millisecond", StepOutcome::RequeueAfter(1ms), 1ms, false},
      {"requeue after nothing", StepOutcome::RequeueAfter(0s), 0s, false},
      {"requeue after a negative delay", StepOutcome::RequeueAfter(-5s), 0s, false},
      {"back-off", StepOutcome::BackOff(), 0s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kube::controller::ReconcileResult result = c.outcome.ReconcileResult();
    EXPECT_EQ(result.RequeueAfter, c.requeue_after);
    EXPECT_EQ(result.Requeue, c.requeue);
  }
}

// The second call gets the same operation with the same failure, so the status has nothing new to
// record. The error must still be returned and logged on both passes, since the caller's retry
// depends on it.
TEST_F(CommonTest, HandleStepWritesTheSameStatusOnce) {
  Operation op = Stored("x");
  auto writes = StatusWrites();
  Error boom("boom");
  for (int i = 0; i < 2; ++i) {
    auto got = r_.HandleStep(logs_.Logger(), op, Fail(boom));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().SameAs(boom));
  }
  EXPECT_EQ(StatusWrites() - writes, 1u);
  EXPECT_EQ(logs_.Find("reconciler error").size(), 2u);
  // One write leaves two records, so a second write would make this four.
  EXPECT_EQ(logs_.Find("update resource status").size(), 2u);  // info and trace, once
}

// The optional last argument is a hook that can fail as well. Its text goes in front of the
// step's, joined by a colon, so the stored reason keeps both causes.
TEST_F(CommonTest, HandleStepHookFailureJoinsReasons) {
  Operation op = Stored("x");
  auto got = r_.HandleStep(logs_.Logger(), op, Fail("step failed"),
                           []() -> Result<void> { return Fail("hook failed"); });
  ASSERT_FALSE(got.has_value());
  Operation server = Fetch("x");
  EXPECT_EQ(server.GetPhase(), "error");
  EXPECT_EQ(server.GetReason(), "hook failed: step failed");
}

TEST_F(CommonTest, HandleStepWhenTheStatusWriteFails) {
  // A lasting refusal of the server: logged, and its error replaces the step's.
  Operation op = Stored("x");
  // Limited to one status update, so the Fetch that follows reaches the server normally.
  server_->faults().FailNext({.count = 1, .code = 403, .verbs = {"update/status"}});
  Error boom("boom");
  auto got = r_.HandleStep(logs_.Logger(), op, Fail(boom));
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(got.error().SameAs(boom));
  EXPECT_TRUE(kube::IsForbidden(got.error()));
  EXPECT_TRUE(got.error().Message().starts_with("unable to update status Operation \"default/x\": "))
      << got.error().Message();
  auto logged = logs_.Find("unable to update status");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Attr("error"), got.error().Message());
  EXPECT_EQ(Fetch("x").GetPhase(), "");

  // A passing failure of the server: the step's error goes back, nothing is logged
  // as a failed write, and the retry records the status.
  logs_.Clear();
  Operation passing = Stored("z");
  server_->faults().FailNext({.count = 1, .code = 500, .verbs = {"update/status"}});
  got = r_.HandleStep(logs_.Logger(), passing, Fail(boom));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().SameAs(boom));
  EXPECT_TRUE(logs_.Find("unable to update status").empty());
  // The count covers the whole test: one for the 403 and one for the 500. It shows that the second
  // fault really struck and that the 500 was not retried into another one.
  EXPECT_EQ(server_->counts().injected, 2u);
  EXPECT_EQ(Fetch("z").GetPhase(), "");

  // A conflict (the object changed meanwhile): the step's error goes back.
  Operation stale = Stored("y");
  // Updating a separate copy moves the server to a newer resource version while stale keeps the
  // old one, which makes its status write a conflict.
  Operation newer = stale;
  newer.SetLabels({{"touched", "yes"}});
  ASSERT_TRUE(client_->Update(newer).has_value());
  got = r_.HandleStep(logs_.Logger(), stale, Fail(boom));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().SameAs(boom));
  EXPECT_EQ(Fetch("y").GetPhase(), "");
}

// UpdateStatus and Update compare the object with the before copy, send a request only if they
// differ, and then refresh the before copy. Callers can therefore reuse the same pair pass after
// pass.
TEST_F(CommonTest, WritesOnlyWhatChangedAndRefreshTheBeforeCopy) {
  Operation op = Stored("x");
  Operation before = op;
  auto writes = StatusWrites();
  // Equal copies cost neither a request nor a log record.
  ASSERT_TRUE(r_.UpdateStatus(op, before).has_value());
  EXPECT_EQ(StatusWrites(), writes);
  EXPECT_TRUE(logs_.Records().empty());

  op.CommonStatus().Phase = "running";
  ASSERT_TRUE(r_.UpdateStatus(op, before).has_value());
  EXPECT_EQ(StatusWrites(), writes + 1);
  auto logged = logs_.Find("update resource status");
  ASSERT_EQ(logged.size(), 2u);  // info with the differences, trace with the contents
  EXPECT_EQ(logged[0].level, log::LevelInfo);
  EXPECT_EQ(logged[0].Attr("resource"), "Operation default/x");
  EXPECT_NE(logged[0].Attr("diff")->find("Status: "), std::string::npos) << *logged[0].Attr("diff");
  EXPECT_EQ(logged[1].level, log::LevelTrace);
  EXPECT_TRUE(logged[1].Attr("contents")->ends_with(" != <nil pointer>"));
  // The before copy is what the server answered: the next pass writes nothing.
  EXPECT_TRUE(before.Equals(op));
  // The copy must also take over the new resource version, not just the changed fields.
  EXPECT_EQ(before.GetResourceVersion(), Fetch("x").GetResourceVersion());
  ASSERT_TRUE(r_.UpdateStatus(op, before).has_value());
  EXPECT_EQ(StatusWrites(), writes + 1);

  // Through the generic interface the same holds.
  kube::Object& generic = op;
  kube::Object& generic_before = before;
  // Labels are not part of the status, so this change goes through Update and not UpdateStatus.
  op.SetLabels({{"a", "b"}});
  ASSERT_TRUE(r_.Update(generic, generic_before).has_value());
  EXPECT_TRUE(before.Equals(op));
  EXPECT_EQ(Fetch("x").GetLabels().at("a"), "b");
}

TEST_F(CommonTest, FieldsThatMayCarrySecretsAreLoggedAtDebugLevelOnly) {
  // The hook blanks fields for the info-level difference only. It must not reach the object being
  // written, which the last check in the loop confirms by reading the token back from the server.
  r_.ClearDebugFields = [](kube::Object& obj) {
    auto& op = static_cast<Operation&>(obj);
    // The status is optional, so it is tested before its values are cleared.
    if (op.Status) op.Status->Values = record::RawJSON();
  };
  // "s3cret" as the byte values the difference lines show.
  const std::string secret_bytes = "115 51 99 114 101 116";
  struct Case {
    std::string name;
    bool status_before;  // a status without values was written before
  };
  // The two rows differ in what the values are compared with: no status written yet, or an
  // existing status without values. The secret must stay out of the info record either way.
  for (const Case& c : std::vector<Case>{{"first-status", false}, {"later-status", true}}) {
    logs_.Clear();
    Operation op = Stored(c.name);
    if (c.status_before) {
      op.CommonStatus().Phase = "running";
      Operation before = Fetch(c.name);
      ASSERT_TRUE(r_.UpdateStatus(op, before).has_value());
      logs_.Clear();
    }
    Operation before = Fetch(c.name);
    op.CommonStatus().Phase = "done";
    // Dereferences the status, so it comes after the CommonStatus call on the line above; a new
    // operation may not have one yet.
    op.Status->Values = record::RawJSON(R"({"token":"s3cret"})");
    ASSERT_TRUE(r_.UpdateStatus(op, before).has_value());

    auto logged = logs_.Find("update resource status");
    // One record more than without the hook: info shows the reduced difference and debug the full
    // one.
    ASSERT_EQ(logged.size(), 3u) << c.name;  // info, debug, trace
    EXPECT_EQ(logged[0].level, log::LevelInfo);
    std::string info_diff = *logged[0].Attr("diff");
    // The phase must still be there, which shows that the info record was reduced and not emptied.
    EXPECT_NE(info_diff.find("done"), std::string::npos) << info_diff;
    EXPECT_EQ(info_diff.find(secret_bytes), std::string::npos) << info_diff;
    EXPECT_EQ(logged[1].level, log::LevelDebug);
    EXPECT_NE(logged[1].Attr("diff")->find(secret_bytes), std::string::npos) << c.name;
    EXPECT_EQ(logged[2].level, log::LevelTrace);
    EXPECT_EQ(Fetch(c.name).GetValues().Bytes(), R"({"token":"s3cret"})") << c.name;
  }
}

// Another writer updates the object first, so op is sent with an outdated version. The error gains
// a prefix naming the action and the object, yet IsConflict and IsAPIError must still recognise
// it, because HandleStep treats conflicts differently from other failures.
TEST_F(CommonTest, UpdateConflictNamesTheResourceAndStaysAConflict) {
  Operation op = Stored("x");
  Operation before = op;
  Operation other = op;
  other.SetLabels({{"first", "yes"}});
  ASSERT_TRUE(client_->Update(other).has_value());

  op.SetLabels({{"second", "yes"}});
  auto got = r_.Update(op, before);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(kube::IsConflict(got.error()));
  EXPECT_TRUE(IsAPIError(got.error()));
  EXPECT_EQ(got.error().Message(),
            "unable to update Operation \"default/x\": Operation cannot be fulfilled on "
            "operations.service.ovix.io \"x\": the object has been modified; please apply your "
            "changes to the latest version and try again");
  EXPECT_TRUE(before.Diff(op).size() > 0);  // a failed write leaves the before copy
}

// A dry run does not refresh the before copy, so the second call finds the same difference again.
TEST_F(CommonTest, DryRunLogsTheSameDifferencesAndWritesNothing) {
  Operation op = Stored("x");
  Operation before = op;
  r_.DryRun = true;
  auto updates = server_->counts().by_verb["update"];
  op.SetLabels({{"a", "b"}});
  ASSERT_TRUE(r_.Update(op, before).has_value());
  ASSERT_TRUE(r_.Update(op, before).has_value());
  auto logged = logs_.Find("update resource");
  // Two records for each of the two calls; indexes 0 and 2 are the first record of each call,
  // which is why their differences are compared.
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[0].Attr("diff"), logged[2].Attr("diff"));
  EXPECT_EQ(server_->counts().by_verb["update"], updates);
  EXPECT_TRUE(Fetch("x").GetLabels().empty());
}

// The same call creates the object at first, sends nothing while op equals the before copy, and
// sends one update after a change. Both copies are filled from the create, which is what makes the
// second call a no-op.
TEST_F(CommonTest, UpsertCreatesOrUpdates) {
  Operation op = test::NewOperation("x");
  Operation before;
  ASSERT_TRUE(r_.Upsert(op, before).has_value());
  EXPECT_FALSE(op.GetUID().empty());
  EXPECT_TRUE(before.Equals(op));
  EXPECT_EQ(logs_.Find("create resource").size(), 2u);

  auto updates = server_->counts().by_verb["update"];
  ASSERT_TRUE(r_.Upsert(op, before).has_value());  // unchanged: nothing sent
  EXPECT_EQ(server_->counts().by_verb["update"], updates);
  op.SetLabels({{"a", "b"}});
  ASSERT_TRUE(r_.Upsert(op, before).has_value());
  EXPECT_EQ(server_->counts().by_verb["update"], updates + 1);

  ASSERT_TRUE(r_.Delete(op).has_value());
  // Deleting a missing object is reported, not swallowed, so a caller that accepts this outcome
  // has to test for IsNotFound.
  auto again = r_.Delete(op);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(kube::IsNotFound(again.error()));
  EXPECT_TRUE(again.error().Message().starts_with("unable to delete Operation \"default/x\": "));
}

TEST_F(CommonTest, CreateFindsTheKindOnlyWhenItIsUnique) {
  Operation op = test::NewOperation("x");
  // With no kind set, Create has to look it up in the scheme by the object's C++ type and fill it
  // in, even in a dry run.
  op.TypeMeta = {};
  Operation before;
  r_.DryRun = true;
  ASSERT_TRUE(r_.Create(op, before).has_value());
  EXPECT_EQ(op.GetTypeMeta().Kind, "Operation");
  EXPECT_EQ(op.GetTypeMeta().APIVersion, "service.ovix.io/v1");

  kube::Scheme twice;
  auto factory = [] { return std::make_unique<Operation>(); };
  // Registers one C++ type under two groups, so the type alone no longer decides the kind and
  // Create must refuse to choose. The reconciler holds just a pointer to the scheme, so this local
  // has to outlive the calls that use it.
  ASSERT_TRUE(twice.AddKnownTypeWithName({"a.io", "v1", "Operation"}, typeid(Operation), factory));
  ASSERT_TRUE(twice.AddKnownTypeWithName({"b.io", "v1", "Operation"}, typeid(Operation), factory));
  r_.Scheme = &twice;
  // Cleared again because the first Create filled it in, and the lookup is needed only for an
  // empty kind.
  op.TypeMeta = {};
  auto got = r_.Create(op, before);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrMultipleGroupVersionKinds));
  EXPECT_TRUE(got.error().Message().starts_with(
      "GroupVersionKind empty and multiple GroupVersionKind found: &Operation{"))
      << got.error().Message();

  // With no registration at all, Create must fail as well and not go on without a kind.
  kube::Scheme empty;
  r_.Scheme = &empty;
  EXPECT_FALSE(r_.Create(op, before).has_value());
}

TEST_F(CommonTest, GenerateNameShowsAsPrefixWithDots) {
  Operation op = test::NewOperation("");
  op.SetGenerateName("run-");
  Operation before;
  // Nothing is sent, so no final name is ever assigned and the log can show only the prefix:
  // "run-" becomes "run-...".
  r_.DryRun = true;
  ASSERT_TRUE(r_.Create(op, before).has_value());
  EXPECT_EQ(logs_.Find("create resource")[0].Attr("resource"), "Operation default/run-...");
  EXPECT_EQ(NewObjectError("unable to create", op, Error("x")).Message(),
            "unable to create Operation \"default/run-...\": x");
}

TEST_F(CommonTest, GetWithCopyGivesAnIndependentBeforeCopy) {
  Operation stored = Stored("x");
  Operation op, before;
  // The cache may not hold the new object yet, so the read is repeated up to 200 times at 10 ms,
  // about two seconds.
  for (int i = 0; i < 200 && !r_.GetWithCopy({"default", "x"}, op, before); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(op.GetUID(), stored.GetUID());
  // Changing op must not show through in before; if they shared a status, later comparisons would
  // find no difference and skip the write.
  op.CommonStatus().Phase = "running";
  EXPECT_EQ(before.GetPhase(), "");
  auto missing = r_.GetWithCopy({"default", "nope"}, op, before);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(kube::IsNotFound(missing.error()));
}

// The client's operations reach the server through the reconciler itself.
TEST_F(CommonTest, OffersTheClientsOperations) {
  for (std::string name : {"a", "b", "c"}) {
    // Two red operations and one blue, so the deletion by label below has something to remove and
    // something to leave.
    Operation op = test::NewOperation(name, {{"team", name == "b" ? "blue" : "red"}});
    ASSERT_TRUE(client_->Create(op).has_value()) << name;
  }
  Operation a;
  for (int i = 0; i < 200 && !r_.Get({"default", "a"}, a); ++i) std::this_thread::sleep_for(10ms);
  // The loop above also ends when its tries run out, so this is the check that the object really
  // arrived.
  ASSERT_FALSE(a.GetUID().empty());

  ASSERT_TRUE(r_.Patch(a, {{"metadata", {{"annotations", {{"note", "patched"}}}}}}));
  EXPECT_EQ(Fetch("a").GetAnnotations().at("note"), "patched");
  a.CommonStatus().Phase = "done";
  // Uses the same object as the patch, so Patch must have brought its resource version up to date;
  // otherwise this write would be a conflict.
  ASSERT_TRUE(r_.Status().Update(a));
  EXPECT_EQ(Fetch("a").GetPhase(), "done");

  auto red = kube::labels::SelectorFromMatchLabels({{"team", "red"}});
  ASSERT_TRUE(red.has_value());
  ASSERT_TRUE(r_.DeleteAllOf(Operation{}, {.namespace_name = "default", .label_selector = *red}));
  // Asks the server directly, so the result of the deletion shows without waiting for the cache:
  // "a" and "c" are gone and "b" is left.
  auto left = test::Operations(rest_).List("default");
  ASSERT_TRUE(left.has_value());
  ASSERT_EQ((*left)["items"].size(), 1u);
  EXPECT_EQ((*left)["items"][0]["metadata"]["name"], "b");

  OperationList list;
  // The cached list can still hold the deleted operations for a while, so it is read again until
  // one item remains.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(r_.List(list, {.namespace_name = "default"}));
    if (list.Items.size() == 1) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(list.Items.size(), 1u);
  EXPECT_EQ(list.Items[0].GetName(), "b");

  auto mapping = r_.RESTMapper().RESTMapping({"service.ovix.io", "v1", "Operation"});
  ASSERT_TRUE(mapping.has_value()) << mapping.error().Message();
  // The mapper turns the kind "Operation" into the plural resource name.
  EXPECT_EQ(mapping->Resource.Resource, "operations");
}

}  // namespace
}  // namespace jw::reconciler
