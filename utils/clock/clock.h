// A clock that timed code reads and waits on, so that tests can move time
// themselves instead of sleeping through real delays.
//
// Code that waits for a point in time (the delaying queue's timer, back-off,
// resync) asks its clock: the real clock waits on the steady clock, a
// FakeClock only moves when the test calls Step. Waits always end early when
// the waiter's stop token is requested or its condition becomes true.
//
//   FakeClock clock;
//   DelayingQueue<int> q({.clock = clock.Shared()});   // hypothetical wiring
//   q.AddAfter(1, 5s);
//   clock.BlockUntilWaiters(1);   // the timer waits for the item
//   clock.Step(5s);               // and hands it out now
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace jw::clock {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;

  // Waits on `cv` until `done` holds, `deadline` has come on this clock or
  // `stop` is requested, and answers done(). `lock` holds the mutex that
  // guards what `done` reads; whoever changes that state notifies `cv`.
  // Like any condition wait it may return early: callers loop.
  virtual bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                         std::stop_token stop, TimePoint deadline,
                         const std::function<bool()>& done) = 0;

  // Sleeps for `d` unless `stop` is requested first; false when stopped.
  bool SleepFor(std::stop_token stop, Duration d);
};

// The steady clock of the machine. Stateless: every user may share it.
std::shared_ptr<Clock> Real();

// A clock for tests: time stands still until Step or SetTime moves it, and
// then every wait whose deadline has come wakes up.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint{} + std::chrono::hours(1));
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  TimePoint Now() const override;
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                 std::stop_token stop, TimePoint deadline,
                 const std::function<bool()>& done) override;

  // Moves time forward by `d` (or to `t`) and wakes the waits that are due.
  void Step(Duration d);
  void SetTime(TimePoint t);

  // Number of waits blocked for a time still ahead (a wait whose time has
  // come no longer counts, even before its thread has woken up).
  std::size_t Waiters() const;
  // Blocks (in real time) until at least `n` waits are blocked for a time
  // still ahead, so that a test steps time only once the code under test is
  // waiting for it.
  void BlockUntilWaiters(std::size_t n) const;

  // A shared pointer that does not own this clock, for options that take
  // one; the clock must outlive every user.
  std::shared_ptr<Clock> Shared() { return std::shared_ptr<Clock>(std::shared_ptr<Clock>{}, this); }

 private:
  struct Waiter {
    std::condition_variable_any* cv;
    std::mutex* mu;
    TimePoint deadline;
  };
  std::size_t WaitersLocked() const;
  void Register(Waiter* w, std::unique_lock<std::mutex>& lock);
  void Unregister(Waiter* w, std::unique_lock<std::mutex>& lock);
  void SetTimeLocked(TimePoint t);

  // Lock order: mu_ before any waiter's mutex. A waiter never takes mu_
  // while it holds its own mutex (it lets go of it to register, and reads
  // the time without a lock), so Step can take every waiter's mutex before
  // it notifies, and no wake-up is lost between a waiter's look at the time
  // and its sleep.
  mutable std::mutex mu_;
  mutable std::condition_variable waiters_changed_;
  std::atomic<Duration::rep> now_;  // since the steady clock's epoch
  std::vector<Waiter*> waiters_;
};

}  // namespace jw::clock
