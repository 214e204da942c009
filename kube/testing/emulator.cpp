#include "kube/testing/emulator.h"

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
  config.retry.max_retries = 1;
  config.retry.initial_backoff = std::chrono::milliseconds(10);
  config.retry.max_backoff = std::chrono::milliseconds(50);
  return config;
}

std::shared_ptr<rest::RESTClient> ClientFor(const apiserver::Server& server) {
  auto client = rest::RESTClient::New(ConfigFor(server));
  return client ? *client : nullptr;
}

}  // namespace jw::kube::testing
