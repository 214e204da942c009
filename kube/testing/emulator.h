// Test support for the runtime's tests and benchmarks: an API server
// emulator, a REST client for it, and typed helpers for any kind it serves.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kube/rest/config.h"
#include "kube/rest/resource_client.h"
#include "kube/rest/rest_client.h"
#include "kube/scheme/scheme.h"
#include "tools/apiserver/server.h"
#include "utils/error/error.h"

namespace jw::kube::testing {

// Starts an emulator (TLS with a token unless `tls` is false).
std::unique_ptr<apiserver::Server> StartEmulator(bool tls = true);
// Starts it again on the same port with the same data and credentials.
std::unique_ptr<apiserver::Server> RestartEmulator(const apiserver::Server& old);

// Creates a namespace as the administrator (the emulator has only a fresh
// cluster's four at start).
Result<void> CreateNamespace(const apiserver::Server& server, std::string_view name);

// A client configuration for the emulator: fast retries, short timeouts.
rest::Config ConfigFor(const apiserver::Server& server);
std::shared_ptr<rest::RESTClient> ClientFor(const apiserver::Server& server);

// A REST client of T's resource (T::Resource()) for setting up and checking
// cluster state.
template <HasResource T>
rest::ResourceClient ResourcesOf(std::shared_ptr<rest::RESTClient> client) {
  return rest::ResourceClient(std::move(client), rest::ResourceOf(T::Resource()));
}

// Creates `obj` through `resources`; answers the stored object (with uid and
// version).
template <typename T>
Result<T> CreateObject(const rest::ResourceClient& resources, const T& obj) {
  auto created = resources.Create(obj.GetNamespace(), obj.ToJson());
  if (!created) return Fail(created.error());
  T out;
  if (auto ok = out.FromJson(*created); !ok) return Fail(ok.error());
  return out;
}

}  // namespace jw::kube::testing
