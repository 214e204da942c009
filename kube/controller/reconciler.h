// What a controller calls: a reconciler of requests.
#pragma once

#include <chrono>
#include <functional>

#include "kube/types/namespaced_name.h"
#include "utils/error/error.h"

namespace jw::kube::controller {

// Names the object to reconcile. A request carries no state of the object:
// the reconciler reads the object as it is now.
using Request = NamespacedName;

struct ReconcileResult {
  // Come back after this long (when positive); the back-off is reset.
  std::chrono::nanoseconds RequeueAfter{0};
  // Come back after the request's back-off.
  bool Requeue = false;

  bool IsZero() const { return RequeueAfter.count() == 0 && !Requeue; }
};

class Reconciler {
 public:
  virtual ~Reconciler() = default;
  // An error makes the controller log "Reconciler error" and try again after
  // the request's back-off.
  virtual Result<ReconcileResult> Reconcile(const Request& request) = 0;
};

// A reconciler made from a function.
class ReconcilerFunc : public Reconciler {
 public:
  explicit ReconcilerFunc(std::function<Result<ReconcileResult>(const Request&)> fn)
      : fn_(std::move(fn)) {}
  Result<ReconcileResult> Reconcile(const Request& request) override { return fn_(request); }

 private:
  std::function<Result<ReconcileResult>(const Request&)> fn_;
};

}  // namespace jw::kube::controller
