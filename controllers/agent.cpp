/*
 * Assembles an agent: it checks the procedure configuration, wraps the lease's loss handler,
 * builds the manager and hands the reconciler its client, limits and recorders before registering
 * it. The options are consumed on the way, so whatever the manager needs from them is read before
 * their strings are moved into the reconciler.
 */
#include "controllers/agent.h"

#include <utility>

#include "apis/service/v1/groupversion_info.h"

namespace jw::controllers {

namespace v1 = apis::service::v1;

std::string AgentLeaseName(std::string_view instance, std::string_view agent_name) {
  return kube::leaderelection::LeaseName("jobwarden", instance, agent_name);
}

kube::manager::Options OperationManagerOptions(const OperationAgentOptions& options) {
  kube::manager::Options manager{.metrics_bind_address = options.metrics_bind_address,
                                 .cache_sync_timeout = options.cache_sync_timeout,
                                 .lease = options.lease};
  manager.events.reporting_controller = std::string(kReportingController);
  manager.events.reporting_instance = options.agent_name;
  manager.events.series_patch_interval = options.event_series_patch_interval;
  // An instance that is no valid label value yields no selector here and no error;
  // SetupWithManager builds the same selector again and fails on it, so such an agent does not
  // start.
  if (auto selector = InstanceSelector(options.instance)) {
    manager.label_selectors[v1::GroupVersion().WithKind("Operation")] = selector->String();
  }
  return manager;
}

Result<OperationAgent> NewOperationAgent(kube::rest::Config cluster, const kube::Scheme& scheme,
                                         procedure::Supervisor& supervisor,
                                         const log::Logger& logger, OperationAgentOptions options) {
  if (auto valid = options.procedure.Validate(); !valid) {
    return Fail(Errorf("invalid procedure config: {}", valid.error()));
  }
  // This must happen before OperationManagerOptions copies the lease, or the manager would get the
  // unwrapped handler. The live runs are killed first, then the caller's own handler is called if
  // there was one.
  if (options.lease) {
    options.lease->on_lost = [&supervisor, logger, previous = std::move(options.lease->on_lost)](
                                 std::string_view holder) {
      supervisor.KillAll(logger.With("holder", holder));
      if (previous) previous(holder);
    };
  }
  OperationAgent agent;
  auto manager = kube::manager::Manager::New(std::move(cluster), scheme, logger,
                                             OperationManagerOptions(options));
  if (!manager) return Fail(Errorf("unable to start manager: {}", manager.error()));
  agent.manager = std::move(*manager);
  agent.metrics =
      std::make_unique<RunMetrics>(agent.manager->GetMetrics(), &supervisor, CurrentBuild());

  agent.reconciler = std::make_unique<OperationReconciler>();
  OperationReconciler& r = *agent.reconciler;
  r.Client = &agent.manager->GetClient();
  r.Log = logger.With("controller", "operation");
  r.Instance = std::move(options.instance);
  r.AgentName = std::move(options.agent_name);
  r.Config = std::make_shared<const procedure::Config>(std::move(options.procedure));
  r.ProcessSupervisor = &supervisor;
  r.DefaultModule = std::move(options.default_module);
  r.MaxConcurrentReconciles = options.workers;
  r.MaxRunning = options.max_running;
  r.SetDisableProcessWatch(options.disable_process_watch);
  // Without a lease there is no elector, MayAct stays empty and StepRunProcedure starts runs
  // without asking.
  if (kube::leaderelection::Elector* elector = agent.manager->GetElector()) {
    r.MayAct = [elector] { return elector->MayAct(); };
  }
  r.EventRecorder = &agent.manager->GetEventRecorder();
  r.Metrics = agent.metrics.get();
  if (auto registered = r.SetupWithManager(*agent.manager); !registered) {
    return Fail(Errorf("unable to create Operation controller: {}", registered.error()));
  }
  return agent;
}

}  // namespace jw::controllers
