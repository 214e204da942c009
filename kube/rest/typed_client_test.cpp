// The typed client with the service group's Operation kind, against the API
// server emulator.
#include "kube/rest/typed_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apis/service/v1/operation.h"
#include "kube/errors/status.h"
#include "kube/rest/kubeconfig.h"
#include "kube/rest/test_support.h"
#include "tools/apiserver/server.h"

namespace jw::kube::rest {
namespace {

using apis::service::v1::Operation;
using apis::service::v1::OperationList;
using apis::service::v1::OperationSpec;
using ::testing::HasSubstr;

class TypedClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apiserver::Options options;
    options.kubeconfig_path = dir_ / "kubeconfig";
    auto server = apiserver::Server::Start(options);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    LoadEnvironment env;
    env.kubeconfig = options.kubeconfig_path;
    auto config = LoadDefault(env);
    ASSERT_TRUE(config) << config.error().Message();
    auto client = RESTClient::New(*config);
    ASSERT_TRUE(client) << client.error().Message();
    client_ = *client;
  }

  static Operation NewOperation(std::string_view name) {
    Operation op;
    op.SetName(name);
    op.SetNamespace("default");
    op.Spec = OperationSpec{};
    op.Spec->Procedure = "deploy";
    return op;
  }

  testing::TempDir dir_;
  std::unique_ptr<apiserver::Server> server_;
  std::shared_ptr<RESTClient> client_;
};

TEST_F(TypedClientTest, FillsTheRecordWithTheServersAnswer) {
  TypedClient<Operation> ops(client_);
  EXPECT_EQ(ops.resources().resource().resource, "operations");

  Operation op = NewOperation("typed");
  ASSERT_TRUE(ops.Create(op));
  EXPECT_FALSE(op.GetUID().empty());
  EXPECT_FALSE(op.GetResourceVersion().empty());
  EXPECT_EQ(op.TypeMeta.Kind, "Operation");
  Operation stale = op;

  op.Spec->Cancel = true;
  std::string before = op.GetResourceVersion();
  ASSERT_TRUE(ops.Update(op));
  EXPECT_NE(op.GetResourceVersion(), before);

  stale.Spec->Procedure = "other";
  auto conflict = ops.Update(stale);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(IsConflict(conflict.error()));

  op.Status.emplace();
  op.Status->CommonStatus.Phase = "running";
  ASSERT_TRUE(ops.UpdateStatus(op));

  Operation read;
  ASSERT_TRUE(ops.Get("default", "typed", read));
  EXPECT_TRUE(read.GetCancel());
  EXPECT_EQ(read.GetPhase(), "running");
  EXPECT_EQ(read.GetResourceVersion(), op.GetResourceVersion());

  ASSERT_TRUE(ops.Patch(read, {{"metadata", {{"labels", {{"agent", "a1"}}}}}}));
  EXPECT_EQ(read.GetLabels().at("agent"), "a1");

  Operation second = NewOperation("second");
  ASSERT_TRUE(ops.Create(second));
  OperationList list;
  ASSERT_TRUE(ops.List("default", list));
  EXPECT_EQ(list.ItemCount(), 2u);
  EXPECT_FALSE(list.GetResourceVersion().empty());

  ASSERT_TRUE(ops.Delete(read));
  Operation missing;
  auto gone = ops.Get("default", "typed", missing);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error()));
  EXPECT_EQ(gone.error().Message(), "operations.service.ovix.io \"typed\" not found");
}

}  // namespace
}  // namespace jw::kube::rest
