// A bound on the procedure runs alive at once.
//
//   RunSlots slots(3, [&](const kube::NamespacedName& key) { enqueue(key); });
//   if (slots.Admit(key, created) == RunSlots::kStart) { start; slots.Abandon(key) on failure }
//   slots.Running(key);   // a live run found (after a restart, say)
//   slots.Ended(key);     // its process ended: the first waiting ones are woken
//
// Operations over the bound wait in creation order (then in the order they
// first asked). A freed slot wakes the first waiting operations through
// `wake`, which may be called on any thread that ends a run and must not call
// back into RunSlots. An operation that stops asking (it was deleted, or its
// label changed so that no event brings it back) drops out of the order once
// it has not asked for kForgetAfter.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "kube/types/namespaced_name.h"

namespace jw::controllers {

class RunSlots {
 public:
  using Clock = std::chrono::steady_clock;
  using Wake = std::function<void(const kube::NamespacedName&)>;
  // How often a waiting operation asks again by itself.
  static constexpr std::chrono::seconds kWaitingPoll{5};
  static constexpr std::chrono::seconds kForgetAfter{4 * kWaitingPoll};

  enum Admission {
    kStart,          // a slot is taken for the operation: start its run
    kWaitFirstTime,  // over the bound, and waiting from now on
    kWait,           // over the bound, still waiting
  };

  // `max` 0: unbounded (every operation starts at once).
  RunSlots(size_t max, Wake wake) : max_(max), wake_(std::move(wake)) {}

  size_t max() const { return max_; }

  Admission Admit(const kube::NamespacedName& key, std::chrono::system_clock::time_point created);
  // The admitted run did not start: its slot is free again.
  void Abandon(const kube::NamespacedName& key) { Ended(key); }
  // A live run of `key` holds a slot (one that this agent found, not started).
  void Running(const kube::NamespacedName& key);
  // The run of `key` ended: its slot is free.
  void Ended(const kube::NamespacedName& key);
  // `key` no longer waits (deleted, cancelled).
  void Forget(const kube::NamespacedName& key);

  size_t running() const;

 private:
  // Creation time, then the order of the first request.
  using Order = std::tuple<std::chrono::system_clock::time_point, uint64_t>;
  struct Waiter {
    Order order;
    Clock::time_point last_asked;
  };

  // The waiting operations that the free slots admit, in order; stale ones
  // are dropped. Holds mu_.
  std::vector<kube::NamespacedName> FirstWaiting(size_t count);
  void WakeFree();

  const size_t max_;
  const Wake wake_;
  mutable std::mutex mu_;
  uint64_t next_ = 0;
  std::set<kube::NamespacedName> running_;
  std::map<kube::NamespacedName, Waiter> waiting_;
  std::set<std::pair<Order, kube::NamespacedName>> order_;
};

}  // namespace jw::controllers
