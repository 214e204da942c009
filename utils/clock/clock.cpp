/*
 * Lets timed code wait on a condition variable against either the machine's steady clock or a time
 * that is moved by hand. A wait on the manual clock lists itself under mu_, then sleeps until its
 * condition, a stop request or a change of now_ lets it go; Step and SetTime store the new time
 * and notify each listed wait. Registering and unregistering also signal waiters_changed_, on
 * which BlockUntilWaiters sleeps.
 */
#include "utils/clock/clock.h"

#include <algorithm>

namespace jw::clock {
namespace {

class SteadyClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                 std::stop_token stop, TimePoint deadline,
                 const std::function<bool()>& done) override {
    return cv.wait_until(lock, stop, deadline, done);
  }
};

}  // namespace

bool Clock::SleepFor(std::stop_token stop, Duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  TimePoint deadline = Now() + d;
  while (!stop.stop_requested() && Now() < deadline) {
    // The condition never holds, so the deadline or a stop must end the sleep; the loop covers
    // early returns.
    WaitUntil(cv, lock, stop, deadline, [] { return false; });
  }
  return !stop.stop_requested();
}

std::shared_ptr<Clock> Real() {
  static const std::shared_ptr<Clock> steady = std::make_shared<SteadyClock>();
  return steady;
}

FakeClock::FakeClock(TimePoint start) : now_(start.time_since_epoch().count()) {}

Clock::TimePoint FakeClock::Now() const {
  return TimePoint(Duration(now_.load()));
}

void FakeClock::Register(Waiter* w, std::unique_lock<std::mutex>& lock) {
  // State read by `done` may change while the caller's mutex is released here; the wait that
  // follows checks it before sleeping.
  lock.unlock();
  {
    std::lock_guard guard(mu_);
    waiters_.push_back(w);
  }
  waiters_changed_.notify_all();
  lock.lock();
}

void FakeClock::Unregister(Waiter* w, std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  {
    std::lock_guard guard(mu_);
    std::erase(waiters_, w);
  }
  waiters_changed_.notify_all();
  lock.lock();
}

bool FakeClock::WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                          std::stop_token stop, TimePoint deadline,
                          const std::function<bool()>& done) {
  Waiter waiter{&cv, lock.mutex(), deadline};
  Register(&waiter, lock);
  cv.wait(lock, stop, [&] { return done() || Now() >= deadline; });
  // The entry lives in this stack frame, so it must leave the list before the return; mu_ holds
  // this back while a time change still uses it.
  Unregister(&waiter, lock);
  // Asked again because unregistering let go of the mutex for a moment.
  return done();
}

void FakeClock::Step(Duration d) {
  std::lock_guard guard(mu_);
  SetTimeLocked(Now() + d);
}

void FakeClock::SetTime(TimePoint t) {
  std::lock_guard guard(mu_);
  SetTimeLocked(t);
}

void FakeClock::SetTimeLocked(TimePoint t) {
  now_ = t.time_since_epoch().count();
  for (Waiter* w : waiters_) {
    // Taking the waiter's mutex orders this notify after its look at the
    // time: it either saw the new time or is asleep and wakes now.
    std::lock_guard waiter_lock(*w->mu);
    w->cv->notify_all();
  }
}

std::size_t FakeClock::WaitersLocked() const {
  TimePoint now = Now();
  // A deadline equal to the current time is already due and is not counted.
  return std::count_if(waiters_.begin(), waiters_.end(),
                       [now](const Waiter* w) { return w->deadline > now; });
}

std::size_t FakeClock::Waiters() const {
  std::lock_guard guard(mu_);
  return WaitersLocked();
}

void FakeClock::BlockUntilWaiters(std::size_t n) const {
  std::unique_lock guard(mu_);
  waiters_changed_.wait(guard, [&] { return WaitersLocked() >= n; });
}

}  // namespace jw::clock
