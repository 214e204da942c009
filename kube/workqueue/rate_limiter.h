// Back-off policies for items that failed.
//
// When(item) answers how long the item should wait before it is processed
// again (and counts the failure); Forget(item) ends its back-off.
#pragma once

#include <algorithm>
#include <cmath>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace jw::kube::workqueue {

using Duration = std::chrono::nanoseconds;

template <typename T>
class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  virtual Duration When(const T& item) = 0;
  virtual void Forget(const T& item) = 0;
  virtual int NumRequeues(const T& item) = 0;
};

// Per-item exponential back-off: base, 2*base, 4*base, ... capped at max.
template <typename T, typename Hash = std::hash<T>>
class ItemExponentialFailureRateLimiter : public RateLimiter<T> {
 public:
  ItemExponentialFailureRateLimiter(Duration base, Duration max) : base_(base), max_(max) {}

  Duration When(const T& item) override {
    int exponent;
    {
      std::lock_guard lock(mu_);
      exponent = failures_[item]++;
    }
    // Doubling in floating point cannot overflow; the cap is applied after.
    double delay = static_cast<double>(base_.count()) * std::exp2(std::min(exponent, 1023));
    if (delay >= static_cast<double>(max_.count())) return max_;
    return Duration(static_cast<Duration::rep>(delay));
  }
  void Forget(const T& item) override {
    std::lock_guard lock(mu_);
    failures_.erase(item);
  }
  int NumRequeues(const T& item) override {
    std::lock_guard lock(mu_);
    auto it = failures_.find(item);
    return it == failures_.end() ? 0 : it->second;
  }

 private:
  const Duration base_;
  const Duration max_;
  std::mutex mu_;
  std::unordered_map<T, int, Hash> failures_;
};

// An overall token bucket: `qps` tokens a second, at most `burst` saved up.
// Every When takes one token; without one the caller waits until its token
// has been earned. Items are not told apart.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  TokenBucket(double qps, int burst, std::function<Clock::time_point()> now = Clock::now);
  // Takes a token and answers how long the caller must wait for it.
  Duration Reserve();

 private:
  const double qps_;
  const double burst_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  double tokens_;
  Clock::time_point last_;
};

template <typename T>
class BucketRateLimiter : public RateLimiter<T> {
 public:
  BucketRateLimiter(double qps, int burst) : bucket_(qps, burst) {}
  Duration When(const T&) override { return bucket_.Reserve(); }
  void Forget(const T&) override {}
  int NumRequeues(const T&) override { return 0; }

 private:
  TokenBucket bucket_;
};

// The longest wait of several limiters.
template <typename T>
class MaxOfRateLimiter : public RateLimiter<T> {
 public:
  explicit MaxOfRateLimiter(std::vector<std::unique_ptr<RateLimiter<T>>> limiters)
      : limiters_(std::move(limiters)) {}
  Duration When(const T& item) override {
    Duration longest{0};
    for (auto& l : limiters_) longest = std::max(longest, l->When(item));
    return longest;
  }
  void Forget(const T& item) override {
    for (auto& l : limiters_) l->Forget(item);
  }
  int NumRequeues(const T& item) override {
    int most = 0;
    for (auto& l : limiters_) most = std::max(most, l->NumRequeues(item));
    return most;
  }

 private:
  std::vector<std::unique_ptr<RateLimiter<T>>> limiters_;
};

// The controllers' default: per-item back-off from 5 ms doubling to 1000 s,
// and no more than 10 retries a second overall (bursts of 100).
template <typename T, typename Hash = std::hash<T>>
std::unique_ptr<RateLimiter<T>> DefaultControllerRateLimiter() {
  std::vector<std::unique_ptr<RateLimiter<T>>> limiters;
  limiters.push_back(std::make_unique<ItemExponentialFailureRateLimiter<T, Hash>>(
      std::chrono::milliseconds(5), std::chrono::seconds(1000)));
  limiters.push_back(std::make_unique<BucketRateLimiter<T>>(10.0, 100));
  return std::make_unique<MaxOfRateLimiter<T>>(std::move(limiters));
}

}  // namespace jw::kube::workqueue
