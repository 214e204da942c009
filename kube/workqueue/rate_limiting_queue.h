// A delaying work queue with back-off for failed items.
#pragma once

#include <memory>

#include "kube/workqueue/delaying_queue.h"
#include "kube/workqueue/rate_limiter.h"

namespace jw::kube::workqueue {

template <typename T, typename Hash = std::hash<T>>
class RateLimitingQueue : public DelayingQueue<T, Hash> {
 public:
  explicit RateLimitingQueue(QueueOptions options = {},
                             std::unique_ptr<RateLimiter<T>> limiter =
                                 DefaultControllerRateLimiter<T, Hash>())
      : DelayingQueue<T, Hash>(std::move(options)), limiter_(std::move(limiter)) {}

  // Adds `item` after the wait its rate limiter asks for.
  void AddRateLimited(const T& item) {
    this->AddAfter(item, limiter_->When(item));
  }
  // Ends the back-off of `item` (it succeeded). It does not remove the item
  // from the queue.
  void Forget(const T& item) { limiter_->Forget(item); }
  int NumRequeues(const T& item) { return limiter_->NumRequeues(item); }

 private:
  std::unique_ptr<RateLimiter<T>> limiter_;
};

}  // namespace jw::kube::workqueue
