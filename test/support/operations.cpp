/*
 * Builds operation objects in memory and stores them through a typed client of the emulator.
 * NewOperation contacts no server, so a test can still change its result before CreateOperation
 * sends it.
 */
#include "test/support/operations.h"

#include "apis/service/v1/groupversion_info.h"
#include "kube/testing/emulator.h"

namespace jw::test {

namespace v1 = apis::service::v1;

const kube::Scheme& ServiceScheme() {
  static const kube::Scheme scheme = [] {
    kube::Scheme s;
    (void)v1::AddToScheme(s);
    return s;
  }();
  return scheme;
}

kube::rest::ResourceClient Operations(std::shared_ptr<kube::rest::RESTClient> client) {
  return kube::testing::ResourcesOf<v1::Operation>(std::move(client));
}

v1::Operation NewOperation(std::string_view name, std::map<std::string, std::string> labels) {
  v1::Operation op;
  op.SetGroupVersionKind(v1::Operation::Resource().GetGroupVersionKind());
  op.SetNamespace("default");
  op.SetName(name);
  op.SetLabels(std::move(labels));
  // Spec is optional and gets its value here, which lets callers such as MakeOperation write
  // through op.Spec without a check.
  op.Spec.emplace().Procedure = "deploy";
  return op;
}

Result<v1::Operation> CreateOperation(const kube::rest::ResourceClient& ops,
                                      const v1::Operation& op) {
  return kube::testing::CreateObject(ops, op);
}

}  // namespace jw::test
