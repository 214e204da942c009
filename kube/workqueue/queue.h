// The work queue of the controllers.
//
// Invariant (the one every controller relies on):
//   - an item is in the queue at most once;
//   - an item being processed is never handed to a second worker;
//   - an item added while it is processed is marked dirty and queued again
//     when its worker calls Done, so no event is lost.
// Items are keys (a namespace/name request), not objects: a worker always looks
// at the current state of the object, never at the event that queued it.
//
//   Queue<std::string> q;
//   q.Add("ns/a");
//   while (auto item = q.Get()) {   // empty once shut down and drained
//     work(*item);
//     q.Done(*item);
//   }
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "kube/workqueue/metrics.h"
#include "utils/clock/clock.h"

namespace jw::kube::workqueue {

struct QueueOptions {
  // Names the queue in metrics and logs.
  std::string name = {};
  // Optional observation hooks.
  std::shared_ptr<Metrics> metrics = nullptr;
  // Times waits and durations; tests hand in a clock they move themselves.
  std::shared_ptr<clock::Clock> clock = clock::Real();
};

template <typename T, typename Hash = std::hash<T>>
class Queue {
 public:
  explicit Queue(QueueOptions options = {}) : options_(std::move(options)) {}
  virtual ~Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  const std::string& Name() const { return options_.name; }

  // Queues `item` unless it is queued already. An item being processed is
  // only marked dirty; Done queues it again. Ignored after ShutDown.
  void Add(const T& item) {
    std::lock_guard lock(mu_);
    if (shutting_down_) return;
    if (!dirty_.insert(item).second) return;
    if (Metrics* m = options_.metrics.get()) {
      m->Added();
      add_times_.try_emplace(item, options_.clock->Now());
    }
    if (processing_.contains(item)) return;
    Push(item);
    cond_.notify_one();
  }

  // Number of queued items (not counting the ones being processed).
  std::size_t Len() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  // Blocks until an item is available and hands it to the caller, who must
  // call Done with it. Returns nothing once the queue is shut down and empty:
  // items queued before ShutDown are still handed out, so workers drain it.
  std::optional<T> Get() {
    std::unique_lock lock(mu_);
    cond_.wait(lock, [this] { return !queue_.empty() || shutting_down_; });
    if (queue_.empty()) return std::nullopt;
    T item = std::move(queue_.front());
    queue_.pop_front();
    processing_.insert(item);
    dirty_.erase(item);
    if (Metrics* m = options_.metrics.get()) {
      auto now = options_.clock->Now();
      m->Depth(static_cast<long>(queue_.size()));
      if (auto it = add_times_.find(item); it != add_times_.end()) {
        m->QueueDuration(Seconds(now - it->second));
        add_times_.erase(it);
      }
      processing_times_[item] = now;
    }
    return item;
  }

  // Ends the processing of `item`; queues it again if it was added meanwhile.
  void Done(const T& item) {
    std::lock_guard lock(mu_);
    if (Metrics* m = options_.metrics.get()) {
      if (auto it = processing_times_.find(item); it != processing_times_.end()) {
        m->WorkDuration(Seconds(options_.clock->Now() - it->second));
        processing_times_.erase(it);
      }
    }
    processing_.erase(item);
    if (dirty_.contains(item)) {
      Push(item);
      cond_.notify_one();
    }
  }

  // Stops accepting items and wakes every waiting worker. Workers still get
  // the queued items; Get returns nothing once the queue is empty.
  virtual void ShutDown() {
    std::lock_guard lock(mu_);
    shutting_down_ = true;
    cond_.notify_all();
  }

  bool ShuttingDown() const {
    std::lock_guard lock(mu_);
    return shutting_down_;
  }

 protected:
  Metrics* metrics() const { return options_.metrics.get(); }
  clock::Clock& GetClock() const { return *options_.clock; }

 private:
  using Clock = clock::Clock;
  static double Seconds(Clock::Duration d) { return std::chrono::duration<double>(d).count(); }

  void Push(const T& item) {
    queue_.push_back(item);
    if (Metrics* m = options_.metrics.get()) m->Depth(static_cast<long>(queue_.size()));
  }

  const QueueOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cond_;
  std::deque<T> queue_;
  std::unordered_set<T, Hash> dirty_;       // needs processing (queued or to be re-queued)
  std::unordered_set<T, Hash> processing_;  // handed to a worker, Done not called yet
  std::unordered_map<T, Clock::TimePoint, Hash> add_times_;
  std::unordered_map<T, Clock::TimePoint, Hash> processing_times_;
  bool shutting_down_ = false;
};

}  // namespace jw::kube::workqueue
