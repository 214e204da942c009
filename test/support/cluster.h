// An emulator set up as the agent meets a cluster: the namespaces the tests use exist,
// the shipped RBAC (deploy/rbac.yaml, read from the source tree) is applied, and the
// agent's service account (ovix-system/jobwarden) has a token. Every agent a test starts
// gets only that token, so a verb missing from the shipped role fails the test; set-up
// and checks keep the administrator's credentials.
//
//   auto cluster = test::StartAgentCluster();
//   auto ops = test::Operations(kube::testing::ClientFor(*cluster->server));  // admin
//   Agent::Start(cluster->AgentConfig(), ...);                                // agent
#pragma once

#include <memory>
#include <string>

#include "kube/rest/config.h"
#include "tools/apiserver/server.h"
#include "utils/error/error.h"

namespace jw::test {

// Where the agent's service account and its lease live.
inline constexpr char kAgentNamespace[] = "ovix-system";
inline constexpr char kAgentServiceAccount[] = "jobwarden";

struct AgentCluster {
  std::unique_ptr<apiserver::Server> server;
  std::string agent_token;

  // The agent's credentials for this server (also after a restart with
  // RestartOptions, which keeps the key that signed the token).
  kube::rest::Config AgentConfig() const;
  // A kubeconfig (mode 0600) with the agent's credentials.
  Result<void> WriteAgentKubeconfig(const std::string& path) const;
};

// Starts an emulator with `options` and prepares it for the agent.
Result<AgentCluster> StartAgentCluster(apiserver::Options options = {});

// Prepares a running emulator for the agent: creates the namespace, applies the shipped
// RBAC and answers a token of the agent's service account.
Result<std::string> PrepareAgentAccess(const apiserver::Server& server);

// A kubeconfig file for `server` with `token`, mode 0600.
Result<void> WriteKubeconfig(const apiserver::Server& server, const std::string& token,
                             const std::string& path);

}  // namespace jw::test
