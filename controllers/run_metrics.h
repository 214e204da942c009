// The agent's figures about runs, beside the controller framework's:
//
//   jobwarden_runs_total{procedure,phase}            outcomes written: done, error,
//                                                    notready, cancelled
//   jobwarden_run_duration_seconds{procedure}        start of the run to its end
//   jobwarden_runs_in_flight                         processes watched now
//   jobwarden_build_info{version,revision,compiler}  always 1
//
// Procedure names come from users: the first kMaxProcedureLabels distinct
// ones are label values, every later one counts as "other", so that a
// client cannot grow the registry without bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kube/metrics/registry.h"
#include "procedure/supervisor.h"

namespace jw::controllers {

inline constexpr size_t kMaxProcedureLabels = 100;
inline constexpr std::string_view kOtherProcedure = "other";

struct BuildInfo {
  std::string version;
  std::string revision;
  std::string compiler;
};

// What this binary was built from and with (version, source revision, compiler).
BuildInfo CurrentBuild();

class RunMetrics {
 public:
  // Registers the families on `registry`; `supervisor` (may be null) tells
  // the runs in flight at every scrape. Both must outlive this object's use
  // by the registry.
  RunMetrics(kube::metrics::Registry& registry, const procedure::Supervisor* supervisor,
             const BuildInfo& build);
  RunMetrics(const RunMetrics&) = delete;
  RunMetrics& operator=(const RunMetrics&) = delete;

  // A run of `procedure` ended in `phase`, after `duration` when known.
  void Finished(std::string_view procedure, std::string_view phase,
                std::optional<std::chrono::nanoseconds> duration);

  // The label value of `procedure`: itself while the bound allows.
  std::string ProcedureLabel(std::string_view procedure);

 private:
  kube::metrics::CounterVec& runs_;
  kube::metrics::HistogramVec& durations_;
  std::mutex mu_;
  std::set<std::string, std::less<>> procedures_;
};

}  // namespace jw::controllers
