// Test support for the runtime's tests and benchmarks: an API server
// emulator, a REST client for it and a scheme with the service kinds.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "apis/service/v1/operation.h"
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

// A client configuration for the emulator: fast retries, short timeouts.
rest::Config ConfigFor(const apiserver::Server& server);
std::shared_ptr<rest::RESTClient> ClientFor(const apiserver::Server& server);

// The scheme with the service group's kinds.
const Scheme& ServiceScheme();

// A REST client of operations for setting up and checking cluster state.
rest::ResourceClient Operations(std::shared_ptr<rest::RESTClient> client);

// An Operation named `name` in "default" with these labels and a procedure.
apis::service::v1::Operation NewOperation(std::string_view name,
                                          std::map<std::string, std::string> labels = {});

// Creates it through `ops`; answers the stored object (with uid and version).
Result<apis::service::v1::Operation> CreateOperation(const rest::ResourceClient& ops,
                                                     const apis::service::v1::Operation& op);

}  // namespace jw::kube::testing
