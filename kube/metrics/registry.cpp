/*
 * Stores metric families by name and renders them, together with samples computed by collectors,
 * as Prometheus text. The New...Vec methods go through Register, which finds or creates the entry,
 * and then fill in the family if it is new. Expose first runs the collectors, then walks the
 * families, gathering one text block per name and joining the blocks in name order. The registry's
 * mutex guards the family map and the collector list; metric values are atomics and can change
 * while Expose reads them.
 */
#include "kube/metrics/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <variant>

#include "utils/log/log.h"

namespace jw::kube::metrics {

// The parameter is already moved from when the counters are sized, so the size comes from the
// member bounds_, which must stay declared before counts_. The array form of make_unique starts
// the counters at zero.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1)) {
  // Observe does a binary search, which needs ascending bounds.
  std::sort(bounds_.begin(), bounds_.end());
}

// With bounds {1, 5}, the value 1 lands in bucket 0, 3 in bucket 1 and 9 in bucket 2, the one past
// the last bound. The index therefore always fits the extra counter.
void Histogram::Observe(double value) {
  // Bucket i counts values in (bound[i-1], bound[i]]; the last one the rest.
  auto index = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  // Count and sum are two separate updates, so a concurrent scrape may see one without the other.
  counts_[index].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

// Buckets are stored singly and added up here, which keeps Observe to one bucket increment: stored
// counts 2, 3, 1 become 2, 5, 6. The running total never falls from one bucket to the next, even
// while values are being observed.
std::vector<std::uint64_t> Histogram::CumulativeCounts() const {
  std::vector<std::uint64_t> out(bounds_.size() + 1);
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    out[i] = running;
  }
  return out;
}

// Start 0.5, factor 2 and count 3 give 0.5, 1, 2. A count of zero or less gives no bounds.
std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i, start *= factor) out.push_back(start);
  return out;
}

// Computes each bound from its index instead of adding the width repeatedly, so rounding errors
// don't build up. Start 10, width 5 and count 3 give 10, 15, 20.
std::vector<double> LinearBuckets(double start, double width, int count) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) out.push_back(start + width * i);
  return out;
}

// The order of the variant's alternatives matters: the New...Vec methods test and fetch by index,
// 0 for counters, 1 for gauges and 2 for histograms.
struct Registry::Entry {
  std::string help;
  Kind kind;
  std::vector<std::string> label_names;
  std::variant<std::unique_ptr<CounterVec>, std::unique_ptr<GaugeVec>,
               std::unique_ptr<HistogramVec>>
      family;
};

Registry::Registry() = default;
// Defined here, where Entry is complete, because destroying the map of unique_ptr<Entry> needs the
// full type.
Registry::~Registry() = default;

// The caller must hold mu_. A new entry comes back without a family, which the caller has to
// create before releasing the lock, since Expose dereferences it.
Registry::Entry& Registry::Register(std::string name, std::string help, Kind kind,
                                    const std::vector<std::string>& label_names) {
  auto& slot = families_[name];
  if (slot) {
    // The help text is not compared; the one registered first stays.
    if (slot->kind != kind || slot->label_names != label_names) {
      log::Fatal("metric registered twice with different kinds or labels", "name", name);
    }
    return *slot;
  }
  slot = std::make_unique<Entry>(Entry{std::move(help), kind, label_names, {}});
  return *slot;
}

CounterVec& Registry::NewCounterVec(std::string name, std::string help,
                                    std::vector<std::string> label_names) {
  std::lock_guard lock(mu_);
  Entry& e = Register(std::move(name), std::move(help), Kind::Counter, label_names);
  // A new entry's variant starts as alternative 0 with a null pointer, so for counters the index
  // alone can't tell new from filled.
  if (e.family.index() != 0 || !std::get<0>(e.family)) {
    e.family = std::make_unique<CounterVec>(std::move(label_names),
                                            [] { return std::make_unique<Counter>(); });
  }
  return *std::get<0>(e.family);
}

GaugeVec& Registry::NewGaugeVec(std::string name, std::string help,
                                std::vector<std::string> label_names) {
  std::lock_guard lock(mu_);
  Entry& e = Register(std::move(name), std::move(help), Kind::Gauge, label_names);
  // Index 1 proves the gauge family exists: new entries start at index 0, and Register does not
  // let another kind through.
  if (e.family.index() != 1) {
    e.family = std::make_unique<GaugeVec>(std::move(label_names),
                                          [] { return std::make_unique<Gauge>(); });
  }
  return *std::get<1>(e.family);
}

