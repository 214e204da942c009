#include "controllers/agent.h"

#include <utility>

#include "apis/service/v1/groupversion_info.h"
#include "kube/labels/selector.h"

namespace jw::controllers {

namespace v1 = apis::service::v1;

kube::manager::Options OperationManagerOptions(const OperationAgentOptions& options) {
  kube::manager::Options manager{.MetricsBindAddress = options.MetricsBindAddress,
                                 .CacheSyncTimeout = options.CacheSyncTimeout};
  if (auto selector = kube::labels::SelectorFromMatchLabels(
          {{v1::Keys().OperatorLabelKey, options.Instance}})) {
    manager.LabelSelectors[v1::GroupVersion().WithKind("Operation")] = selector->String();
  }
  return manager;
}

Result<OperationAgent> NewOperationAgent(kube::rest::Config cluster, const kube::Scheme& scheme,
                                         const log::Logger& logger, OperationAgentOptions options) {
  if (auto valid = options.Procedure.Validate(); !valid) {
    return Fail(Errorf("invalid procedure config: {}", valid.error()));
  }
  OperationAgent agent;
  auto manager = kube::manager::Manager::New(std::move(cluster), scheme, logger,
                                             OperationManagerOptions(options));
  if (!manager) return Fail(Errorf("unable to start manager: {}", manager.error()));
  agent.manager = std::move(*manager);

  agent.reconciler = std::make_unique<OperationReconciler>();
  OperationReconciler& r = *agent.reconciler;
  r.Client = &agent.manager->GetClient();
  r.Log = logger.With("controller", "operation");
  r.Instance = std::move(options.Instance);
  r.AgentName = std::move(options.AgentName);
  r.Config = std::make_shared<const procedure::Config>(std::move(options.Procedure));
  r.DefaultModule = std::move(options.DefaultModule);
  r.MaxConcurrentReconciles = options.Workers;
  r.SetDisableProcessWatch(options.DisableProcessWatch);
  if (auto registered = r.SetupWithManager(*agent.manager); !registered) {
    return Fail(Errorf("unable to create Operation controller: {}", registered.error()));
  }
  return agent;
}

}  // namespace jw::controllers
