// Test support: an API server emulator (TLS with a token) in the test
// process, a pod labels file and the jobwarden binary started against them
// with the credentials the shipped RBAC gives it.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "test/e2e/process.h"
#include "tools/apiserver/server.h"
#include "tools/apiserver/test_client.h"

namespace jw::e2e {

inline constexpr char kAgentBinary[] = JW_BINARY_DIR "/cmd/jobwarden/jobwarden";
inline constexpr char kProcedureScript[] = JW_SOURCE_DIR "/deploy/examples/procedure.sh";
inline constexpr char kInstance[] = "instance-e2e";
inline constexpr char kAgentName[] = "agent-e2e";
inline constexpr int kMetricsPort = 8080;
inline constexpr int kHealthPort = 8081;

class AgentEnv {
 public:
  // The emulator starts with `options`, set up as a cluster with the shipped
  // RBAC: Kubeconfig() holds the agent's service-account token, and
  // AdminKubeconfig() the administrator's for setting up and checking.
  explicit AgentEnv(std::string binary = kAgentBinary, apiserver::Options options = {});
  ~AgentEnv();

  // Empty when the emulator runs.
  const std::string& error() const { return error_; }
  const TempDir& dir() const { return dir_; }
  apiserver::Server& server() { return *server_; }
  std::string Kubeconfig() const { return dir_ / "kubeconfig"; }
  std::string AdminKubeconfig() const { return dir_ / "admin-kubeconfig"; }
  std::string Podinfo() const { return dir_ / "podinfo"; }
  std::string LogDir() const { return dir_ / "output"; }

  // Flags of a working agent, then `extra` (later flags win; a
  // --procedure-command in `extra` replaces the agent's default one).
  std::vector<std::string> Args(const std::vector<std::string>& extra = {}) const;
  // A clean environment: PATH, and HOME in the temporary folder.
  std::map<std::string, std::string> Env() const;
  std::unique_ptr<Process> Start(const std::vector<std::string>& args,
                                 std::map<std::string, std::string> env = {}) const;
  std::unique_ptr<Process> Start() const { return Start(Args()); }

  // Operations in "default" labelled for kInstance.
  apiserver::testing::Response CreateOperation(const std::string& name,
                                               const std::string& procedure,
                                               const nlohmann::json& arguments = {{"n", 1}});
  std::optional<nlohmann::json> GetOperation(const std::string& name);
  // Any object by its API path, with the emulator's own credentials.
  std::optional<nlohmann::json> GetPath(const std::string& path);
  // Waits until the operation's status has a terminal phase; answers it.
  std::optional<nlohmann::json> WaitTerminal(const std::string& name,
                                             std::chrono::milliseconds limit);

 private:
  std::string binary_;
  TempDir dir_{"jw-e2e"};
  std::string error_;
  std::unique_ptr<apiserver::Server> server_;
  std::unique_ptr<apiserver::testing::Client> client_;
};

// The agent runs its start-up (readiness answers and "starting manager").
bool WaitStarted(Process& agent);

}  // namespace jw::e2e
