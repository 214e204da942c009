// The agent's root command: its texts and flags, the identity of the agent
// (from flags or the pod's labels file) and the start-up that connects to the
// cluster, registers the Operation reconciler and runs the controller manager
// until a signal stops it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "cli/host/health.h"
#include "cmd/jobwarden/labels.h"
#include "kube/scheme/scheme.h"
#include "utils/error/error.h"

namespace jw::cmd {

// Flag names of the agent (besides the controller host's and the framework's).
inline constexpr std::string_view kPodinfoFlag = "podinfo";
inline constexpr std::string_view kProcedureLogDirFlag = "procedure-logdir";
inline constexpr std::string_view kProcedureDefaultModuleFlag = "procedure-defaultmodule";
inline constexpr std::string_view kProcedureWorkDirFlag = "procedure-workdir";
inline constexpr std::string_view kProcedureCommandFlag = "procedure-command";
inline constexpr std::string_view kInstanceFlag = "instance";
inline constexpr std::string_view kAgentNameFlag = "agentname";
inline constexpr std::string_view kWorkersFlag = "workers";
inline constexpr std::string_view kProcedureMaxRunningFlag = "procedure-maxrunning";

// Bounds of --workers: one worker per operation in flight is the most that
// can help, and each one is a thread.
inline constexpr int64_t kMaxWorkers = 256;

// The process-wide type registry: the platform's kinds, then the service
// group's. Filled once by InitScheme before the command line is read.
kube::Scheme& AgentScheme();
Result<void> InitScheme();

// Gives the root command its texts, the agent's flags and RootCommandRun, which
// adds the running manager's check to `health` (may be null) for "/healthz".
void InitRootCommand(cli::Command& root, std::shared_ptr<cli::host::HealthChecks> health = nullptr);

// The run function of the root command.
Result<void> RootCommandRun(cli::Command& cmd, cli::Args args, cli::host::HealthChecks* health);

// Reads "<folder>/labels"; "failed to read labels file: <cause>" on error.
Result<Labels> ReadPodinfoLabels(std::string_view folder);

struct Identity {
  std::string agent_name;
  std::string instance;
};

// The flag values when not empty, else the labels under the DNS name and the
// instance label keys; a label that is missing or empty with no flag value
// is an error naming the label key.
Result<Identity> ResolveIdentity(std::string_view agent_name_flag, std::string_view instance_flag,
                                 const Labels& labels);

}  // namespace jw::cmd
