// How to reach and authenticate to one API server.
//
// A Config comes from LoadDefault() (kubeconfig files or the pod's service
// account, see kubeconfig.h) or is filled in by hand. It is a plain value;
// the client built from it (RESTClient) reads the files it names.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jw::kube::rest {

struct TLSClientConfig {
  bool insecure = false;         // skip verification of the server's certificate
  std::string server_name = {};  // name to verify the certificate against (SNI), if not the host's
  std::string ca_file = {};      // PEM bundle of trusted authorities
  std::string ca_data = {};      // the same, in memory (wins over ca_file)
  std::string cert_file = {};    // client certificate, PEM
  std::string cert_data = {};
  std::string key_file = {};  // client key, PEM
  std::string key_data = {};
};

struct ExecEnvVar {
  std::string name = {};
  std::string value = {};
};

// A credential plugin: a command printing an ExecCredential object
// (client.authentication.k8s.io v1 or v1beta1) on standard output.
struct ExecConfig {
  std::string command = {};
  std::vector<std::string> args = {};
  std::vector<ExecEnvVar> env = {};
  std::string api_version = "client.authentication.k8s.io/v1";
  std::string install_hint = {};  // shown when the command cannot be started
  // A plugin that neither ends nor answers within this time is killed.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

// Back-off for retried requests.
struct RetryPolicy {
  int max_retries = 4;  // per request, for transient failures of reads and 429 answers
  std::chrono::milliseconds initial_backoff{std::chrono::milliseconds(200)};
  std::chrono::milliseconds max_backoff{std::chrono::seconds(5)};
  // Longest Retry-After honoured; a longer one is cut to this.
  std::chrono::milliseconds max_retry_after{std::chrono::seconds(30)};
};

// Called once per attempt with the request's method and the HTTP code, or 0
// when no answer came (transport failure).
using RequestObserver = std::function<void(std::string_view method, int code)>;

struct Config {
  std::string host = {};      // "https://10.0.0.1:6443", may carry a path prefix
  std::string api_path = {};  // extra path prefix in front of /api and /apis
  std::string bearer_token = {};
  // Re-read every minute, so that rotated tokens keep working. Wins over
  // bearer_token once it could be read.
  std::string bearer_token_file = {};
  std::string username = {};  // basic authentication
  std::string password = {};
  TLSClientConfig tls = {};
  std::optional<ExecConfig> exec = {};
  std::string proxy_url = {};
  std::string user_agent = {};  // empty: DefaultUserAgent()
  // Whole-request limit for everything but watches; zero means none.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  RetryPolicy retry = {};
  RequestObserver observer = {};

  // A one-line description for logs and messages, with every secret
  // (tokens, passwords, keys, in-memory certificates) replaced by a marker.
  std::string DebugText() const;
};

// "jobwarden/1.0.6 (linux/amd64)".
std::string DefaultUserAgent();

}  // namespace jw::kube::rest
