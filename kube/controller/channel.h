// A bounded channel between threads: Send blocks while the channel is full,
// Receive while it is empty.
//
//   auto events = std::make_shared<Channel<GenericEvent>>(10000);
//   events->Send(event);               // producer (waits while 10000 are pending)
//   while (auto ev = events->Receive(stop)) ...   // consumer, until stopped or closed
//
// A consumer that never blocks (a controller's work queue) may take the
// values in the sender's thread instead: while DeliverTo's sink is set, Send
// hands each value to it at once, so no thread waits on the channel and
// none is woken for it.
#pragma once

#include <functional>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace jw::kube::controller {

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room, then queues `value`. False (and nothing queued) when the
  // channel is closed or `stop` is requested first.
  bool Send(T value, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (sink_ && !closed_) {
      sink_(std::move(value));
      return true;
    }
    if (!not_full_.wait(lock, stop, [this] { return closed_ || items_.size() < capacity_; })) {
      return false;
    }
    if (closed_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // The oldest value; nothing once `stop` is requested, or once the channel
  // is closed and empty.
  std::optional<T> Receive(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!not_empty_.wait(lock, stop, [this] { return closed_ || !items_.empty(); })) {
      return std::nullopt;
    }
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return value;
  }

  // From now on Send hands each value to `sink` (which must not block, and
  // is called under the channel's lock, one value at a time); what is queued
  // already goes to it first. An empty sink ends this: once DeliverTo
  // returns, the old sink is never called again, and values queue again.
  void DeliverTo(std::function<void(T)> sink) {
    std::lock_guard lock(mu_);
    sink_ = std::move(sink);
    if (!sink_) return;
    while (!items_.empty()) {
      sink_(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_all();
  }

  // Wakes every waiter; later sends fail, receives drain what is left.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  std::size_t Len() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any not_full_;
  std::condition_variable_any not_empty_;
  std::deque<T> items_;
  std::function<void(T)> sink_;
  bool closed_ = false;
};

}  // namespace jw::kube::controller
