/*
 * Registers the agent's metrics and feeds them in two ways. Outcomes are pushed through Finished,
 * which first maps the procedure name to a bounded label, while the number of running processes is
 * read from the supervisor whenever the registry collects. The build gauge is set once, at
 * construction.
 */
#include "controllers/run_metrics.h"

#include "version/version.h"

namespace jw::controllers {
namespace {

// Runs last from a second to hours: 0.5 s doubling to about 4.5 hours.
std::vector<double> DurationBuckets() {
  // The sixteenth and last bound is 0.5 * 2^15 = 16384 s.
  return kube::metrics::ExponentialBuckets(0.5, 2, 16);
}

}  // namespace

BuildInfo CurrentBuild() {
  return {.version = std::string(version::Version),
          .revision = std::string(version::Revision()),
          .compiler =
              std::string(version::ToolchainName) + " " + std::string(version::ToolchainVersion)};
}

RunMetrics::RunMetrics(kube::metrics::Registry& registry, const procedure::Supervisor* supervisor,
                       const BuildInfo& build)
    : runs_(registry.NewCounterVec("jobwarden_runs_total",
                                   "Runs whose outcome was written, by procedure and phase",
                                   {"procedure", "phase"})),
      durations_(registry.NewHistogramVec("jobwarden_run_duration_seconds",
                                          "Time from the start of a run to its end, by procedure",
                                          {"procedure"}, DurationBuckets())) {
  // The value stays 1; the information is in the labels.
  registry
      .NewGaugeVec("jobwarden_build_info", "The agent's build: version, source revision, compiler",
                   {"version", "revision", "compiler"})
      .WithLabelValues({build.version, build.revision, build.compiler})
      .Set(1);
  // Without a supervisor the in-flight gauge is left out; the other metrics are already registered
  // by now.
  if (supervisor == nullptr) return;
  // The collector keeps the raw pointer, so the supervisor must live as long as the registry may
  // collect.
  registry.AddCollector([supervisor](std::vector<kube::metrics::Sample>& out) {
    out.push_back({.name = "jobwarden_runs_in_flight",
                   .help = "Procedure processes running now that the agent watches",
                   .kind = kube::metrics::Kind::Gauge,
                   .value = static_cast<double>(supervisor->WatchedCount())});
  });
}

// Caps the distinct label values, since each new one creates another time series. Names are
// admitted first come, first served: once kMaxProcedureLabels are known, a new name becomes
// kOtherProcedure, while known ones keep their own label. The lock spans lookup, size check and
// insert, so concurrent workers cannot push the set past the cap.
std::string RunMetrics::ProcedureLabel(std::string_view procedure) {
  std::lock_guard lock(mu_);
  if (procedures_.contains(procedure)) return std::string(procedure);
  if (procedures_.size() >= kMaxProcedureLabels) return std::string(kOtherProcedure);
  procedures_.emplace(procedure);
  return std::string(procedure);
}

void RunMetrics::Finished(std::string_view procedure, std::string_view phase,
                          std::optional<std::chrono::nanoseconds> duration) {
  std::string label = ProcedureLabel(procedure);
  runs_.WithLabelValues({label, std::string(phase)}).Inc();
  // A run with an unknown or negative duration is still counted above but not observed, so the
  // histogram's count can be lower than the counter. 1500 ms is observed as 1.5.
  if (duration && duration->count() >= 0) {
    durations_.WithLabelValues({label}).Observe(std::chrono::duration<double>(*duration).count());
  }
}

}  // namespace jw::controllers
