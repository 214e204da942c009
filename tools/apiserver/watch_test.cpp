// Watches: replay from a version, live events, the window, bookmarks, selectors,
// timeouts and watchers that fall behind.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "kube/core/objects.h"
#include "kube/meta/status.h"
#include "kube/runtime/protobuf.h"
#include "tools/apiserver/test_fixture.h"

namespace jw::apiserver {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The start version is that of a's creation, and a watch begins after the version it names, so
// that creation is not replayed.
TEST_F(ServerTest, WatchReplaysFromResourceVersionAndStreamsLive) {
  json a = Create(Op("a"));
  std::string from = a["metadata"]["resourceVersion"];
  json b = Create(Op("b"));
  client_->MergePatch(OpPath("a"), {{"spec", {{"procedure", "p2"}}}});

  // Opened after both writes, so the first two events must come from the store's history. The
  // later delete arrives while the stream is open.
  WatchStream replay(Conn(*server_), WatchPath("resourceVersion=" + from));
  std::vector<std::pair<std::string, std::string>> seen;
  for (int i = 0; i < 2; ++i) {
    auto ev = replay.Next();
    ASSERT_TRUE(ev);
    seen.emplace_back((*ev)["type"], (*ev)["object"]["metadata"]["name"]);
  }
  EXPECT_EQ(seen,
            (std::vector<std::pair<std::string, std::string>>{{"ADDED", "b"}, {"MODIFIED", "a"}}));
  client_->Delete(OpPath("b"));
  auto ev = replay.Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["type"], "DELETED");
  EXPECT_EQ((*ev)["object"]["metadata"]["name"], "b");

  // Version "0" and an empty version both start from the current state. The patched `a` comes as a
  // single ADDED with its latest spec, and the deleted `b` does not appear.
  for (std::string rv : {"0", ""}) {
    WatchStream current(Conn(*server_), WatchPath("resourceVersion=" + rv));
    auto first = current.Next();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["type"], "ADDED");
    EXPECT_EQ((*first)["object"]["metadata"]["name"], "a");
    EXPECT_EQ((*first)["object"]["spec"]["procedure"], "p2");
    EXPECT_FALSE(current.Next(std::chrono::milliseconds(100)));
  }

  // Events in other namespaces do not reach a namespaced watch.
  WatchStream scoped(Conn(*server_),
                     WatchPath("resourceVersion=" + std::to_string(server_->ResourceVersion())));
  CreateNamespace("other");
  Create(Op("elsewhere"), "other");
  Create(Op("here"));
  // The object in "other" was committed earlier, so a leak would show up here ahead of "here".
  ev = scoped.Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["object"]["metadata"]["name"], "here");
}

TEST(WatchWindowTest, TooOldVersionGetsExpired) {
  auto server = Start({.tls = false, .watch_window = 3});
  ASSERT_TRUE(server);
  Client client(Conn(*server));
  // Versions are counted from what a fresh server holds (its namespaces).
  const int64_t base = server->ResourceVersion();
  // Turns "the n-th write of this test" into a version text.
  auto rv = [&](int64_t n) { return std::to_string(base + n); };
  for (int i = 0; i < 6; ++i) ASSERT_EQ(client.Post(kOps, Op(fmt::format("o{}", i))).code, 201);
  // Versions 1..6 were written; the window keeps 4..6, so a watch may start at 3 or later.
  WatchStream ok(Conn(*server), WatchPath("resourceVersion=" + rv(3)));
  auto first = ok.Next();
  ASSERT_TRUE(first);
  // Starting at 3 delivers 4 first: the start version counts as already seen.
  EXPECT_EQ((*first)["object"]["metadata"]["resourceVersion"], rv(4));

  // Starting at 2 would need version 3, which has left the window.
  WatchStream old(Conn(*server), WatchPath("resourceVersion=" + rv(2)));
  auto ev = old.Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["type"], "ERROR");
  EXPECT_EQ((*ev)["object"]["code"], 410);
  EXPECT_EQ((*ev)["object"]["reason"], "Expired");
  // The message names the requested version, then the oldest one a watch may still start from.
  EXPECT_EQ((*ev)["object"]["message"],
            fmt::format("too old resource version: {} ({})", rv(2), rv(3)));
  EXPECT_TRUE(old.WaitEnded());

  // Emptying the window raises the oldest usable start to the current version, 6, so 5 now fails
  // although the window covered it before.
  Client(Conn(*server)).Do("POST", "/emulator/expire-window");
  WatchStream expired(Conn(*server), WatchPath("resourceVersion=" + rv(5)));
  ev = expired.Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["object"]["message"],
            fmt::format("too old resource version: {} ({})", rv(5), rv(6)));

  // A version ahead of the store is refused as a plain HTTP error, since the server turns only
  // code 410 into an ERROR line in the stream. 99 has to stay above base + 6 for this to hold.
  auto future = client.Get(WatchPath("resourceVersion=99"));
  EXPECT_EQ(future.code, 504);
  EXPECT_EQ(future.Json()["message"], "Too large resource version: 99, current: " + rv(6));
}

