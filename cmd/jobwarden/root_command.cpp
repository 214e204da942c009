#include "cmd/jobwarden/root_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "apis/service/v1/groupversion_info.h"
#include "cli/cli.h"
#include "cli/host/host.h"
#include "cmd/jobwarden/lease.h"
#include "controllers/agent.h"
#include "kube/rest/kubeconfig.h"
#include "procedure/supervisor.h"
#include "utils/fs/fs.h"
#include "utils/log/log.h"

namespace jw::cmd {

namespace v1 = apis::service::v1;

namespace {

constexpr std::string_view kLongHelp =
    "jobwarden is a Kubernetes controller that watches Operation resources and executes "
    "configured procedures on service operators.\n"
    "\n"
    "  • Watches Operation resources using the jobwarden controller runtime (kube/)\n"
    "  • Executes any configured binary or script with parameters via stdin";

std::string StoreString(std::string_view key) {
  return cli::GlobalStore().GetString(key);
}

std::optional<Error>& KubeconfigExportError() {
  static std::optional<Error> error;
  return error;
}

// Procedure commands and exec plugins inherit KUBECONFIG from the flag. It is
// set once the configuration is read and before any thread starts (setenv is
// not safe beside getenv in other threads); a failure is reported by the run
// function.
void ExportKubeconfig(cli::Command&) {
  std::string kubeconfig = StoreString(cli::host::kKubeconfigFlag);
  if (::setenv("KUBECONFIG", kubeconfig.c_str(), 1) != 0) {
    KubeconfigExportError() = ErrnoError(errno);
  }
}

}  // namespace

kube::Scheme& AgentScheme() {
  static kube::Scheme* scheme = new kube::Scheme();  // shared with the runtime's threads until exit
  return *scheme;
}

Result<void> InitScheme() {
  if (auto ok = kube::AddMetaTypes(AgentScheme()); !ok) return ok;
  return v1::AddToScheme(AgentScheme());
}

Result<Labels> ReadPodinfoLabels(std::string_view folder) {
  auto content = ReadFile(std::string(folder) + "/labels");
  if (!content) return Fail(Errorf("failed to read labels file: {}", content.error()));
  return ParseLabels(*content);
}

Result<Identity> ResolveIdentity(std::string_view agent_name_flag, std::string_view instance_flag,
                                 const Labels& labels) {
  const v1::KeySet& keys = v1::Keys();
  // An empty name would be written into the agent label of every claim, and
  // an empty instance would select the operations of no instance.
  auto pick = [&](std::string_view flag, std::string_view what,
                  const std::string& key) -> Result<std::string> {
    if (!flag.empty()) return std::string(flag);
    auto it = labels.find(key);
    if (it == labels.end()) {
      return Fail(Errorf("{} not defined and label {} not found in podinfo labels", what, key));
    }
    if (it->second.empty()) {
      return Fail(Errorf("{} not defined and label {} is empty in podinfo labels", what, key));
    }
    return it->second;
  };
  auto agent_name = pick(agent_name_flag, "agentname", keys.DNSNameLabelKey);
  if (!agent_name) return Fail(agent_name.error());
  auto instance = pick(instance_flag, "instance", keys.InstanceLabelKey);
  if (!instance) return Fail(instance.error());
  return Identity{std::move(*agent_name), std::move(*instance)};
}

void InitRootCommand(cli::Command& root, std::shared_ptr<cli::host::HealthChecks> health) {
  root.SetUse("jobwarden");
  root.SetShort("Kubernetes controller for executing procedures from Operation resources");
  root.SetLong(std::string(kLongHelp));
  cli::FlagSet& flags = root.PersistentFlags();
  flags.String(std::string(kPodinfoFlag), "i", "/var/lib/ovix/podinfo",
               "Path to the podinfo folder");
  flags.String(std::string(kProcedureLogDirFlag), "o", "output",
               "Path to the folder where the output streams should be placed. If empty, current "
               "working dir is used");
  flags.String(std::string(kProcedureDefaultModuleFlag), "e",
               controllers::OperationAgentOptions{}.default_module,
               "Prepend this module to procedure if missing");
  flags.String(std::string(kProcedureWorkDirFlag), "w", "",
               "If set, procedure commands are executed in this directory");
  flags.StringList(std::string(kProcedureCommandFlag), "m", {},
                   "Command array with placeholder {{PROCEDURE}} and stdin for params");
  flags.String(std::string(kInstanceFlag), "", "",
               "Instance whose operations this jobwarden serves (discovered using podinfo labels if "
               "not set)");
  flags.String(std::string(kAgentNameFlag), "", "",
               "Name of this jobwarden (discovered using podinfo labels if not set)");
  flags.Int(std::string(kWorkersFlag), "", 1,
            "Number of operations reconciled at the same time (1 to 256)");
  flags.Int(std::string(kProcedureMaxRunningFlag), "", 0,
            "Most procedure runs alive at once; further operations wait in creation order "
            "(0: no limit)");
  AddLeaseFlags(flags);
  root.SetRun([health = std::move(health)](cli::Command& cmd, cli::Args args) {
    return RootCommandRun(cmd, args, health.get());
  });
  root.AddInitializer(ExportKubeconfig);
}

}  // namespace jw::cmd

