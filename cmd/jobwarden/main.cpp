// jobwarden: the agent that carries out Operation resources for one service
// instance. See README.md for flags, configuration and signals.
#include <signal.h>

#include <memory>

#include "cli/cli.h"
#include "cli/host/host.h"
#include "cmd/jobwarden/root_command.h"
#include "utils/log/log.h"

int main(int argc, char** argv) {
  using namespace jw;
  // A reader that goes away (the log pipe, a client of an endpoint) must
  // fail a write with EPIPE, never end the agent. Procedures start with
  // every signal at its default again.
  ::signal(SIGPIPE, SIG_IGN);
  // The registry is complete before anything reads the command line.
  if (auto registered = cmd::InitScheme(); !registered) {
    log::Fatal("unable to register types", log::Framework(), "error", registered.error());
  }
  // Asked by /healthz; filled while the manager runs.
  auto health = std::make_shared<cli::host::HealthChecks>();
  auto framework =
      cli::host::New({.type = std::string(cli::kTypeService), .primary = true}, health);
  cmd::InitRootCommand(framework.root, health);
  cli::Run(argc, argv);
  return 0;
}
