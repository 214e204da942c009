// Operations for tests and benchmarks of the agent: the scheme with the
// service kinds, and writing operations into the emulator to set up a case.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "apis/service/v1/operation.h"
#include "kube/rest/resource_client.h"
#include "kube/rest/rest_client.h"
#include "kube/scheme/scheme.h"
#include "utils/error/error.h"

namespace jw::test {

// The scheme with the service group's kinds.
const kube::Scheme& ServiceScheme();

// A REST client of operations for setting up and checking cluster state.
kube::rest::ResourceClient Operations(std::shared_ptr<kube::rest::RESTClient> client);

// An Operation named `name` in "default" with these labels and a procedure.
apis::service::v1::Operation NewOperation(std::string_view name,
                                          std::map<std::string, std::string> labels = {});

// Creates it through `ops`; answers the stored object (with uid and version).
Result<apis::service::v1::Operation> CreateOperation(const kube::rest::ResourceClient& ops,
                                                     const apis::service::v1::Operation& op);

}  // namespace jw::test