namespace jw::cmd {

Result<void> RootCommandRun(cli::Command&, cli::Args, cli::host::HealthChecks* health) {
  const cli::Store& store = cli::GlobalStore();
  if (KubeconfigExportError()) {
    return Fail(Errorf("unable to set kubeconfig env: {}", *KubeconfigExportError()));
  }

  const int64_t workers = store.GetInt(kWorkersFlag);
  if (workers < 1 || workers > kMaxWorkers) {
    return Fail(Errorf("invalid workers {}: must be between 1 and {}", workers, kMaxWorkers));
  }

  const int64_t max_running = store.GetInt(kProcedureMaxRunningFlag);
  if (max_running < 0) {
    return Fail(
        Errorf("invalid procedure-maxrunning {}: must be 0 (no limit) or more", max_running));
  }

  auto labels = ReadPodinfoLabels(StoreString(kPodinfoFlag));
  if (!labels) return Fail(Errorf("failed to read podinfo labels: {}", labels.error()));
  auto identity = ResolveIdentity(StoreString(kAgentNameFlag), StoreString(kInstanceFlag), *labels);
  if (!identity) return Fail(identity.error());
  log::Framework().Info("operating for", "agentname", identity->agent_name, "instance",
                        identity->instance);
  auto lease = LeaseOptions(store, identity->instance, identity->agent_name);
  if (!lease) return Fail(lease.error());

  // The lookup is handed the flag's path (an empty one clears what the
  // environment had, so that only the flag decides) rather than reading it
  // back from the environment.
  kube::rest::LoadEnvironment lookup = kube::rest::LoadEnvironment::FromProcess();
  lookup.kubeconfig = StoreString(cli::host::kKubeconfigFlag);
  auto config = kube::rest::LoadDefault(lookup);
  if (!config) return Fail(Errorf("unable to get config: {}", config.error()));

  std::string log_dir = StoreString(kProcedureLogDirFlag);
  // The system's error as it is: an empty directory name fails here too.
  if (auto made = MkdirAll(log_dir, 0755); !made) return made;

  // The runtime's records go through the agent's own log handler. The
  // manager's cache lists and watches only this instance's operations, so
  // that the agent's memory and watch traffic grow with its own operations
  // and not with the cluster's.
  // The one process supervisor: it starts and watches every run, and lives
  // until the process ends.
  auto supervisor = procedure::Supervisor::Create();
  if (!supervisor) return Fail(supervisor.error());
  // The first SIGINT or SIGTERM requests the token (a second one ends the
  // process at once with status 1).
  std::stop_token stop = cli::ShutdownToken();
  // The agent (manager, controller, queue, informers, lease) ends inside
  // this block: its threads are joined, and the lease released, before the
  // run function returns and the post-run hooks run.
  {
    auto agent = controllers::NewOperationAgent(
        std::move(*config), AgentScheme(), **supervisor, log::Framework(),
        {.instance = identity->instance,
         .agent_name = identity->agent_name,
         .procedure = {.Command = store.GetStringList(kProcedureCommandFlag),
                       .LogDir = log_dir,
                       .WorkDir = StoreString(kProcedureWorkDirFlag)},
         .default_module = StoreString(kProcedureDefaultModuleFlag),
         .workers = static_cast<int>(workers),
         .max_running = static_cast<size_t>(max_running),
         .lease = std::move(*lease)});
    if (!agent) return Fail(agent.error());

    log::Framework().Info("starting manager", "agentname", identity->agent_name, "instance",
                          identity->instance);
    // Removed before the manager goes.
    cli::host::HealthChecks::Registration checked;
    if (health != nullptr) {
      kube::manager::Manager& manager = *agent->manager;
      checked = health->Add("manager", [&manager] { return manager.CheckHealth(); });
    }
    if (auto ran = agent->manager->Start(stop); !ran) {
      if (Is(ran.error(), kube::leaderelection::ErrLeaseLost)) {
        // A run started while the loss was being found out, before the
        // workers stopped: it is the new holder's operation too.
        (*supervisor)->KillAll(log::Framework());
      }
      return Fail(Errorf("problem running manager: {}", ran.error()));
    }
  }
  return {};
}

}  // namespace jw::cmd
