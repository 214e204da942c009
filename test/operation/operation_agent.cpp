// A minimal agent for tests that need the agent in a process of its own (a
// restart is a new process): a manager with the operation reconciler, built
// from a kubeconfig and a few flags, running until SIGTERM or SIGINT.
//
//   operation_agent --kubeconfig F --instance I --agentname N --logdir D
//                   [--metrics-address A] [--defaultmodule M] [--workers W] [--log-level
//                   debug|info] -- COMMAND ARGS...
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kube/rest/kubeconfig.h"
#include "test/operation/agent.h"
#include "utils/log/handler.h"
#include "utils/log/setup.h"

namespace {

int Usage() {
  std::fputs(
      "usage: operation_agent --kubeconfig F --instance I --agentname N --logdir D "
      "[--metrics-address A] [--defaultmodule M] [--workers W] [--log-level LEVEL] -- COMMAND "
      "ARGS...\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string kubeconfig;
  jw::optest::AgentOptions options;
  jw::log::Level level = jw::log::LevelDebug;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") {
      for (++i; i < argc; ++i) options.command.emplace_back(argv[i]);
      break;
    }
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (arg == "--kubeconfig") {
      kubeconfig = value;
    } else if (arg == "--instance") {
      options.instance = value;
    } else if (arg == "--agentname") {
      options.name = value;
    } else if (arg == "--logdir") {
      options.log_dir = value;
    } else if (arg == "--metrics-address") {
      options.metrics_address = value;
    } else if (arg == "--defaultmodule") {
      options.default_module = value;
    } else if (arg == "--workers") {
      options.workers = std::atoi(value.c_str());
    } else if (arg == "--log-level") {
      // "debug" (the default: tests read the records), "info", as the
      // agent runs by default (benchmarks), "warning" (what logging costs,
      // by difference), or any other level the agent takes.
      auto parsed = jw::log::ParseLogLevel(value);
      if (!parsed) return Usage();
      level = *parsed;
    } else {
      return Usage();
    }
  }
  if (kubeconfig.empty() || options.command.empty()) return Usage();

  // The signals are taken by sigwait below, on this thread only.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::vector<std::string> paths = {kubeconfig};
  auto cluster = jw::kube::rest::LoadKubeconfigFiles(paths);
  if (!cluster) {
    std::fprintf(stderr, "operation_agent: %s\n", cluster.error().Message().c_str());
    return 1;
  }
  jw::log::Logger logger(jw::log::NewKeyValueHandler(2, level));
  auto agent = jw::optest::Agent::Start(*cluster, options, logger);
  if (!agent) {
    std::fprintf(stderr, "operation_agent: %s\n", agent.error().Message().c_str());
    return 1;
  }
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  (*agent)->Stop();
  return 0;
}
