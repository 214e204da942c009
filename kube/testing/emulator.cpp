#include "kube/testing/emulator.h"

#include "apis/service/v1/groupversion_info.h"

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

const Scheme& ServiceScheme() {
  static const Scheme scheme = [] {
    Scheme s;
    (void)apis::service::v1::AddToScheme(s);
    return s;
  }();
  return scheme;
}

rest::ResourceClient Operations(std::shared_ptr<rest::RESTClient> client) {
  ResourceInfo info = apis::service::v1::Operation::Resource();
  return rest::ResourceClient(std::move(client),
                              rest::Resource{info.Resource.Group, info.Resource.Version,
                                             info.Resource.Resource, info.Namespaced});
}

apis::service::v1::Operation NewOperation(std::string_view name,
                                          std::map<std::string, std::string> labels) {
  apis::service::v1::Operation op;
  op.SetGroupVersionKind(apis::service::v1::Operation::Resource().GetGroupVersionKind());
  op.SetNamespace("default");
  op.SetName(name);
  op.SetLabels(std::move(labels));
  op.Spec.emplace().Procedure = "deploy";
  return op;
}

Result<apis::service::v1::Operation> CreateOperation(const rest::ResourceClient& ops,
                                                     const apis::service::v1::Operation& op) {
  auto created = ops.Create(op.GetNamespace(), op.ToJson());
  if (!created) return Fail(created.error());
  apis::service::v1::Operation out;
  if (auto ok = out.FromJson(*created); !ok) return Fail(ok.error());
  return out;
}

}  // namespace jw::kube::testing
