#include "test/operation/agent.h"

#include <chrono>
#include <optional>
#include <thread>

#include "controllers/agent.h"
#include "kube/testing/emulator.h"
#include "test/support/operations.h"

namespace jw::optest {

class Agent::Impl {
 public:
  // The manager's thread ends before the agent it runs is destroyed, also
  // when start-up gave up half-way.
  ~Impl() { stop.request_stop(); }

  std::unique_ptr<procedure::Supervisor> own_supervisor;  // outlives the agent
  controllers::OperationAgent agent;
  std::stop_source stop;
  std::jthread thread;
  std::optional<Error> failure;
};

Result<std::unique_ptr<Agent>> Agent::Start(const kube::rest::Config& cluster, AgentOptions options,
                                            log::Logger logger) {
  // The production set-up; only the sync deadline is shorter, so a test
  // whose server never answers fails in seconds.
  auto impl = std::make_unique<Impl>();
  if (options.supervisor == nullptr) {
    auto made = procedure::Supervisor::Create();
    if (!made) return Fail(made.error());
    impl->own_supervisor = std::move(*made);
    options.supervisor = impl->own_supervisor.get();
  }
  auto agent = controllers::NewOperationAgent(
      cluster, test::ServiceScheme(), *options.supervisor, logger,
      {.instance = options.instance,
       .agent_name = options.name,
       .procedure = {.Command = options.command, .LogDir = options.log_dir, .WorkDir = {}},
       .default_module = options.default_module,
       .workers = options.workers,
       .max_running = options.max_running,
       .metrics_bind_address = options.metrics_address,
       .cache_sync_timeout = std::chrono::seconds(30),
       .disable_process_watch = options.disable_process_watch,
       .lease = options.lease,
       .event_series_patch_interval = options.event_series_patch_interval});
  if (!agent) return Fail(agent.error());
  impl->agent = std::move(*agent);

  Impl* raw = impl.get();
  impl->thread = std::jthread([raw] {
    if (auto ran = raw->agent.manager->Start(raw->stop.get_token()); !ran) {
      raw->failure = ran.error();
    }
  });
  // Running once the cache has synced: an operation created afterwards is
  // seen through the watch, one created before through the first list.
  if (!raw->agent.manager->GetCache().WaitForCacheSync(raw->stop.get_token())) {
    return Fail(Error("cache did not sync"));
  }
  return std::unique_ptr<Agent>(new Agent(std::move(impl)));
}

Agent::Agent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Agent::~Agent() {
  Stop();
}

int Agent::MetricsPort() const {
  return impl_->agent.manager->MetricsPort();
}

void Agent::Stop() {
  if (!impl_) return;
  impl_->stop.request_stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace jw::optest
