/*
 * Runs electors against an emulated API server and watches them from outside. Each Candidate
 * drives Run on its own thread; the tests poll MayAct through Becomes, read or rewrite the lease
 * through a separate client, and inject failures into the server. Time limits follow from the
 * short durations in Fast. The first two tests need no server and check lease names and options
 * alone.
 */
#include "kube/leaderelection/elector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <set>
#include <thread>

#include "kube/testing/emulator.h"

namespace jw::kube::leaderelection {
namespace {

using namespace std::chrono_literals;

const std::string kLease = "jobwarden-db-1-agent-a";

TEST(LeaseName, IsAValidNameAndKeepsIdentitiesApart) {
  EXPECT_THAT(LeaseName("jobwarden", "db-1", "agent-a"),
              ::testing::StartsWith("jobwarden-db-1-agent-a-"));
  EXPECT_EQ(LeaseName("jobwarden", "db-1", "agent-a"), LeaseName("jobwarden", "db-1", "agent-a"));
  struct Case {
    std::string first, second;
  };
  // The pairs ("a-b", "c") and ("a", "b-c") read the same once joined, and ("", "") leaves only
  // dashes after the prefix to trim.
  const std::vector<Case> odd = {
      {"DB_1", "Agent A"}, {"db-1", std::string(200, 'x')}, {"a-b", "c"}, {"a", "b-c"}, {"", ""},
      {"db.1", "x"}};
  std::set<std::string> names;
  for (const Case& c : odd) {
    std::string name = LeaseName("jobwarden", c.first, c.second);
    SCOPED_TRACE(name);
    EXPECT_LE(name.size(), 63u);
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(name.front())));
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(name.back())));
    for (char ch : name) {
      EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-');
    }
    names.insert(name);
  }
  // The set drops duplicates, so a size equal to the number of cases proves that no two share a
  // name.
  EXPECT_EQ(names.size(), odd.size());
}

TEST(LeaseOptions, DurationsMustNest) {
  Options o{.namespace_name = "ns", .name = "l", .identity = "me"};
  EXPECT_TRUE(Validate(o));
  Options renew_too_long = o;
  // Equal durations are the edge: 15 s against 15 s must fail, as must 10 s against 10 s below.
  renew_too_long.renew_deadline = o.lease_duration;
  EXPECT_FALSE(Validate(renew_too_long));
  Options retry_too_long = o;
  retry_too_long.retry_period = o.renew_deadline;
  EXPECT_FALSE(Validate(retry_too_long));
}

// An elector running on a thread of its own, as the manager runs it.
class Candidate {
 public:
  Candidate(const apiserver::Server& server, std::string identity, Options base = {}) {
    base.namespace_name = "default";
    base.name = kLease;
    base.identity = std::move(identity);
    // Runs on the elector's thread. A test may read lost_to_ once Ended has returned a result, as
    // the hook runs before Run returns and the promise is set.
    base.on_lost = [this](std::string_view holder) { lost_to_ = std::string(holder); };
    auto made = Elector::New(testing::ConfigFor(server), base, log::Framework());
    EXPECT_TRUE(made) << made.error().Message();
    elector_ = std::move(*made);
    thread_ =
        std::jthread([this](std::stop_token stop) { result_.set_value(elector_->Run(stop)); });
    ended_ = result_.get_future();
  }
  ~Candidate() { Stop(); }

  // Waits up to `limit` for MayAct to become `expected`.
  bool Becomes(bool expected, std::chrono::milliseconds limit) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (elector_->MayAct() == expected) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last look after the limit, so that a change during the final sleep still counts.
    return elector_->MayAct() == expected;
  }
  void Stop() {
    // The destructor calls this again after a test has stopped the candidate itself. The join
    // waits for Run, including its release of the lease.
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }
  // Run's outcome once it ended by itself, within `limit`.
  std::optional<Result<void>> Ended(std::chrono::milliseconds limit) {
    // A timeout leaves the future usable, but get empties it, so no call may follow one that
    // returned a result.
    if (ended_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return ended_.get();
  }
  Elector& elector() { return *elector_; }
  const std::string& lost_to() const { return lost_to_; }

 private:
  std::unique_ptr<Elector> elector_;
  std::promise<Result<void>> result_;
  std::future<Result<void>> ended_;
  std::string lost_to_;
  // Declared last, so it is destroyed, and joined, before the elector and promise its function
  // uses.
  std::jthread thread_;
};

Options Fast() {
  // Keeps the order Validate demands, 200 ms < 2 s < 3 s, and makes the request limit 1 s, half
  // the renew deadline.
  return {.lease_duration = 3s, .renew_deadline = 2s, .retry_period = 200ms};
}

rest::ResourceClient Leases(const apiserver::Server& server) {
  return rest::ResourceClient(testing::ClientFor(server),
                              rest::Resource{"coordination.k8s.io", "v1", "leases", true});
}

