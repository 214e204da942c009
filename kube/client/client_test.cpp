#include "kube/client/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "kube/errors/status.h"
#include "kube/testing/emulator.h"

namespace jw::kube::client {
namespace {

using apis::service::v1::Operation;
using apis::service::v1::OperationList;
using namespace std::chrono_literals;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::StartEmulator();
    ASSERT_TRUE(server_);
    rest_ = testing::ClientFor(*server_);
    cache_ = std::make_unique<cache::Cache>(rest_, testing::ServiceScheme(), cache::CacheOptions{});
    client_ = std::make_unique<Client>(rest_, *cache_, testing::ServiceScheme());
    cache_->Start(stop_.get_token());
  }
  void TearDown() override { cache_->Stop(); }

  // Waits until the cache holds `name` at least at `rv`.
  void AwaitCached(const std::string& name, const std::string& rv) {
    for (int i = 0; i < 500; ++i) {
      Operation op;
      if (client_->Get({"default", name}, op) && std::stoll(op.GetResourceVersion()) >= std::stoll(rv)) {
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "cache never saw " << name << " at " << rv;
  }

  std::unique_ptr<apiserver::Server> server_;
  std::shared_ptr<rest::RESTClient> rest_;
  std::stop_source stop_;
  std::unique_ptr<cache::Cache> cache_;
  std::unique_ptr<Client> client_;
};

TEST_F(ClientTest, WritesGoToServerAndFillTheObject) {
  Operation op = testing::NewOperation("x", {{"team", "a"}});
  op.TypeMeta = {};  // the client names the kind itself
  ASSERT_TRUE(client_->Create(op).has_value());
  EXPECT_FALSE(op.GetUID().empty());
  EXPECT_EQ(op.GetTypeMeta().Kind, "Operation");
  std::string created_rv = op.GetResourceVersion();

  op.CommonStatus().Phase = "running";
  ASSERT_TRUE(client_->UpdateStatus(op).has_value());
  EXPECT_EQ(op.GetPhase(), "running");
  EXPECT_NE(op.GetResourceVersion(), created_rv);

  // The status subresource ignores everything else, and the object update the status.
  op.SetLabels({{"team", "b"}});
  op.CommonStatus().Phase = "done";
  ASSERT_TRUE(client_->UpdateStatus(op).has_value());
  EXPECT_EQ(op.GetLabels().at("team"), "a");
  EXPECT_EQ(op.GetPhase(), "done");
  op.SetLabels({{"team", "b"}});
  op.CommonStatus().Phase = "error";
  ASSERT_TRUE(client_->Update(op).has_value());
  EXPECT_EQ(op.GetLabels().at("team"), "b");
  EXPECT_EQ(op.GetPhase(), "done");

  AwaitCached("x", op.GetResourceVersion());
  Operation cached;
  ASSERT_TRUE(client_->Get({"default", "x"}, cached).has_value());
  EXPECT_TRUE(cached.Equals(op)) << cached.Diff(op).front();

  // A write based on an old version is a conflict.
  Operation stale = op;
  stale.SetResourceVersion(created_rv);
  stale.SetLabels({{"team", "c"}});
  auto conflict = client_->Update(stale);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_TRUE(IsConflict(conflict.error()));

  ASSERT_TRUE(client_->Delete(op).has_value());
  auto again = client_->Delete(op);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(IsNotFound(again.error()));
}

TEST_F(ClientTest, ReadsComeFromTheCache) {
  Operation a = testing::NewOperation("a", {{"team", "x"}});
  Operation b = testing::NewOperation("b", {{"team", "y"}});
  ASSERT_TRUE(client_->Create(a).has_value());
  ASSERT_TRUE(client_->Create(b).has_value());
  AwaitCached("a", a.GetResourceVersion());
  AwaitCached("b", b.GetResourceVersion());
  auto gets = server_->counts().by_verb["get"];

  Operation got;
  ASSERT_TRUE(client_->Get({"default", "a"}, got).has_value());
  EXPECT_EQ(got.GetUID(), a.GetUID());
  // Through an interface the copy is the same.
  Operation through_base;
  apis::service::v1::StatusObject& base = through_base;
  ASSERT_TRUE(client_->Get({"default", "a"}, base).has_value());
  EXPECT_TRUE(through_base.Equals(got));

  auto missing = client_->Get({"default", "nope"}, got);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().Message(), "operations.service.ovix.io \"nope\" not found");

  OperationList list;
  ASSERT_TRUE(client_->List(list).has_value());
  EXPECT_EQ(list.Items.size(), 2u);
  auto selector = labels::SelectorFromMatchLabels({{"team", "y"}});
  ASSERT_TRUE(client_->List(list, {.LabelSelector = *selector}).has_value());
  ASSERT_EQ(list.Items.size(), 1u);
  EXPECT_EQ(list.Items[0].GetName(), "b");
  ASSERT_TRUE(client_->List(list, {.Namespace = "other"}).has_value());
  EXPECT_TRUE(list.Items.empty());
  EXPECT_EQ(server_->counts().by_verb["get"], gets);
}

// A reconciler reads its own writes: the cache takes the write's answer at
// once, and the watch events of the states before it never take it back.
TEST_F(ClientTest, ReadsSeeOwnWritesAndNeverGoBack) {
  Operation op = testing::NewOperation("mine", {{"team", "x"}});
  ASSERT_TRUE(client_->Create(op).has_value());
  AwaitCached("mine", op.GetResourceVersion());

  for (int i = 0; i < 20; ++i) {
    op.CommonStatus().Reason = "step " + std::to_string(i);
    ASSERT_TRUE(client_->UpdateStatus(op).has_value());
    Operation got;
    ASSERT_TRUE(client_->Get({"default", "mine"}, got).has_value());
    ASSERT_EQ(got.GetResourceVersion(), op.GetResourceVersion()) << "after write " << i;
    ASSERT_EQ(got.GetReason(), op.GetReason());
  }
  // Once the watch has caught up, the last write is still what is read.
  op.SetLabels({{"team", "x"}, {"last", "yes"}});
  ASSERT_TRUE(client_->Update(op).has_value());
  AwaitCached("mine", op.GetResourceVersion());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Operation got;
  ASSERT_TRUE(client_->Get({"default", "mine"}, got).has_value());
  EXPECT_EQ(got.GetResourceVersion(), op.GetResourceVersion());
  EXPECT_EQ(got.GetReason(), "step 19");
}

}  // namespace
}  // namespace jw::kube::client
