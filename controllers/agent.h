// The agent's controller manager with the Operation reconciler registered on
// it, built the same way for the jobwarden binary and for the tests that run
// an agent in their own process, so those tests exercise production's
// set-up: the cache holds only the instance's operations (server-side label
// selector) and start-up gives up when the cache never syncs.
//
//   auto agent = controllers::NewOperationAgent(cluster, scheme, log, options);
//   if (!agent) return Fail(agent.error());
//   agent->manager->Start(stop);
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "controllers/operation_controller.h"
#include "kube/manager/manager.h"
#include "kube/rest/config.h"
#include "kube/scheme/scheme.h"
#include "procedure/config.h"
#include "utils/error/error.h"
#include "utils/log/log.h"

namespace jw::controllers {

struct OperationAgentOptions {
  // Whose operations (the operator label) and who claims them (agent label).
  std::string Instance;
  std::string AgentName;
  // Checked before anything is built.
  procedure::Config Procedure;
  std::string DefaultModule = "default";
  int Workers = 1;
  std::string MetricsBindAddress = ":8080";
  std::chrono::nanoseconds CacheSyncTimeout = std::chrono::minutes(2);
  // Tests only: runs are followed by the poll alone, without the
  // process-finished events.
  bool DisableProcessWatch = false;
};

// The reconciler is declared first so that it outlives the manager, whose
// controller calls it until the manager is gone.
struct OperationAgent {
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
// outlive the agent. The manager logs through `logger`, the reconciler through
// `logger` with controller=operation.
Result<OperationAgent> NewOperationAgent(kube::rest::Config cluster, const kube::Scheme& scheme,
                                         const log::Logger& logger, OperationAgentOptions options);

}  // namespace jw::controllers
