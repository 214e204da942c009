#include "kube/cache/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "apis/service/v1/operation.h"

namespace jw::kube::cache {
namespace {

using apis::service::v1::Operation;

ObjectPtr Op(std::string ns, std::string name, std::string rv) {
  auto op = std::make_shared<Operation>();
  op->SetNamespace(ns);
  op->SetName(name);
  op->SetResourceVersion(rv);
  return op;
}

TEST(Store, KeepsOneObjectPerKeyAndListsByNamespace) {
  Store store;
  EXPECT_EQ(store.Put(Op("a", "x", "1")), nullptr);
  ObjectPtr replaced = store.Put(Op("a", "x", "2"));
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(replaced->GetResourceVersion(), "1");
  store.Put(Op("b", "x", "3"));
  store.Put(Op("", "cluster-wide", "4"));

  EXPECT_EQ(store.Size(), 3u);
  EXPECT_EQ(store.Get("a/x")->GetResourceVersion(), "2");
  EXPECT_NE(store.Get("cluster-wide"), nullptr);
  EXPECT_EQ(store.Get("x"), nullptr);
  EXPECT_EQ(store.List("b").size(), 1u);
  EXPECT_EQ(store.List().size(), 3u);
  auto keys = store.Keys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a/x", "b/x", "cluster-wide"}));

  EXPECT_EQ(store.Remove("a/x")->GetResourceVersion(), "2");
  EXPECT_EQ(store.Remove("a/x"), nullptr);
  EXPECT_EQ(store.Size(), 2u);
}

// A reader keeps a consistent object while a writer replaces it.
TEST(Store, ReadersHoldImmutableSnapshotsDuringWrites) {
  Store store;
  store.Put(Op("a", "x", "0"));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i <= 20000; ++i) store.Put(Op("a", "x", std::to_string(i)));
    done = true;
  });
  int last = 0;
  while (!done) {
    ObjectPtr obj = store.Get("a/x");
    int rv = std::stoi(obj->GetResourceVersion());
    ASSERT_GE(rv, last);
    last = rv;
    ASSERT_EQ(obj->GetName(), "x");
  }
  writer.join();
  EXPECT_EQ(store.Get("a/x")->GetResourceVersion(), "20000");
}

}  // namespace
}  // namespace jw::kube::cache