TEST(Elector, OneHolderAtATimeAndAReleaseHandsOverAtOnce) {
  auto server = testing::StartEmulator(false);
  ASSERT_NE(server, nullptr);
  Candidate first(*server, "pod-0_a", Fast());
  ASSERT_TRUE(first.Becomes(true, 5s));
  Candidate second(*server, "pod-0_b", Fast());
  // Longer than the lease lasts: the holder renews, the other keeps waiting.
  EXPECT_FALSE(second.Becomes(true, 4s));
  EXPECT_TRUE(first.elector().MayAct());

  auto lease = Leases(*server).Get("default", kLease);
  ASSERT_TRUE(lease) << lease.error().Message();
  EXPECT_EQ((*lease)["spec"]["holderIdentity"], "pod-0_a");
  EXPECT_EQ((*lease)["spec"]["leaseDurationSeconds"], 3);

  auto released_at = std::chrono::steady_clock::now();
  first.Stop();
  ASSERT_TRUE(second.Becomes(true, 2s));
  // The waiting candidate watches the lease: well under its retry period
  // after the release, not a lease duration later.
  EXPECT_LT(std::chrono::steady_clock::now() - released_at, 1s);
  lease = Leases(*server).Get("default", kLease);
  ASSERT_TRUE(lease);
  EXPECT_EQ((*lease)["spec"]["holderIdentity"], "pod-0_b");
  // Created with 0, kept at 0 by the release, and raised to 1 by the takeover.
  EXPECT_EQ((*lease)["spec"]["leaseTransitions"], 1);
}

TEST(Elector, AnExpiredLeaseIsTakenOverAfterItsDuration) {
  auto server = testing::StartEmulator(false);
  ASSERT_NE(server, nullptr);
  // A holder that died without releasing.
  auto created = Leases(*server).Create(
      "default", {{"apiVersion", "coordination.k8s.io/v1"},
                  {"kind", "Lease"},
                  {"metadata", {{"name", kLease}}},
                  {"spec", {{"holderIdentity", "gone"}, {"leaseDurationSeconds", 2}}}});
  ASSERT_TRUE(created) << created.error().Message();
  auto started = std::chrono::steady_clock::now();
  Candidate next(*server, "pod-1_c", Fast());
  // The wait follows the 2 s in the dead holder's record, not the candidate's own 3 s; at 1.5 s it
  // must still be waiting.
  EXPECT_FALSE(next.Becomes(true, 1500ms));
  ASSERT_TRUE(next.Becomes(true, 3s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
}

TEST(Elector, StopsActingWhileItCannotRenewAndTakesItsLeaseBack) {
  auto server = testing::StartEmulator(false);
  ASSERT_NE(server, nullptr);
  Candidate holder(*server, "pod-0_a", Fast());
  ASSERT_TRUE(holder.Becomes(true, 5s));
  // The API server away for everyone, longer than the renew deadline.
  server->faults().FailNext({.count = 100000, .code = 503, .path = "/leases"});
  auto cut_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(holder.Becomes(false, 4s));
  // MayAct ends 2 s after the start of the last renewal, which lies before the cut; the other 500
  // ms allow for polling and scheduling.
  EXPECT_LT(std::chrono::steady_clock::now() - cut_at, 2s + 500ms);
  std::this_thread::sleep_for(2s);  // past the lease duration as well
  server->faults().Clear();
  // The record still names pod-0_a and no other candidate ran, so the next attempt renews it
  // without waiting out a lease duration.
  ASSERT_TRUE(holder.Becomes(true, 3s));
  EXPECT_FALSE(holder.Ended(0ms).has_value());
  EXPECT_TRUE(holder.lost_to().empty());
}

TEST(Elector, AnotherHolderEndsItAfterTheLostHook) {
  auto server = testing::StartEmulator(false);
  ASSERT_NE(server, nullptr);
  Candidate holder(*server, "pod-0_a", Fast());
  ASSERT_TRUE(holder.Becomes(true, 5s));
  auto leases = Leases(*server);
  auto lease = leases.Get("default", kLease);
  ASSERT_TRUE(lease);
  (*lease)["spec"]["holderIdentity"] = "pod-1_z";
  // Writing another name plays the takeover; the elector finds it on its next renewal attempt.
  ASSERT_TRUE(leases.Update(*lease));

  auto ended = holder.Ended(3s);
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(*ended);
  EXPECT_TRUE(Is(ended->error(), ErrLeaseLost)) << ended->error().Message();
  EXPECT_EQ(holder.lost_to(), "pod-1_z");
  EXPECT_FALSE(holder.elector().MayAct());
  // The new holder's record is left alone.
  lease = leases.Get("default", kLease);
  ASSERT_TRUE(lease);
  EXPECT_EQ((*lease)["spec"]["holderIdentity"], "pod-1_z");
}

TEST(Elector, RefusedAccessBeforeTheFirstHoldEndsIt) {
  auto server = testing::StartEmulator(false);
  ASSERT_NE(server, nullptr);
  // A 403 does not count as "not found", so no create is tried and the first attempt ends Run.
  server->faults().FailNext({.count = 100, .code = 403, .path = "/leases"});
  Candidate refused(*server, "pod-0_a", Fast());
  auto ended = refused.Ended(3s);
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(*ended);
  EXPECT_NE(ended->error().Message().find("unable to use lease default/"), std::string::npos)
      << ended->error().Message();
  // The default token can never be stopped, so this returns only because Run marked itself ended.
  EXPECT_FALSE(refused.elector().WaitUntilHeld({}));
}

}  // namespace
}  // namespace jw::kube::leaderelection