HistogramVec& Registry::NewHistogramVec(std::string name, std::string help,
                                        std::vector<std::string> label_names,
                                        std::vector<double> buckets) {
  std::lock_guard lock(mu_);
  Entry& e = Register(std::move(name), std::move(help), Kind::Histogram, label_names);
  if (e.family.index() != 2) {
    // The buckets are captured by copy because the factory runs later, once for each new label
    // combination. Registering the name again keeps the first family and ignores the new buckets.
    e.family = std::make_unique<HistogramVec>(
        std::move(label_names), [buckets] { return std::make_unique<Histogram>(buckets); });
  }
  return *std::get<2>(e.family);
}

void Registry::AddCollector(std::function<void(std::vector<Sample>&)> collector) {
  std::lock_guard lock(mu_);
  collectors_.push_back(std::move(collector));
}

namespace {

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::Counter:
      return "counter";
    case Kind::Gauge:
      return "gauge";
    case Kind::Histogram:
      return "histogram";
  }
  return "untyped";
}

// A raw newline would end the HELP line early, and the backslash is doubled so that the escapes
// stay unambiguous.
std::string EscapeHelp(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Label values stand in quotes, so the quote is escaped too; other characters follow the help text
// rules, one at a time.
std::string EscapeLabelValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"') {
      out += "\\\"";
    } else {
      out += EscapeHelp(std::string_view(&c, 1));
    }
  }
  return out;
}

// The special values are spelled out because fmt would write "nan" and "inf", not the spellings
// used here.
std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

// `{a="x",b="y"}` plus an optional extra label (the histogram's "le").
std::string Labels(const std::vector<std::string>& names, const std::vector<std::string>& values,
                   std::string_view extra_name = {}, std::string_view extra_value = {}) {
  // A metric without labels is written as the bare name, with no empty braces.
  if (names.empty() && extra_name.empty()) return "";
  std::string out = "{";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    // Indexing by the names relies on one value per name, which WithLabelValues ensures by
    // resizing the values.
    out += fmt::format("{}=\"{}\"", names[i], EscapeLabelValue(values[i]));
  }
  if (!extra_name.empty()) {
    if (!names.empty()) out += ',';
    // The extra value is not escaped; Expose passes only a formatted number or "+Inf" here.
    out += fmt::format("{}=\"{}\"", extra_name, extra_value);
  }
  return out + "}";
}

void Header(std::string& out, std::string_view name, std::string_view help, Kind kind) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, EscapeHelp(help), name, KindName(kind));
}

}  // namespace

std::string Registry::Expose() const {
  std::vector<Sample> samples;
  std::map<std::string, std::string> blocks;  // by name, so the output is sorted
  std::lock_guard lock(mu_);
  // Collectors run with mu_ held, so one that registers a metric or calls Expose on this registry
  // would deadlock.
  for (const auto& collect : collectors_) collect(samples);
  for (const Sample& s : samples) {
    std::string& out = blocks[s.name];
    // Each sample writes its own header, so collectors should give a name only once per scrape.
    Header(out, s.name, s.help, s.kind);
    out += fmt::format("{} {}\n", s.name, FormatValue(s.value));
  }
  // No structured binding: the lambdas below use the name, and clang 14 (the
  // naming check) cannot capture one.
  for (const auto& family_entry : families_) {
    const std::string& name = family_entry.first;
    const auto& entry = family_entry.second;
    std::string& out = blocks[name];
    // Written even when the family has no children yet, so a registered metric is visible before
    // its first use.
    Header(out, name, entry->help, entry->kind);
    const auto& labels = entry->label_names;
    std::visit(
        [&](const auto& family) {
          using F = std::decay_t<decltype(*family)>;
          // ForEach holds the family's own lock, taken after the registry's; new label
          // combinations wait until the family has been written.
          family->ForEach([&](const std::vector<std::string>& values, const auto& m) {
            if constexpr (std::is_same_v<F, HistogramVec>) {
              // Taken once per child, so the "+Inf" bucket and the count line agree even if values
              // are observed meanwhile.
              auto counts = m.CumulativeCounts();
              for (std::size_t i = 0; i < m.Bounds().size(); ++i) {
                out += fmt::format("{}_bucket{} {}\n", name,
                                   Labels(labels, values, "le", FormatValue(m.Bounds()[i])),
                                   counts[i]);
              }
              out += fmt::format("{}_bucket{} {}\n", name, Labels(labels, values, "le", "+Inf"),
                                 counts.back());
              out += fmt::format("{}_sum{} {}\n", name, Labels(labels, values), FormatValue(m.Sum()));
              out += fmt::format("{}_count{} {}\n", name, Labels(labels, values), counts.back());
            } else {
              out += fmt::format("{}{} {}\n", name, Labels(labels, values), FormatValue(m.Value()));
            }
          });
        },
        entry->family);
  }
  std::string text;
  for (const auto& [name, block] : blocks) text += block;
  return text;
}

}  // namespace jw::kube::metrics
