// The agent's controller manager with the Operation reconciler registered on
// it, built the same way for the jobwarden binary and for the tests that run
// an agent in their own process, so those tests exercise production's
// set-up: the cache holds only the instance's operations (server-side label
// selector) and start-up gives up when the cache never syncs.
//
//   auto supervisor = procedure::Supervisor::Create();   // one per process
//   auto agent = controllers::NewOperationAgent(cluster, scheme, **supervisor, log, options);
//   if (!agent) return Fail(agent.error());
//   agent->manager->Start(stop);
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "controllers/operation_controller.h"
#include "controllers/run_metrics.h"
#include "kube/leaderelection/elector.h"
#include "kube/manager/manager.h"
#include "kube/rest/config.h"
#include "kube/scheme/scheme.h"
#include "procedure/config.h"
#include "procedure/supervisor.h"
#include "utils/error/error.h"
#include "utils/log/log.h"

namespace jw::controllers {

struct OperationAgentOptions {
  // Whose operations (the operator label) and who claims them (agent label).
  std::string instance;
  std::string agent_name;
  // Checked before anything is built.
  procedure::Config procedure;
  // Put, with "::", before a procedure name that names no module.
  std::string default_module = "default";
  int workers = 1;
  // The most procedure runs alive at once; 0 is no bound.
  size_t max_running = 0;
  // The manager's own defaults unless set.
  std::string metrics_bind_address = kube::manager::Options{}.metrics_bind_address;
  std::chrono::nanoseconds cache_sync_timeout = kube::manager::Options{}.cache_sync_timeout;
  // Tests only: runs are followed by the poll alone, without the
  // process-finished events.
  bool disable_process_watch = false;
  // One live agent per identity: when set, the agent claims, starts and
  // writes only while it holds this lease (see kube/leaderelection). When
  // another holder takes it, the agent kills the process groups of its live
  // runs (their operations are the new holder's to report) and the manager
  // ends with an error wrapping kube::leaderelection::ErrLeaseLost.
  std::optional<kube::leaderelection::Options> lease = {};
  // Repeats of an event are added to its count at most this often.
  std::chrono::nanoseconds event_series_patch_interval = std::chrono::seconds(30);
};

// The reportingController of the agent's events.
inline constexpr std::string_view kReportingController = "jobwarden";

// The name of the lease of an agent identity (instance and agent name), a
// valid object name however long or odd the two are.
std::string AgentLeaseName(std::string_view instance, std::string_view agent_name);

// The reconciler is declared first so that it outlives the manager, whose
// controller calls it until the manager is gone; the run metrics it counts
// into come before it.
struct OperationAgent {
  std::unique_ptr<RunMetrics> metrics;
  std::unique_ptr<OperationReconciler> reconciler;
  std::unique_ptr<kube::manager::Manager> manager;
};

// The manager's options: metrics address, sync deadline and the selector of
// the instance's operations (none when the instance is no label value; the
// reconciler's set-up reports that).
kube::manager::Options OperationManagerOptions(const OperationAgentOptions& options);

// Checks the procedure configuration ("invalid procedure config: ..."),
// builds the manager ("unable to start manager: ...") and registers the
// reconciler ("unable to create Operation controller: ..."). The scheme must
// outlive the agent, and so must `supervisor`, which starts and watches the
// runs: the process's one supervisor, made by whoever runs the agent, so
// that a run outlives the agent that started it in the same process (tests
// run agents one after another). The manager logs through `logger`, the
// reconciler through `logger` with controller=operation.
Result<OperationAgent> NewOperationAgent(kube::rest::Config cluster, const kube::Scheme& scheme,
                                         procedure::Supervisor& supervisor,
                                         const log::Logger& logger, OperationAgentOptions options);

}  // namespace jw::controllers
