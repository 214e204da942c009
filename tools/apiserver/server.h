// A local Kubernetes API server emulator for tests, the demo and benchmarks.
//
// It serves the kinds of kinds.h with the API's REST conventions (resource versions,
// optimistic concurrency, status subresource, validation, selectors, paging, watches with
// a replay window and bookmarks, merge patches, finalizers), over TLS with a bearer token
// or over plain HTTP, plus control endpoints under /emulator/ for fault injection and
// request counts.
//
//   auto server = Server::Start({.tls = false});
//   ... talk to (*server)->URL() ...
//   (*server)->faults().FailNext({.count = 2, .code = 500, .verbs = {"update/status"}});
//
// A restart keeps the data when the next server gets the same Store (RestartOptions()).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/apiserver/status.h"
#include "tools/apiserver/store.h"
#include "tools/apiserver/tls.h"
#include "utils/error/error.h"

namespace jw::apiserver {

struct Options {
  std::string address = "127.0.0.1";
  int port = 0;  // 0: any free port
  bool tls = true;
  // Bearer token clients must present. Empty: a random one with TLS; no authentication
  // over plain HTTP.
  std::string token{};
  // Signs the tokens of service accounts (TokenRequest). Empty: a random one. A restart
  // keeps it, so tokens stay valid.
  std::string token_key{};
  std::string kubeconfig_path{};                  // written at start when set; the administrator's
  std::string cert_dir{};                         // keeps tls.crt/tls.key across runs when set
  std::shared_ptr<const TlsIdentity> identity{};  // reuse this certificate (restarts)
  std::shared_ptr<Store> store{};                 // reuse this data (restarts); null: fresh
  size_t watch_window = 1000;                     // recent events kept for watches that resume
  size_t watch_queue = 4096;  // events a watcher may fall behind before it is closed
  // Connections are served one per thread (kept alive between requests, and a watch holds
  // its thread), so this bounds concurrent connections, not CPU use.
  int threads = 128;
  std::chrono::milliseconds bookmark_interval{1000};
  // Larger request bodies are refused with 413, as a real server refuses bodies beyond
  // its limit (3 MiB). Objects beyond what etcd takes (1.5 MiB) get its 500.
  size_t max_request_bytes = 3 << 20;
  bool log_requests = false;
  // Start with the service group's CustomResourceDefinitions (deploy/crds) applied, as a
  // cluster where jobwarden is installed. false: a bare cluster, which serves the group's
  // kinds only once their definitions are applied (and no longer once they are deleted).
  // A reused store keeps what it holds.
  bool with_definitions = true;
};

// One fault rule: answer the next `count` matching requests with `code`.
struct FaultSpec {
  int count = 1;
  int code = 500;               // any code; the Status carries the reason a server gives it
  int retry_after_seconds = 0;  // Retry-After header and Status detail
  // Verbs that match ("get", "list", "watch", "create", "update", "patch", "delete",
  // "deletecollection"); "update/status" matches only the status subresource. Empty: all.
  std::vector<std::string> verbs{};
  std::string path{};  // substring of the request path that must appear; empty: any
};

class Faults {
 public:
  void FailNext(FaultSpec spec);
  void SetLatency(std::chrono::milliseconds latency);
  void Clear();

  // The injected failure for this request, if a rule matches (and is used up by it).
  std::optional<ApiError> Take(std::string_view verb, std::string_view subresource,
                               std::string_view path);
  std::chrono::milliseconds Latency() const {
    return std::chrono::milliseconds(latency_ms_.load());
  }
  nlohmann::json ToJSON() const;

 private:
  mutable std::mutex mu_;
  std::vector<FaultSpec> rules_;
  std::atomic<bool> armed_{false};
  std::atomic<int64_t> latency_ms_{0};
};

struct RequestCounts {
  // By verb; requests to the status subresource count under "update/status" etc. instead.
  std::map<std::string, uint64_t> by_verb;
  uint64_t total = 0;     // every request, including discovery and refused ones
  uint64_t failed = 0;    // answers with a code of 400 or more
  uint64_t injected = 0;  // failures that came from fault rules
  nlohmann::json ToJSON() const;
};

// A kubeconfig (YAML) with one cluster, user and context named "emulator".
std::string KubeconfigText(std::string_view server_url, std::string_view ca_pem,
                           std::string_view token);

class Server {
 public:
  static Result<std::unique_ptr<Server>> Start(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes every connection and watch and stops serving; idempotent.
  void Stop();

  int Port() const;
  std::string URL() const;  // "https://127.0.0.1:PORT"
  const std::string& Token() const;
  std::string CAPem() const;  // empty over plain HTTP
  const std::string& KubeconfigPath() const;
  // Options that start this server again: same address, port, data, certificate, token
  // and token signing key.
  Options RestartOptions() const;

  Faults& faults();
  // Ends every open watch stream (the connections close).
  void DropWatches();
  // Forgets recent events: watches that resume from before now get 410 Expired.
  void ExpireWindow();
  int64_t ResourceVersion() const;
  RequestCounts counts() const;
  void ResetCounts();
  const std::shared_ptr<Store>& store() const;

  class Impl;
  explicit Server(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace jw::apiserver
