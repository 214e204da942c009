// The typed client with a cut-down Pod kind, against the API server emulator.
#include "kube/rest/typed_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kube/errors/status.h"
#include "kube/rest/kubeconfig.h"
#include "kube/rest/test_support.h"
#include "kube/testing/pod.h"
#include "tools/apiserver/server.h"

namespace jw::kube::rest {
namespace {

using kube::testing::Pod;
using kube::testing::PodList;
using kube::testing::PodSpec;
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

  static Pod NewPod(std::string_view name) {
    Pod pod;
    pod.SetName(name);
    pod.SetNamespace("default");
    pod.Spec = PodSpec{};
    pod.Spec->NodeName = "node-1";
    return pod;
  }

  testing::TempDir dir_;
  std::unique_ptr<apiserver::Server> server_;
  std::shared_ptr<RESTClient> client_;
};

TEST_F(TypedClientTest, FillsTheRecordWithTheServersAnswer) {
  TypedClient<Pod> ops(client_);
  EXPECT_EQ(ops.resources().resource().resource, "pods");

  Pod op = NewPod("typed");
  ASSERT_TRUE(ops.Create(op));
  EXPECT_FALSE(op.GetUID().empty());
  EXPECT_FALSE(op.GetResourceVersion().empty());
  EXPECT_EQ(op.TypeMeta.Kind, "Pod");
  Pod stale = op;

  op.Spec->HostNetwork = true;
  std::string before = op.GetResourceVersion();
  ASSERT_TRUE(ops.Update(op));
  EXPECT_NE(op.GetResourceVersion(), before);

  stale.Spec->NodeName = "node-2";
  auto conflict = ops.Update(stale);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(IsConflict(conflict.error()));

  op.Status.emplace();
  op.Status->Phase = "Running";
  ASSERT_TRUE(ops.UpdateStatus(op));

  Pod read;
  ASSERT_TRUE(ops.Get("default", "typed", read));
  EXPECT_TRUE(read.Spec && read.Spec->HostNetwork);
  EXPECT_EQ(read.GetPhase(), "Running");
  EXPECT_EQ(read.GetResourceVersion(), op.GetResourceVersion());

  ASSERT_TRUE(ops.Patch(read, {{"metadata", {{"labels", {{"agent", "a1"}}}}}}));
  EXPECT_EQ(read.GetLabels().at("agent"), "a1");

  Pod second = NewPod("second");
  ASSERT_TRUE(ops.Create(second));
  PodList list;
  ASSERT_TRUE(ops.List("default", list));
  EXPECT_EQ(list.ItemCount(), 2u);
  EXPECT_FALSE(list.GetResourceVersion().empty());

  ASSERT_TRUE(ops.Delete(read));
  Pod missing;
  auto gone = ops.Get("default", "typed", missing);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error()));
  EXPECT_EQ(gone.error().Message(), "pods \"typed\" not found");
}

}  // namespace
}  // namespace jw::kube::rest
