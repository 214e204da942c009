// Exponential back-off with jitter for retried list and watch requests.
#pragma once

#include <chrono>
#include <random>

namespace jw::kube::cache {

class Backoff {
 public:
  using Duration = std::chrono::milliseconds;

  // Waits start at `initial`, double after every failure up to `max`; each
  // wait is stretched by a random part of up to `jitter` times itself, so
  // that many clients do not come back in step.
  Backoff(Duration initial, Duration max, double jitter = 0.5)
      : initial_(initial), max_(max), jitter_(jitter), next_(initial), rng_(std::random_device{}()) {}

  // The next wait (and doubles the one after).
  Duration Next() {
    std::uniform_real_distribution<double> spread(0.0, jitter_);
    auto wait = std::chrono::duration_cast<Duration>(next_ * (1.0 + spread(rng_)));
    next_ = std::min(next_ * 2, max_);
    return std::min(wait, max_);
  }
  void Reset() { next_ = initial_; }

 private:
  Duration initial_, max_;
  double jitter_;
  Duration next_;
  std::mt19937 rng_;
};

}  // namespace jw::kube::cache
