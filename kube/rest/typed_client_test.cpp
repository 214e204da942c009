// The typed client with a cut-down Pod kind, and with built-in kinds in protobuf, against
// the API server emulator.
#include "kube/rest/typed_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kube/core/objects.h"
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

// Starts an API server emulator for each test and sends typed reads and writes to it through a
// RESTClient. The server is given a kubeconfig path in the fixture's own directory and the
// client's config is loaded from that path, so the server has to start first. Each test then walks
// an object through its life, relying on every successful write to refresh the passed record.
// Copies taken before a write keep the old resourceVersion and serve to provoke conflicts.
class TypedClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apiserver::Options options;
    options.kubeconfig_path = dir_ / "kubeconfig";
    auto server = apiserver::Server::Start(options);
    // A failed ASSERT here leaves SetUp at once, and gtest then skips the test body, so no test
    // runs with a null client_.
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

  // Leaves TypeMeta unset; Encode fills in a missing apiVersion and kind on a copy before sending.
  // Spec has to be assigned before NodeName is written through it.
  static Pod NewPod(std::string_view name) {
    Pod pod;
    pod.SetName(name);
    pod.SetNamespace("default");
    pod.Spec = PodSpec{};
    pod.Spec->NodeName = "node-1";
    return pod;
  }

  // Destruction runs in reverse order: the fixture's client reference goes first, then the server,
  // and the directory last.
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
  // Keeps the resourceVersion given by Create, which the next Update makes outdated.
  Pod stale = op;

  op.Spec->HostNetwork = true;
  std::string before = op.GetResourceVersion();
  ASSERT_TRUE(ops.Update(op));
  EXPECT_NE(op.GetResourceVersion(), before);

  // The first update changed HostNetwork, not NodeName, so the refusal comes from the old version
  // and not from clashing fields.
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

  // The nested braces build {"metadata":{"labels":{"agent":"a1"}}}. Patch takes only the name and
  // namespace from `read`, then overwrites it with the answer.
  ASSERT_TRUE(ops.Patch(read, {{"metadata", {{"labels", {{"agent", "a1"}}}}}}));
  EXPECT_EQ(read.GetLabels().at("agent"), "a1");

  Pod second = NewPod("second");
  ASSERT_TRUE(ops.Create(second));
  PodList list;
  ASSERT_TRUE(ops.List("default", list));
  // "typed" and "second"; the server is new for this test, so nothing else is in the namespace.
  EXPECT_EQ(list.ItemCount(), 2u);
  EXPECT_FALSE(list.GetResourceVersion().empty());

  ASSERT_TRUE(ops.Delete(read));
  Pod missing;
  auto gone = ops.Get("default", "typed", missing);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error()));
  EXPECT_EQ(gone.error().Message(), "pods \"typed\" not found");
}

// Built-in kinds in the protobuf envelope both ways: the same answers as in JSON, errors
// (a Status in the envelope) with their reasons.
TEST_F(TypedClientTest, SpeaksProtobufForBuiltInKinds) {
  TypedClient<core::Namespace> namespaces(client_, WireFormat::Protobuf);
  core::Namespace ns;
  ns.SetName("team-a");
  ns.ObjectMeta.Labels = {{"tier", "one"}};
  ASSERT_TRUE(namespaces.Create(ns));
  EXPECT_FALSE(ns.GetUID().empty());
  // Decode resets the record and takes the kind and apiVersion from the envelope.
  EXPECT_EQ(ns.TypeMeta.Kind, "Namespace");
  EXPECT_EQ(ns.TypeMeta.APIVersion, "v1");
  EXPECT_EQ(ns.Status.Phase, "Active");
  core::Namespace stale = ns;

  ns.ObjectMeta.Labels["tier"] = "two";
  ASSERT_TRUE(namespaces.Update(ns));
  EXPECT_NE(ns.GetResourceVersion(), stale.GetResourceVersion());
  auto conflict = namespaces.Update(stale);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(IsConflict(conflict.error()));
  // Carries no resourceVersion; the name alone makes Create fail.
  core::Namespace twin;
  twin.SetName("team-a");
  auto exists = namespaces.Create(twin);
  ASSERT_FALSE(exists);
  EXPECT_TRUE(IsAlreadyExists(exists.error())) << exists.error().Message();

  // The wire really carries the envelope, and the JSON form holds the same object.
  auto raw = namespaces.resources().GetRaw("", "team-a");
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->bytes.starts_with(runtime::kProtobufMagic));
  EXPECT_EQ(raw->content_type, runtime::kProtobufContentType);
  // A document read asks for JSON, on the protobuf client too.
  for (const ResourceClient& documents :
       {namespaces.resources(), ResourceClient(client_, namespaces.resources().resource())}) {
    // The first pass uses the protobuf client's resources, the second a client built without a
    // format.
    auto json = documents.Get("", "team-a");
    ASSERT_TRUE(json) << json.error().Message();
    EXPECT_EQ((*json)["metadata"]["labels"]["tier"], "two");
  }

  core::NamespaceList list;
  ASSERT_TRUE(namespaces.List("", list));
  EXPECT_EQ(list.TypeMeta.Kind, "NamespaceList");
  // Looks for one name instead of counting, so other namespaces on the server do not matter.
  EXPECT_TRUE(
      std::ranges::any_of(list.Items, [](const auto& n) { return n.GetName() == "team-a"; }));

  TypedClient<core::ConfigMap> configmaps(client_, WireFormat::Protobuf);
  core::ConfigMap cm;
  cm.SetName("settings");
  cm.SetNamespace("team-a");
  cm.Data = {{"a", "1"}, {"empty", ""}};
  // The explicit length of 2 keeps both bytes; without it the string would end at the leading NUL
  // and be empty.
  cm.BinaryData = {{"bin", record::Bytes(std::string("\0\xff", 2))}};
  ASSERT_TRUE(configmaps.Create(cm));
  // The merge adds "b" and keeps the other keys, hence the three entries expected below.
  ASSERT_TRUE(configmaps.Patch(cm, {{"data", {{"b", "2"}}}}));
  core::ConfigMap read;
  ASSERT_TRUE(configmaps.Get("team-a", "settings", read));
  EXPECT_EQ(read.Data, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"empty", ""}}));
  EXPECT_EQ(read.BinaryData, cm.BinaryData);
  EXPECT_EQ(read.GetResourceVersion(), cm.GetResourceVersion());

  // `read` can be reused because Decode returns the error before touching the record.
  auto gone = configmaps.Get("team-a", "missing", read);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error()));
  EXPECT_EQ(gone.error().Message(), "configmaps \"missing\" not found");
}

}  // namespace
}  // namespace jw::kube::rest