TEST(WatchBookmarkTest, BookmarksCarryTheCurrentVersion) {
  auto server = Start({.tls = false, .bookmark_interval = std::chrono::milliseconds(50)});
  ASSERT_TRUE(server);
  Client client(Conn(*server));
  const int64_t base = server->ResourceVersion();
  ASSERT_EQ(client.Post(kOps, Op("a")).code, 201);
  // A write to another kind moves the version; the bookmark reports it.
  json node = {
      {"apiVersion", "service.ovix.io/v1"}, {"kind", "Node"}, {"metadata", {{"name", "n"}}}};
  ASSERT_EQ(client.Post("/apis/service.ovix.io/v1/namespaces/default/nodes", node).code, 201);

  // Starts at the operation's own version, base + 1, so no operation event is pending and the
  // first line is the bookmark. It carries base + 2, the version of the node write, which this
  // watch does not otherwise see.
  WatchStream watch(Conn(*server), WatchPath(fmt::format(
                                       "resourceVersion={}&allowWatchBookmarks=true", base + 1)));
  auto ev = watch.Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["type"], "BOOKMARK");
  // Comparing the whole object also proves that an ordinary bookmark has no annotation for the end
  // of the initial events.
  EXPECT_EQ((*ev)["object"], json({{"kind", "Operation"},
                                   {"apiVersion", "service.ovix.io/v1"},
                                   {"metadata", {{"resourceVersion", std::to_string(base + 2)}}}}));

  WatchStream plain(Conn(*server), WatchPath(fmt::format("resourceVersion={}", base + 2)));
  EXPECT_FALSE(plain.Next(std::chrono::milliseconds(200)));  // no bookmarks unless asked
}

TEST_F(ServerTest, WatchWithSelectorSeesObjectsEnterAndLeave) {
  json op = Create(Op("x", {{"role", "a"}}));
  // %3D is an encoded '=', giving the selector role=a. Starting at the creation's version keeps
  // the first ADDED out of the stream.
  WatchStream watch(Conn(*server_),
                    WatchPath("labelSelector=role%3Da&resourceVersion=" +
                              op["metadata"]["resourceVersion"].get<std::string>()));
  // Patches the labels and expects the very next event to belong to that patch.
  auto step = [&](json labels, std::string_view want_type, std::optional<std::string> want_role) {
    auto res = client_->MergePatch(OpPath("x"), {{"metadata", {{"labels", labels}}}});
    ASSERT_EQ(res.code, 200);
    auto ev = watch.Next();
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)["type"], want_type);
    // Holds for DELETED as well: the object shows its last matching state but carries the version
    // of the change that made it leave.
    EXPECT_EQ((*ev)["object"]["metadata"]["resourceVersion"],
              res.Json()["metadata"]["resourceVersion"]);
    if (want_role) {
      EXPECT_EQ((*ev)["object"]["metadata"]["labels"]["role"], *want_role);
    }
  };
  // A merge patch keeps labels it does not mention, so role=a matches before and after.
  step({{"extra", "1"}}, "MODIFIED", "a");
  step({{"role", "b"}}, "DELETED", "a");  // the last state that matched
  // The role is "b" on both sides of this change, so nothing is sent. A stray event would be read
  // by the next step and fail its version check.
  client_->MergePatch(OpPath("x"), {{"metadata", {{"labels", {{"extra", "2"}}}}}});  // not seen
  // Matching again counts as ADDED, though the object existed all along.
  step({{"role", "a"}}, "ADDED", "a");
}

