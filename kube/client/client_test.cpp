/*
 * Runs the client against an emulated API server and checks that writes fill the object from the
 * server's answer, that reads stay in the cache, and that the mapper follows discovery. The
 * fixture builds server, cache and client anew for each test, and a background task runs the
 * cache. Tests that compare cached state therefore wait for a resource version first, while those
 * on DeleteAllOf and the mapper ask the server itself. Request counts kept by the server show when
 * a call made none.
 */
#include "kube/client/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "kube/errors/status.h"
#include "kube/testing/emulator.h"
#include "kube/testing/pod.h"
#include "tools/apiserver/kinds.h"
#include "utils/task/group.h"

namespace jw::kube::client {
namespace {

using testing::Pod;
using testing::PodList;
using namespace std::chrono_literals;

// Members go in reverse order of declaration: the tasks first, then the client, which holds a
// reference to the cache, and the server last.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::StartEmulator();
    ASSERT_TRUE(server_);
    rest_ = testing::ClientFor(*server_);
    cache_ = std::make_unique<cache::Cache>(rest_, testing::PodScheme(), cache::CacheOptions{});
    client_ = std::make_unique<Client>(rest_, *cache_, testing::PodScheme());
    tasks_.Go("cache", [this](std::stop_token stop) { return cache_->Run(stop); });
  }
  void TearDown() override { EXPECT_TRUE(tasks_.Stop()); }

