#include "kube/workqueue/rate_limiter.h"

#include <gtest/gtest.h>

#include <string>

namespace jw::kube::workqueue {
namespace {

using namespace std::chrono_literals;

TEST(ItemExponentialFailureRateLimiter, DoublesPerItemUpToMaxAndForgets) {
  ItemExponentialFailureRateLimiter<std::string> limiter(5ms, 1000s);
  EXPECT_EQ(limiter.When("a"), 5ms);
  EXPECT_EQ(limiter.When("a"), 10ms);
  EXPECT_EQ(limiter.When("a"), 20ms);
  EXPECT_EQ(limiter.When("b"), 5ms);  // items are independent
  EXPECT_EQ(limiter.NumRequeues("a"), 3);
  for (int i = 0; i < 2000; ++i) limiter.When("a");  // no overflow on long streaks
  EXPECT_EQ(limiter.When("a"), 1000s);
  limiter.Forget("a");
  EXPECT_EQ(limiter.NumRequeues("a"), 0);
  EXPECT_EQ(limiter.When("a"), 5ms);
}

TEST(TokenBucket, BurstThenSteadyRate) {
  auto now = std::chrono::steady_clock::time_point{};
  TokenBucket bucket(10, 100, [&] { return now; });
  for (int i = 0; i < 100; ++i) ASSERT_EQ(bucket.Reserve(), 0ns) << i;
  EXPECT_EQ(bucket.Reserve(), 100ms);
  EXPECT_EQ(bucket.Reserve(), 200ms);
  now += 1s;  // pays the debt of two and earns eight
  for (int i = 0; i < 8; ++i) ASSERT_EQ(bucket.Reserve(), 0ns) << i;
  EXPECT_EQ(bucket.Reserve(), 100ms);
  now += 1h;  // savings are capped at the burst
  for (int i = 0; i < 100; ++i) ASSERT_EQ(bucket.Reserve(), 0ns) << i;
  EXPECT_EQ(bucket.Reserve(), 100ms);
}

TEST(DefaultControllerRateLimiter, TakesTheLongerOfBackOffAndBucket) {
  auto limiter = DefaultControllerRateLimiter<std::string>();
  // Within the burst the per-item back-off decides.
  EXPECT_EQ(limiter->When("a"), 5ms);
  EXPECT_EQ(limiter->When("a"), 10ms);
  for (int i = 0; i < 98; ++i) limiter->When("item" + std::to_string(i));
  // The bucket is empty now: a fresh item waits for its token (~100 ms).
  auto wait = limiter->When("fresh");
  EXPECT_GT(wait, 50ms);
  EXPECT_LE(wait, 100ms);
  EXPECT_EQ(limiter->NumRequeues("a"), 2);
  limiter->Forget("a");
  EXPECT_EQ(limiter->NumRequeues("a"), 0);
}

}  // namespace
}  // namespace jw::kube::workqueue
