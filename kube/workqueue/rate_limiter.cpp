#include "kube/workqueue/rate_limiter.h"

namespace jw::kube::workqueue {

TokenBucket::TokenBucket(double qps, int burst, std::function<Clock::time_point()> now)
    : qps_(qps), burst_(burst), now_(std::move(now)), tokens_(burst), last_(now_()) {}

Duration TokenBucket::Reserve() {
  std::lock_guard lock(mu_);
  Clock::time_point now = now_();
  if (now > last_) {
    tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * qps_);
    last_ = now;
  }
  // The token is taken even when it is not there yet: the debt makes later
  // callers wait longer, so the overall rate holds.
  tokens_ -= 1;
  if (tokens_ >= 0) return Duration::zero();
  return std::chrono::round<Duration>(std::chrono::duration<double>(-tokens_ / qps_));
}

}  // namespace jw::kube::workqueue
