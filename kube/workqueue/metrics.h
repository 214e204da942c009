// Observation hooks of a work queue.
//
// The queue calls these as items move through it; the controller plugs in an
// implementation that feeds the Prometheus registry. A queue without hooks
// skips the bookkeeping (time stamps per item) altogether.
#pragma once

namespace jw::kube::workqueue {

class Metrics {
 public:
  virtual ~Metrics() = default;
  // An item entered the queue (it was not queued already).
  virtual void Added() = 0;
  // The number of queued items changed to `depth`.
  virtual void Depth(long depth) = 0;
  // An item left the queue for a worker after waiting `seconds` in it.
  virtual void QueueDuration(double seconds) = 0;
  // A worker finished an item after `seconds`.
  virtual void WorkDuration(double seconds) = 0;
  // An item was put back with back-off.
  virtual void Retry() = 0;
};

}  // namespace jw::kube::workqueue
