// Credentials from an exec plugin (client.authentication.k8s.io v1, v1beta1).
//
// The plugin is run with the process environment plus its configured
// variables and KUBERNETES_EXEC_INFO (an ExecCredential with spec.interactive
// false), standard input from /dev/null. It prints an ExecCredential whose
// status holds a token or a client certificate and key, and optionally an
// expiration time; the provider keeps the answer until then.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kube/rest/config.h"
#include "utils/error/error.h"

namespace jw::kube::rest {

struct ExecCredential {
  std::string token = {};
  std::string client_certificate_data = {};  // PEM
  std::string client_key_data = {};          // PEM
  std::optional<std::chrono::system_clock::time_point> expiration = {};
};

// Parses what a plugin printed; `api_version` is the version that was asked for.
Result<ExecCredential> ParseExecCredential(std::string_view output, std::string_view api_version);

// Runs the plugin once and parses its answer.
Result<ExecCredential> RunExecPlugin(const ExecConfig& exec);

// Runs the plugin when there is no answer yet or the last one has expired.
// Safe for concurrent use: one caller runs the plugin, the others wait.
class ExecCredentialProvider {
 public:
  explicit ExecCredentialProvider(ExecConfig exec) : exec_(std::move(exec)) {}

  Result<ExecCredential> Get();
  // Forgets the answer (after the server refused it), so Get runs the plugin.
  void Invalidate();

 private:
  ExecConfig exec_;
  std::mutex mu_;
  std::optional<ExecCredential> cached_ = {};
};

}  // namespace jw::kube::rest
