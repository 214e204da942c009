#include "test/operation/agent.h"

#include <optional>
#include <thread>

#include "controllers/operation_controller.h"
#include "kube/manager/manager.h"
#include "kube/testing/emulator.h"
#include "test/support/operations.h"

namespace jw::optest {

class Agent::Impl {
 public:
  std::unique_ptr<kube::manager::Manager> manager;
  controllers::OperationReconciler reconciler;
  std::stop_source stop;
  std::jthread thread;
  std::optional<Error> failure;
};

Result<std::unique_ptr<Agent>> Agent::Start(const kube::rest::Config& cluster, AgentOptions options,
                                            log::Logger logger) {
  auto impl = std::make_unique<Impl>();
  auto mgr = kube::manager::Manager::New(cluster, test::ServiceScheme(), logger,
                                         {.MetricsBindAddress = options.metrics_address});
  if (!mgr) return Fail(Errorf("unable to start manager: {}", mgr.error()));
  impl->manager = std::move(*mgr);

  auto config = std::make_shared<procedure::Config>();
  config->Command = options.command;
  config->LogDir = options.log_dir;
  if (auto valid = config->Validate(); !valid) return Fail(valid.error());

  controllers::OperationReconciler& r = impl->reconciler;
  r.Client = &impl->manager->GetClient();
  r.Log = logger.With("controller", "operation");
  r.Instance = options.instance;
  r.AgentName = options.name;
  r.Config = std::move(config);
  r.DefaultModule = options.default_module;
  r.MaxConcurrentReconciles = options.workers;
  r.SetDisableProcessWatch(options.disable_process_watch);
  if (auto ok = r.SetupWithManager(*impl->manager); !ok) return Fail(ok.error());

  Impl* raw = impl.get();
  impl->thread = std::jthread([raw] {
    if (auto ran = raw->manager->Start(raw->stop.get_token()); !ran) raw->failure = ran.error();
  });
  // Running once the cache has synced: an operation created afterwards is
  // seen through the watch, one created before through the first list.
  if (!raw->manager->GetCache().WaitForCacheSync(raw->stop.get_token())) {
    return Fail(Error("cache did not sync"));
  }
  return std::unique_ptr<Agent>(new Agent(std::move(impl)));
}

Agent::Agent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Agent::~Agent() {
  Stop();
}

void Agent::Stop() {
  if (!impl_) return;
  impl_->stop.request_stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace jw::optest
