/*
 * Checks the manual clock with a second thread that sleeps or waits while the test moves time, and
 * the real clock with a short sleep. Each manual test first blocks until the other thread's wait
 * is listed, so that the step, stop or notify meets a wait already registered.
 */
#include "utils/clock/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace jw::clock {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, SleepEndsOnlyWhenTimeHasBeenSteppedFarEnough) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::jthread sleeper([&] {
    EXPECT_TRUE(clock.SleepFor({}, 10s));
    woke = true;
  });
  // Without this the step could come before the sleeper reads the time, and its deadline would
  // then lie 10s after the stepped time.
  clock.BlockUntilWaiters(1);
  clock.Step(9s);
  EXPECT_EQ(clock.Waiters(), 1u);
  EXPECT_FALSE(woke);
  clock.Step(1s);
  EXPECT_EQ(clock.Waiters(), 0u);  // due, whether or not its thread ran yet
  sleeper.join();
  EXPECT_TRUE(woke);
}

TEST(FakeClock, StopEndsASleepAndAnswersFalse) {
  FakeClock clock;
  std::jthread sleeper([&](std::stop_token stop) { EXPECT_FALSE(clock.SleepFor(stop, 1h)); });
  clock.BlockUntilWaiters(1);
  sleeper.request_stop();
  sleeper.join();
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(FakeClock, WaitEndsWhenItsConditionIsNotifiedBeforeTheDeadline) {
  FakeClock clock;
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  std::jthread waiter([&] {
    std::unique_lock lock(mu);
    EXPECT_TRUE(clock.WaitUntil(cv, lock, {}, clock.Now() + 1h, [&] { return ready; }));
  });
  clock.BlockUntilWaiters(1);
  {
    // Set under the waiter's mutex, so the change cannot fall between its check and its sleep.
    std::lock_guard lock(mu);
    ready = true;
  }
  cv.notify_all();
  waiter.join();
}

// Steps that come right after a waiter looked at the time must still wake
// it: a lost wake-up would hang this loop.
TEST(FakeClock, NoWakeUpIsLostAcrossManySteps) {
  FakeClock clock;
  constexpr int kRounds = 2000;
  std::atomic<int> done{0};
  std::jthread sleeper([&] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(clock.SleepFor({}, 1ms));
      ++done;
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    // The wait just stepped past is due and no longer counts, so this waits for the next round's
    // sleep.
    clock.BlockUntilWaiters(1);
    clock.Step(1ms);
  }
  sleeper.join();
  EXPECT_EQ(done, kRounds);
}

TEST(RealClock, WaitsUntilTheDeadline) {
  std::shared_ptr<Clock> clock = Real();
  auto start = clock->Now();
  EXPECT_TRUE(clock->SleepFor({}, 20ms));
  EXPECT_GE(clock->Now() - start, 20ms);
  std::stop_source stop;
  stop.request_stop();
  // Stopped beforehand, so the hour is not waited out.
  EXPECT_FALSE(clock->SleepFor(stop.get_token(), 1h));
}

}  // namespace
}  // namespace jw::clock
