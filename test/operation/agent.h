// An agent in the test process: a controller manager with the operation
// reconciler, running on a thread of its own until the object is destroyed.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controllers/agent.h"
#include "kube/leaderelection/elector.h"
#include "kube/rest/config.h"
#include "procedure/config.h"
#include "procedure/supervisor.h"
#include "utils/error/error.h"
#include "utils/log/log.h"

namespace jw::optest {

struct AgentOptions {
  std::string instance = "db-1";
  std::string name = "agent-a";
  std::vector<std::string> command;
  std::string log_dir;
  std::string default_module = controllers::OperationAgentOptions{}.default_module;
  // "127.0.0.1:0" picks a free port, so several agents may run at once.
  std::string metrics_address = "127.0.0.1:0";
  bool disable_process_watch = false;
  int workers = 1;
  // Repeats of an event are added to its count at most this often.
  std::chrono::nanoseconds event_series_patch_interval = std::chrono::seconds(30);
  size_t max_running = 0;
  // The process's supervisor, shared by agents that run one after another
  // or side by side; null: the agent makes one of its own.
  procedure::Supervisor* supervisor = nullptr;
  // The agent acts only while it holds this lease; none: no lease.
  std::optional<kube::leaderelection::Options> lease;
};

class Agent {
 public:
  // Starts the manager and returns once its cache has synced.
  static Result<std::unique_ptr<Agent>> Start(const kube::rest::Config& cluster,
                                              AgentOptions options, log::Logger logger);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Stops the manager and waits for it.
  void Stop();

  // The port of the agent's metrics listener.
  int MetricsPort() const;

  class Impl;

 private:
  explicit Agent(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace jw::optest