TEST_F(ServerTest, WatchEndsAfterTimeoutSeconds) {
  WatchStream watch(Conn(*server_), WatchPath("timeoutSeconds=1"));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(watch.WaitEnded(std::chrono::seconds(5)));
  // Timing starts only after the watch was opened, so the server's one-second deadline may already
  // be running; 900 ms allows for that.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  // Running into the timeout is a normal end, not an error.
  EXPECT_EQ(watch.Code(), 200);
}

TEST_F(ServerTest, BooleanParametersTakeTheServersForms) {
  Create(Op("a"));
  for (std::string yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    WatchStream watch(Conn(*server_), fmt::format("{}?watch={}", kOps, yes));
    auto ev = watch.Next();
    ASSERT_TRUE(ev) << yes;
    EXPECT_EQ((*ev)["type"], "ADDED") << yes;
  }
  // An explicit false turns the same path into an ordinary list.
  for (std::string no : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto res = client_->Get(fmt::format("{}?watch={}", kOps, no));
    EXPECT_EQ(res.code, 200) << no;
    EXPECT_EQ(res.Json()["kind"], "OperationList") << no;
  }
  // Unknown words, an empty value and a trailing space ("TRUE%20" decodes to "TRUE ") are refused.
  // In the last two queries the watch itself is on and another parameter is at fault; parsing
  // happens before the stream starts, so the reply can still be a 400.
  for (std::string query : {"watch=yes", "watch=", "watch=true&allowWatchBookmarks=on",
                            "watch=1&sendInitialEvents=TRUE%20"}) {
    auto res = client_->Get(fmt::format("{}?{}", kOps, query));
    EXPECT_EQ(res.code, 400) << query;
    EXPECT_EQ(res.Json()["reason"], "BadRequest") << query;
  }
  // The other boolean parameters of a watch take the same forms.
  WatchStream initial(Conn(*server_),
                      fmt::format("{}?watch=T&sendInitialEvents=True&allowWatchBookmarks=t", kOps));
  auto ev = initial.Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["type"], "ADDED");
  // With both parameters on, the first bookmark is due at once, so it follows the existing objects
  // without waiting for the interval.
  ev = initial.Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["type"], "BOOKMARK");
  EXPECT_EQ((*ev)["object"]["metadata"]["annotations"]["k8s.io/initial-events-end"], "true");
}

TEST(StoreTest, SlowWatcherIsClosedWithoutBlockingWriters) {
  Store store(100);
  const Kind& ops = *FindKind("service.ovix.io", "v1", "operations");
  // The last argument limits the watcher's queue to 3 events. Nothing takes events from it, so the
  // five commits below must overflow it.
  auto watcher = store.Watch(ops, "", std::nullopt, 3);
  ASSERT_TRUE(watcher);
  for (int i = 0; i < 5; ++i) {
    // The callback receives the version assigned to this commit and writes it into the object it
    // stores.
    auto r = store.Commit(ops, "default", fmt::format("o{}", i), [&](const ObjectPtr&, int64_t rv) {
      json o = Op(fmt::format("o{}", i));
      o["metadata"]["namespace"] = "default";
      o["metadata"]["resourceVersion"] = std::to_string(rv);
      return ApiResult<Mutation>(Mutation{Mutation::Action::Put, MakeStored(o)});
    });
    // Commits succeed even after the queue is full, so a stalled reader does not hold up writers.
    ASSERT_TRUE(r);
  }
  EXPECT_EQ((*watcher)->Ended(), WatchEnd::Overflow);
  EXPECT_EQ(store.ResourceVersion(), 5);
  // The store has dropped the overflowed watcher by itself; the test never calls Unwatch.
  EXPECT_EQ(store.WatcherCount(), 0u);
}

}  // namespace
}  // namespace jw::apiserver
