// A work queue whose items can be added after a delay.
//
// One timer thread (owned by the queue, stopped by ShutDown, joined by the
// destructor) holds the waiting items in a priority queue ordered by their
// due time and adds each one to the queue when it is due. An item waiting
// twice keeps the earlier due time. Due times are read from the queue's
// clock (QueueOptions::clock).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <queue>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kube/workqueue/queue.h"

namespace jw::kube::workqueue {

template <typename T, typename Hash = std::hash<T>>
class DelayingQueue : public Queue<T, Hash> {
 public:
  using Clock = clock::Clock;

  explicit DelayingQueue(QueueOptions options = {})
      : Queue<T, Hash>(std::move(options)),
        timer_([this](std::stop_token stop) { RunTimer(stop); }) {}

  ~DelayingQueue() override {
    timer_.request_stop();
    timer_.join();
  }

  // Adds `item` once `delay` has passed (at once when it is not positive).
  // Every delayed add counts as a retry in the metrics.
  void AddAfter(const T& item, Clock::Duration delay) {
    if (this->ShuttingDown()) return;
    if (Metrics* m = this->metrics()) m->Retry();
    if (delay <= Clock::Duration::zero()) {
      this->Add(item);
      return;
    }
    Clock::TimePoint due = this->GetClock().Now() + delay;
    std::lock_guard lock(mu_);
    auto [it, inserted] = due_.try_emplace(item, due);
    if (!inserted) {
      if (it->second <= due) return;  // already waiting for an earlier time
      it->second = due;               // the old heap entry becomes stale
    }
    bool earliest = waiting_.empty() || due < waiting_.top().due;
    waiting_.push(Entry{due, next_seq_++, item});
    if (earliest) cond_.notify_one();
  }

  // Stops the timer too; items still waiting are dropped.
  void ShutDown() override {
    Queue<T, Hash>::ShutDown();
    timer_.request_stop();
  }

 private:
  struct Entry {
    Clock::TimePoint due;
    std::uint64_t seq;  // keeps equal due times in insertion order
    T item;
    bool operator>(const Entry& o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };

  void RunTimer(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (waiting_.empty()) {
        cond_.wait(lock, stop, [this] { return !waiting_.empty(); });
        continue;
      }
      Clock::TimePoint due = waiting_.top().due;
      if (this->GetClock().Now() < due) {
        // Wakes early when a new, earlier item arrives; the loop re-reads the top.
        this->GetClock().WaitUntil(cond_, lock, stop, due,
                                   [this, due] { return waiting_.top().due < due; });
        continue;
      }
      Entry entry = waiting_.top();
      waiting_.pop();
      auto it = due_.find(entry.item);
      if (it == due_.end() || it->second != entry.due) continue;  // stale entry
      due_.erase(it);
      lock.unlock();
      this->Add(entry.item);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cond_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> waiting_;
  std::unordered_map<T, Clock::TimePoint, Hash> due_;
  std::uint64_t next_seq_ = 0;
  std::jthread timer_;  // last member: started after the state above exists
};

}  // namespace jw::kube::workqueue
