/*
 * Checks the store through its public calls, using pods that carry just a namespace, a name and a
 * resource version. Objects under one key are told apart by version, so a test reads the version
 * back to see which write won. Plain map behaviour comes first, then a reader racing a writer, the
 * version comparison, and the two writes that depend on which version is newer.
 */
#include "kube/cache/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "kube/testing/pod.h"

namespace jw::kube::cache {
namespace {

using testing::Pod;

ObjectPtr Op(std::string ns, std::string name, std::string rv) {
  auto op = std::make_shared<Pod>();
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
  // A key without a slash means a cluster-scoped object, so the bare name matches neither a/x nor
  // b/x.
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
  // The single writer counts upwards, so versions read may repeat or skip but must not fall. Get
  // finds an object each time: version 0 is stored before the thread starts and nothing removes
  // it.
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

TEST(Store, ComparesResourceVersionsOnlyWhenBothAreNumbers) {
  struct Case {
    std::string_view a, b;
    std::optional<int> want;
  };
  // Values count, not text: 9 is below 10, and 007 equals 7. A sign, a letter, an empty string or
  // the twenty-digit number makes the order unknown.
  const Case cases[] = {
      {"9", "10", -1},
      {"10", "9", 1},
      {"42", "42", 0},
      {"007", "7", 0},
      {"123456789012", "99", 1},
      {"", "1", std::nullopt},
      {"1a", "1", std::nullopt},
      {"-1", "1", std::nullopt},
      {"12345678901234567890", "1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareResourceVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

// A write's answer may reach the store before older watch events: neither
// path may take the store back to an older state.
TEST(Store, NeverGoesBackToAnOlderResourceVersion) {
  Store store;
  store.Put(Op("a", "x", "5"));
  EXPECT_TRUE(store.ReplaceIfNewer(Op("a", "x", "7")));
  EXPECT_FALSE(store.ReplaceIfNewer(Op("a", "x", "6")));
  EXPECT_FALSE(store.ReplaceIfNewer(Op("a", "x", "7")));
  EXPECT_FALSE(store.ReplaceIfNewer(Op("a", "absent", "9")));
  EXPECT_EQ(store.Get("a/absent"), nullptr);

  Store::PutResult stale = store.PutUnlessStale(Op("a", "x", "6"));
  EXPECT_TRUE(stale.stale);
  EXPECT_EQ(store.Get("a/x")->GetResourceVersion(), "7");
  // An equal version is not stale: 7 is stored over 7, though ReplaceIfNewer refused the same pair
  // above.
  Store::PutResult same = store.PutUnlessStale(Op("a", "x", "7"));
  EXPECT_FALSE(same.stale);
  ASSERT_NE(same.replaced, nullptr);
  EXPECT_FALSE(store.PutUnlessStale(Op("a", "new", "1")).stale);
  // Versions that are not numbers cannot be ordered: the event wins.
  EXPECT_FALSE(store.PutUnlessStale(Op("a", "x", "opaque")).stale);
  EXPECT_EQ(store.Get("a/x")->GetResourceVersion(), "opaque");
  // Against "opaque", 8 is not known to be newer, so ReplaceIfNewer declines where PutUnlessStale
  // stores.
  EXPECT_FALSE(store.ReplaceIfNewer(Op("a", "x", "8")));
}

}  // namespace
}  // namespace jw::kube::cache
