/*
 * Builds one end-to-end environment in a temporary folder: the constructor writes the pod labels,
 * starts the emulator, writes the agent's kubeconfig and opens a client. Args, Env and Start then
 * launch the agent binary against it, while operations are created and read through the client,
 * directly on the server. A failed set-up leaves its reason in error(), which has to be checked
 * before server() or a client call is used.
 */
#include "test/e2e/agent.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "test/support/cluster.h"

namespace jw::e2e {

AgentEnv::AgentEnv(std::string binary, apiserver::Options options) : binary_(std::move(binary)) {
  std::filesystem::create_directories(dir_ / "podinfo");
  dir_.Write("podinfo/labels", std::string("app.kubernetes.io/name=\"jobwarden\"\n") +
                                   "service.ovix.io/instance=\"" + kInstance + "\"\n" +
                                   "dns.service.ovix.io/name=\"" + kAgentName + "\"\n");
  // Replaces a path set by the caller, so that AdminKubeconfig() names the file in this folder.
  options.kubeconfig_path = AdminKubeconfig();
  auto cluster = test::StartAgentCluster(options);
  if (!cluster) {
    error_ = "emulator did not start: " + cluster.error().Message();
    return;
  }
  if (auto written = cluster->WriteAgentKubeconfig(Kubeconfig()); !written) {
    error_ = "agent kubeconfig: " + written.error().Message();
    return;
  }
  // Reached only when both steps above succeeded; after an early return server_ and client_ stay
  // null.
  server_ = std::move(cluster->server);
  client_ = std::make_unique<apiserver::testing::Client>(
      apiserver::testing::Connection{server_->URL(), server_->Token(), server_->CAPem()});
}

AgentEnv::~AgentEnv() {
  // The client goes first, while its server still runs. After a failed set-up both are null.
  client_.reset();
  if (server_) server_->Stop();
}

std::vector<std::string> AgentEnv::Args(const std::vector<std::string>& extra) const {
  std::vector<std::string> args = {"--kubeconfig", Kubeconfig(), "--podinfo", Podinfo(),
                                   "--procedure-logdir", LogDir(), "--procedure-command",
                                   std::string(kProcedureScript) + ",{{PROCEDURE}}", "--log-level",
                                   "info", "--log-format", "json",
                                   // Where the shipped Role grants the agent its lease.
                                   "--lease-namespace", test::kAgentNamespace};
  // The values of --procedure-command add up: one in `extra` replaces ours.
  if (std::find(extra.begin(), extra.end(), "--procedure-command") != extra.end()) {
    auto ours = std::find(args.begin(), args.end(), "--procedure-command");
    // Removes two elements, the flag and its value. Only a flag passed as an element of its own is
    // recognised, not "--procedure-command=...".
    args.erase(ours, ours + 2);
  }
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::map<std::string, std::string> AgentEnv::Env() const {
  const char* path = std::getenv("PATH");
  return {{"PATH", path != nullptr ? path : "/usr/bin:/bin"}, {"HOME", dir_.path()}};
}

std::unique_ptr<Process> AgentEnv::Start(const std::vector<std::string>& args,
                                         std::map<std::string, std::string> env) const {
  auto full_env = Env();
  // The caller's entries override PATH and HOME.
  for (auto& [k, v] : env) full_env[k] = v;
  return std::make_unique<Process>(binary_, args, full_env, dir_.path());
}

apiserver::testing::Response AgentEnv::CreateOperation(const std::string& name,
                                                       const std::string& procedure,
                                                       const nlohmann::json& arguments) {
  nlohmann::json op = {{"apiVersion", "service.ovix.io/v1"},
                       {"kind", "Operation"},
                       {"metadata",
                        {{"name", name},
                         {"namespace", "default"},
                         {"labels", {{"service.ovix.io/operator", kInstance}}}}},
                       {"spec", {{"procedure", procedure}, {"arguments", arguments}}}};
  return client_->Post("/apis/service.ovix.io/v1/namespaces/default/operations", op);
}

std::optional<nlohmann::json> AgentEnv::GetOperation(const std::string& name) {
  return GetPath("/apis/service.ovix.io/v1/namespaces/default/operations/" + name);
}

std::optional<nlohmann::json> AgentEnv::GetPath(const std::string& path) {
  auto res = client_->Get(path);
  // Any other code, a 404 as much as a refusal, becomes nullopt.
  if (res.code != 200) return std::nullopt;
  return res.Json();
}

std::optional<nlohmann::json> AgentEnv::WaitTerminal(const std::string& name,
                                                     std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (auto op = GetOperation(name)) {
      // An operation without a status yet reads as phase "" and is polled again, as is one that
      // cannot be read.
      std::string phase = op->value(nlohmann::json::json_pointer("/status/phase"), "");
      if (phase == "done" || phase == "error" || phase == "cancelled") return op;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

bool WaitStarted(Process& agent) {
  // Relies on the info level and JSON format that Args sets. The second text has no closing quote,
  // so the message may continue. Each wait has its own 20 seconds, 40 at most together.
  return agent.WaitForErr("\"msg\":\"starting manager\"", std::chrono::seconds(20)) &&
         agent.WaitForErr("\"msg\":\"caches synced", std::chrono::seconds(20));
}

}  // namespace jw::e2e
