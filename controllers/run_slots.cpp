/*
 * Admits up to max_ keys at once and queues the rest by creation time. A waiting key has an entry
 * in both waiting_ (for lookup) and order_ (the queue), and the two are changed together under
 * mu_. When a slot frees up, or a waiter is forgotten, the front waiters that fit are woken.
 * Waking reserves nothing: the woken key takes its slot by asking Admit again.
 */
#include "controllers/run_slots.h"

namespace jw::controllers {

RunSlots::Admission RunSlots::Admit(const kube::NamespacedName& key,
                                    std::chrono::system_clock::time_point created) {
  if (max_ == 0) return kStart;
  std::lock_guard lock(mu_);
  if (running_.contains(key)) return kStart;
  const auto now = Clock::now();
  bool first_time = false;
  auto it = waiting_.find(key);
  if (it == waiting_.end()) {
    Waiter waiter{Order{created, next_++}, now};
    order_.emplace(waiter.order, key);
    it = waiting_.emplace(key, waiter).first;
    first_time = true;
  }
  // Refreshed before FirstWaiting runs, so the caller's own entry is not dropped as stale and `it`
  // stays valid.
  it->second.last_asked = now;
  // Running() adds keys without checking the bound, so running_ can exceed max_; with 3 running
  // and max_ 2, a plain subtraction would wrap around.
  const size_t free = running_.size() < max_ ? max_ - running_.size() : 0;
  for (const auto& admitted : FirstWaiting(free)) {
    if (admitted != key) continue;
    // Uses the stored order, since `created` may differ between calls.
    order_.erase({it->second.order, key});
    waiting_.erase(it);
    running_.insert(key);
    return kStart;
  }
  return first_time ? kWaitFirstTime : kWait;
}

void RunSlots::Running(const kube::NamespacedName& key) {
  if (max_ == 0) return;
  std::lock_guard lock(mu_);
  running_.insert(key);
  if (auto it = waiting_.find(key); it != waiting_.end()) {
    order_.erase({it->second.order, key});
    waiting_.erase(it);
  }
}

void RunSlots::Ended(const kube::NamespacedName& key) {
  if (max_ == 0) return;
  {
    std::lock_guard lock(mu_);
    // A repeated end frees nothing, so it wakes nobody.
    if (running_.erase(key) == 0) return;
  }
  WakeFree();
}

void RunSlots::Forget(const kube::NamespacedName& key) {
  if (max_ == 0) return;
  {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(key);
    if (it == waiting_.end()) return;
    order_.erase({it->second.order, key});
    waiting_.erase(it);
  }
  WakeFree();
}

size_t RunSlots::running() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

std::vector<kube::NamespacedName> RunSlots::FirstWaiting(size_t count) {
  std::vector<kube::NamespacedName> first;
  const auto stale = Clock::now() - kForgetAfter;
  // Stale waiters are dropped only as the walk meets them; a count of 0 drops none.
  for (auto it = order_.begin(); it != order_.end() && first.size() < count;) {
    const kube::NamespacedName& key = it->second;
    auto waiter = waiting_.find(key);
    if (waiter->second.last_asked < stale) {
      waiting_.erase(waiter);
      it = order_.erase(it);
      continue;
    }
    first.push_back(key);
    ++it;
  }
  return first;
}

void RunSlots::WakeFree() {
  std::vector<kube::NamespacedName> woken;
  {
    std::lock_guard lock(mu_);
    const size_t free = running_.size() < max_ ? max_ - running_.size() : 0;
    woken = FirstWaiting(free);
  }
  for (const auto& key : woken) wake_(key);
}

}  // namespace jw::controllers