  // Waits until the cache holds `name` at least at `rv`.
  void AwaitCached(const std::string& name, const std::string& rv) {
    for (int i = 0; i < 500; ++i) {
      Pod op;
      // A pod not cached yet is just another turn, and its empty version is never parsed. Versions
      // compare as numbers, since as text "10" sorts before "9".
      if (client_->Get({"default", name}, op) &&
          std::stoll(op.GetResourceVersion()) >= std::stoll(rv)) {
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    // This leaves only the helper: the failure is recorded and the calling test goes on. The limit
    // is 500 turns of 10 ms, about five seconds.
    FAIL() << "cache never saw " << name << " at " << rv;
  }

  std::unique_ptr<apiserver::Server> server_;
  std::shared_ptr<rest::RESTClient> rest_;
  std::unique_ptr<cache::Cache> cache_;
  std::unique_ptr<Client> client_;
  task::Group tasks_;  // runs the cache; stopped before the cache goes
};

TEST_F(ClientTest, WritesGoToServerAndFillTheObject) {
  Pod op = testing::NewPod("x", {{"team", "a"}});
  op.TypeMeta = {};  // the client names the kind itself
  // The empty TypeMeta makes Encode set the kind on a copy; op changes only when Fill decodes the
  // answer into it.
  ASSERT_TRUE(client_->Create(op).has_value());
  EXPECT_FALSE(op.GetUID().empty());
  EXPECT_EQ(op.GetTypeMeta().Kind, "Pod");
  std::string created_rv = op.GetResourceVersion();

  op.MutableStatus().Phase = "Running";
  ASSERT_TRUE(client_->UpdateStatus(op).has_value());
  EXPECT_EQ(op.GetPhase(), "Running");
  EXPECT_NE(op.GetResourceVersion(), created_rv);

  // The status subresource ignores everything else, and the object update the status.
  op.SetLabels({{"team", "b"}});
  op.MutableStatus().Phase = "Succeeded";
  ASSERT_TRUE(client_->UpdateStatus(op).has_value());
  EXPECT_EQ(op.GetLabels().at("team"), "a");
  EXPECT_EQ(op.GetPhase(), "Succeeded");
  // The answer overwrote the local label too, so it is set again for Update, which in turn drops
  // "Failed" and keeps "Succeeded".
  op.SetLabels({{"team", "b"}});
  op.MutableStatus().Phase = "Failed";
  ASSERT_TRUE(client_->Update(op).has_value());
  EXPECT_EQ(op.GetLabels().at("team"), "b");
  EXPECT_EQ(op.GetPhase(), "Succeeded");

  AwaitCached("x", op.GetResourceVersion());
  Pod cached;
  ASSERT_TRUE(client_->Get({"default", "x"}, cached).has_value());
  // The cache holds what the write answered, but for the managedFields it does not keep.
  Pod answered = op;
  answered.SetManagedFields({});
  EXPECT_TRUE(cached.Equals(answered)) << cached.Diff(answered).front();

  // A write based on an old version is a conflict.
  Pod stale = op;
  // Three writes have moved the pod past this version.
  stale.SetResourceVersion(created_rv);
  stale.SetLabels({{"team", "c"}});
  auto conflict = client_->Update(stale);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_TRUE(IsConflict(conflict.error()));

  ASSERT_TRUE(client_->Delete(op).has_value());
  // Delete passes on namespace and name without a resource version, so a missing pod is the error
  // to expect here, not a conflict.
  auto again = client_->Delete(op);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(IsNotFound(again.error()));
}

TEST_F(ClientTest, ReadsComeFromTheCache) {
  Pod a = testing::NewPod("a", {{"team", "x"}});
  Pod b = testing::NewPod("b", {{"team", "y"}});
  ASSERT_TRUE(client_->Create(a).has_value());
  ASSERT_TRUE(client_->Create(b).has_value());
  AwaitCached("a", a.GetResourceVersion());
  AwaitCached("b", b.GetResourceVersion());
  // Taken after the setup, so the comparison at the end covers just the reads between, the failed
  // one included.
  auto gets = server_->counts().by_verb["get"];

  Pod got;
  ASSERT_TRUE(client_->Get({"default", "a"}, got).has_value());
  EXPECT_EQ(got.GetUID(), a.GetUID());
  // Through an interface the copy is the same.
  Pod through_base;
  // The static type picks Get's path: a Pod is assigned directly, while an abstract base goes
  // through the JSON copy of CopyInto.
  Object& base = through_base;
  ASSERT_TRUE(client_->Get({"default", "a"}, base).has_value());
  EXPECT_TRUE(through_base.Equals(got));

  auto missing = client_->Get({"default", "nope"}, got);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().Message(), "pods \"nope\" not found");

  PodList list;
  ASSERT_TRUE(client_->List(list).has_value());
  EXPECT_EQ(list.Items.size(), 2u);
  auto selector = labels::SelectorFromMatchLabels({{"team", "y"}});
  // List clears its target before it appends, so the reused list goes from 2 items to 1 and then
  // 0.
  ASSERT_TRUE(client_->List(list, {.label_selector = *selector}).has_value());
  ASSERT_EQ(list.Items.size(), 1u);
  EXPECT_EQ(list.Items[0].GetName(), "b");
  ASSERT_TRUE(client_->List(list, {.namespace_name = "other"}).has_value());
  EXPECT_TRUE(list.Items.empty());
  EXPECT_EQ(server_->counts().by_verb["get"], gets);
}

// A reconciler reads its own writes: the cache takes the write's answer at
// once, and the watch events of the states before it never take it back.
TEST_F(ClientTest, ReadsSeeOwnWritesAndNeverGoBack) {
  Pod op = testing::NewPod("mine", {{"team", "x"}});
  ASSERT_TRUE(client_->Create(op).has_value());
  AwaitCached("mine", op.GetResourceVersion());

  // No wait between write and read: watch events of earlier steps may still be on their way, and
  // the exact version is demanded each time.
  for (int i = 0; i < 20; ++i) {
    op.MutableStatus().Reason = "step " + std::to_string(i);
    ASSERT_TRUE(client_->UpdateStatus(op).has_value());
    Pod got;
    ASSERT_TRUE(client_->Get({"default", "mine"}, got).has_value());
    ASSERT_EQ(got.GetResourceVersion(), op.GetResourceVersion()) << "after write " << i;
    ASSERT_EQ(got.GetReason(), op.GetReason());
  }
  // Once the watch has caught up, the last write is still what is read.
  op.SetLabels({{"team", "x"}, {"last", "yes"}});
  ASSERT_TRUE(client_->Update(op).has_value());
  AwaitCached("mine", op.GetResourceVersion());
  // AwaitCached may be satisfied by the answer Fill gave the cache, so this pause is what lets
  // late watch events arrive and try to replace it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Pod got;
  ASSERT_TRUE(client_->Get({"default", "mine"}, got).has_value());
  EXPECT_EQ(got.GetResourceVersion(), op.GetResourceVersion());
  // The last turn, i = 19, wrote this; the Update that followed left the status alone.
  EXPECT_EQ(got.GetReason(), "step 19");
}

TEST_F(ClientTest, DeleteAllOfDeletesOnlyWhatItSelects) {
  rest::ResourceClient pods = testing::ResourcesOf<Pod>(rest_);
  auto create = [&](std::string name, std::string team, std::string ns) {
    Pod pod = testing::NewPod(name, {{"team", team}});
    pod.SetNamespace(ns);
    ASSERT_TRUE(testing::CreateObject(pods, pod).has_value()) << name;
  };
  ASSERT_TRUE(testing::CreateNamespace(*server_, "other").has_value());
  create("a1", "a", "default");
  create("a2", "a", "default");
  create("b1", "b", "default");
  create("a3", "a", "other");
  auto names = [&](std::string ns) {
    std::vector<std::string> out;
    auto list = pods.List(ns);
    // The lambda returns a value, so a fatal ASSERT cannot be used; the check below keeps a failed
    // list from being read.
    EXPECT_TRUE(list.has_value());
    if (list) {
      for (const auto& item : (*list)["items"]) out.push_back(item["metadata"]["name"]);
    }
    return out;
  };

  auto team_a = labels::SelectorFromMatchLabels({{"team", "a"}});
  ASSERT_TRUE(team_a.has_value());
  // Refused by the client before any delete is sent; a3, still there further down, confirms it.
  auto everywhere = client_->DeleteAllOf(Pod{}, {.label_selector = *team_a});
  ASSERT_FALSE(everywhere.has_value()) << "a namespaced kind needs a namespace";
  EXPECT_EQ(everywhere.error().Message(), "deleting all pods needs a namespace");

  // Of the four pods, b1 fails the selector and a3 the namespace, so just a1 and a2 go.
  ASSERT_TRUE(
      client_->DeleteAllOf(Pod{}, {.namespace_name = "default", .label_selector = *team_a}));
  EXPECT_EQ(names("default"), std::vector<std::string>{"b1"});
  EXPECT_EQ(names("other"), std::vector<std::string>{"a3"});
  ASSERT_TRUE(client_->DeleteAllOf(Pod{}, {.namespace_name = "other"}));
  EXPECT_TRUE(names("other").empty());
  EXPECT_EQ(names("default"), std::vector<std::string>{"b1"});
}

TEST_F(ClientTest, RESTMapperAnswersForEveryServedKind) {
  RESTMapper& mapper = client_->Mapper();
  for (const apiserver::Kind& kind : apiserver::Kinds()) {
    GroupVersionKind gvk{kind.group, kind.version, kind.kind};
    auto info = mapper.RESTMapping(gvk);
    ASSERT_TRUE(info.has_value()) << gvk.String() << ": " << info.error().Message();
    EXPECT_EQ(info->Resource, (GroupVersionResource{kind.group, kind.version, kind.plural}));
    EXPECT_EQ(info->Namespaced, kind.namespaced) << gvk.String();
    // Mapping the resource back must give the same kind, so neither direction may mix up groups or
    // versions.
    auto back = mapper.KindFor(info->Resource);
    ASSERT_TRUE(back.has_value()) << info->Resource.String();
    EXPECT_EQ(*back, gvk);
  }
  auto missing = mapper.RESTMapping({"example.com", "v1", "Widget"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNoMatch));
  EXPECT_EQ(missing.error().Message(),
            "no matches for kind \"Widget\" in version \"example.com/v1\"");
  auto no_resource = mapper.KindFor({"", "v1", "widgets"});
  ASSERT_FALSE(no_resource.has_value());
  EXPECT_TRUE(Is(no_resource.error(), ErrNoMatch));
}

// Discovery is read once and kept; a kind it does not know makes the mapper
// read it again, since the server may serve the kind by now.
TEST_F(ClientTest, RESTMapperReadsDiscoveryAgainOnlyForUnknownKinds) {
  RESTMapper& mapper = client_->Mapper();
  auto discovery_reads = [&] { return server_->counts().by_verb["discovery"]; };
  ASSERT_TRUE(mapper.RESTMapping({"service.ovix.io", "v1", "Operation"}).has_value());
  // One pass takes several requests, /api, /apis and one per group version, so the pass is the
  // unit: with 5 requests it would count 5, 5, 10 and 15 below.
  uint64_t first = discovery_reads();
  EXPECT_GT(first, 0u);
  ASSERT_TRUE(mapper.RESTMapping({"", "v1", "Namespace"}).has_value());
  ASSERT_TRUE(mapper.KindFor({"apps", "v1", "deployments"}).has_value());
  EXPECT_EQ(discovery_reads(), first) << "known kinds come from the cache";

  EXPECT_FALSE(mapper.RESTMapping({"example.com", "v1", "Widget"}).has_value());
  EXPECT_EQ(discovery_reads(), 2 * first) << "an unknown kind reads discovery again, once";
  mapper.Reset();
  ASSERT_TRUE(mapper.RESTMapping({"service.ovix.io", "v1", "Operation"}).has_value());
  EXPECT_EQ(discovery_reads(), 3 * first);
}

}  // namespace
}  // namespace jw::kube::client
