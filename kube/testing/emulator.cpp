/*
 * Starts and restarts the API server emulator for tests and builds the REST clients that talk to
 * it. A failed start or client comes back as a null pointer without its cause, so callers must
 * check before use. CreateNamespace gets its client from ClientFor, which in turn uses ConfigFor,
 * so they share one set of credentials and timeouts.
 */
#include "kube/testing/emulator.h"

#include <fmt/format.h>

namespace jw::kube::testing {

std::unique_ptr<apiserver::Server> StartEmulator(bool tls) {
  auto server = apiserver::Server::Start({.tls = tls});
  if (!server) return nullptr;
  return std::move(*server);
}

std::unique_ptr<apiserver::Server> RestartEmulator(const apiserver::Server& old) {
  auto server = apiserver::Server::Start(old.RestartOptions());
  if (!server) return nullptr;
  return std::move(*server);
}

rest::Config ConfigFor(const apiserver::Server& server) {
  rest::Config config;
  config.host = server.URL();
  config.bearer_token = server.Token();
  config.tls.ca_data = server.CAPem();
  config.timeout = std::chrono::seconds(10);
  config.connect_timeout = std::chrono::seconds(2);
  // One retry, with a backoff that starts at 10 ms and is capped at 50 ms, keeps a test from
  // waiting long on an emulator that is down.
  config.retry.max_retries = 1;
  config.retry.initial_backoff = std::chrono::milliseconds(10);
  config.retry.max_backoff = std::chrono::milliseconds(50);
  return config;
}

std::shared_ptr<rest::RESTClient> ClientFor(const apiserver::Server& server) {
  auto client = rest::RESTClient::New(ConfigFor(server));
  return client ? *client : nullptr;
}

Result<void> CreateNamespace(const apiserver::Server& server, std::string_view name) {
  auto client = ClientFor(server);
  if (!client) return Fail("no client for the emulator");
  std::string body =
      fmt::format(R"({{"apiVersion":"v1","kind":"Namespace","metadata":{{"name":"{}"}}}})", name);
  auto created = client->Do({.method = "POST",
                             .path = "/api/v1/namespaces",
                             .body = body,
                             .content_type = "application/json"});
  if (!created) return Fail(Errorf("create namespace {}: {}", name, created.error()));
  return {};
}

}  // namespace jw::kube::testing
