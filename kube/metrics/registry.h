// A small Prometheus registry: counters, gauges and histograms with labels,
// written out in the text exposition format 0.0.4.
//
//   Registry registry;
//   auto& total = registry.NewCounterVec("controller_runtime_reconcile_total",
//                                        "Total number of reconciliations per controller",
//                                        {"controller", "result"});
//   total.WithLabelValues({"operation", "success"}).Inc();
//   std::string text = registry.Expose();
//
// Families and their children live as long as the registry; the references
// handed out stay valid. Updates are lock-free atomics; only the creation of a
// new label combination takes a lock.
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace jw::kube::metrics {

class Counter {
 public:
  void Inc(double delta = 1) { value_.fetch_add(delta, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Gauge {
 public:
  void Set(double value) { value_.store(value, std::memory_order_relaxed); }
  void Add(double delta) { value_.fetch_add(delta, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Histogram {
 public:
  // `bounds`: the upper bounds of the buckets, ascending; +Inf is implied.
  explicit Histogram(std::vector<double> bounds);
  void Observe(double value);

  const std::vector<double>& Bounds() const { return bounds_; }
  // Cumulative counts per bound, then the total count (the +Inf bucket).
  std::vector<std::uint64_t> CumulativeCounts() const;
  double Sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // one per bound, plus +Inf
  std::atomic<double> sum_{0};
};

// Common bucket layouts.
std::vector<double> ExponentialBuckets(double start, double factor, int count);
std::vector<double> LinearBuckets(double start, double width, int count);

enum class Kind { Counter, Gauge, Histogram };

// A metric family: one name, fixed label names, one child per label values.
template <typename M>
class Family {
 public:
  Family(std::vector<std::string> label_names, std::function<std::unique_ptr<M>()> make)
      : label_names_(std::move(label_names)), make_(std::move(make)) {}

  // The child for these label values (one per label name, in order).
  M& WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::vector<std::string>(values.begin(), values.end()));
  }
  M& WithLabelValues(std::vector<std::string> values) {
    values.resize(label_names_.size());
    std::lock_guard lock(mu_);
    auto& child = children_[std::move(values)];
    if (!child) child = make_();
    return *child;
  }

  const std::vector<std::string>& LabelNames() const { return label_names_; }

  // Calls `fn(label values, child)` for every child, in label order.
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    std::lock_guard lock(mu_);
    for (const auto& [values, child] : children_) fn(values, *child);
  }

 private:
  const std::vector<std::string> label_names_;
  const std::function<std::unique_ptr<M>()> make_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<M>> children_;
};

using CounterVec = Family<Counter>;
using GaugeVec = Family<Gauge>;
using HistogramVec = Family<Histogram>;

// One sample written by a collector at scrape time.
struct Sample {
  std::string name;
  std::string help;
  Kind kind;
  double value;
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registering a name again with the same kind and labels returns the
  // family registered first, so several controllers share one family. A
  // name registered with another kind or other labels is a programming fault
  // and ends the process.
  CounterVec& NewCounterVec(std::string name, std::string help,
                            std::vector<std::string> label_names);
  GaugeVec& NewGaugeVec(std::string name, std::string help, std::vector<std::string> label_names);
  HistogramVec& NewHistogramVec(std::string name, std::string help,
                                std::vector<std::string> label_names, std::vector<double> buckets);

  // A collector runs at every scrape and appends samples computed then.
  void AddCollector(std::function<void(std::vector<Sample>&)> collector);

  // All metrics in the text exposition format 0.0.4, sorted by name.
  std::string Expose() const;

 private:
  struct Entry;
  Entry& Register(std::string name, std::string help, Kind kind,
                  const std::vector<std::string>& label_names);

  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Entry>> families_;
  std::vector<std::function<void(std::vector<Sample>&)>> collectors_;
};

// The content type of Expose's text.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Adds the process_* metrics, read from /proc at scrape time:
// process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds,
// process_start_time_seconds.
void RegisterProcessCollector(Registry& registry);

}  // namespace jw::kube::metrics
