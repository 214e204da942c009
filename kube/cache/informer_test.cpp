#include "kube/cache/informer.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include "kube/cache/cache.h"
#include "kube/errors/status.h"
#include "kube/testing/emulator.h"
#include "kube/testing/pod.h"

namespace jw::kube::cache {
namespace {

using testing::Pod;
using namespace std::chrono_literals;

// Records handler calls as "add x", "update x", "resync x", "delete x".
class Recorder {
 public:
  EventHandler Handler() {
    return EventHandler{
        [this](const ObjectPtr& o) { Record("add " + o->GetName()); },
        [this](const ObjectPtr& old, const ObjectPtr& o) {
          Record((old == o ? "resync " : "update ") + o->GetName());
        },
        [this](const ObjectPtr& o) { Record("delete " + o->GetName()); },
    };
  }
  // Waits until `event` has been recorded `count` times in all.
  bool WaitFor(const std::string& event, int count = 1, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return std::count(events_.begin(), events_.end(), event) >= count;
    });
  }
  int Count(const std::string& event) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), event));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  void Record(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

class InformerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::StartEmulator();
    ASSERT_TRUE(server_);
    client_ = testing::ClientFor(*server_);
    ASSERT_TRUE(client_);
  }

  InformerOptions Options(std::string selector = {}) {
    InformerOptions o;
    o.resource = Pod::Resource();
    o.new_object = [] { return std::make_unique<Pod>(); };
    o.label_selector = std::move(selector);
    o.page_size = 3;
    o.backoff_initial = 50ms;
    o.backoff_max = 400ms;
    return o;
  }

  Pod Create(std::string name, std::map<std::string, std::string> labels = {}) {
    auto op = testing::CreateObject(testing::ResourcesOf<Pod>(client_),
                                    testing::NewPod(name, std::move(labels)));
    EXPECT_TRUE(op.has_value()) << op.error().Message();
    return op.value_or(Pod{});
  }
  void Delete(std::string name) {
    ASSERT_TRUE(testing::ResourcesOf<Pod>(client_).Delete("default", name).has_value());
  }
  void Relabel(std::string name, std::map<std::string, std::string> labels) {
    ASSERT_TRUE(testing::ResourcesOf<Pod>(client_)
                    .Patch("default", name, {{"metadata", {{"labels", labels}}}})
                    .has_value());
  }

  // A recorder and an informer of the test; they live until the thread that
  // runs the informer stopped.
  Recorder& NewRecorder() { return recorders_.emplace_back(); }
  Informer& Make(InformerOptions options) {
    informer_ = std::make_unique<Informer>(client_, std::move(options));
    return *informer_;
  }

  void Start(Informer& informer) {
    thread_ = std::jthread([&informer](std::stop_token stop) { informer.Run(stop); });
  }

  // An informer that reports to one recorder, running and (unless the test
  // fails here) synced.
  struct Started {
    Informer& informer;
    Recorder& rec;
  };
  Started StartSynced(InformerOptions options) {
    Informer& informer = Make(std::move(options));
    Recorder& rec = NewRecorder();
    informer.AddEventHandler(rec.Handler());
    Start(informer);
    EXPECT_TRUE(informer.WaitForSync(thread_.get_stop_token()));
    return {informer, rec};
  }

  std::unique_ptr<apiserver::Server> server_;
  std::shared_ptr<rest::RESTClient> client_;
  std::deque<Recorder> recorders_;
  std::unique_ptr<Informer> informer_;
  std::jthread thread_;  // declared last: stops before the informer and the server go
};

TEST_F(InformerTest, ListsInPagesThenFollowsTheWatch) {
  for (int i = 0; i < 7; ++i) Create("op" + std::to_string(i));
  auto [informer, rec] = StartSynced(Options());
  ASSERT_TRUE(informer.HasSynced());
  EXPECT_EQ(informer.store().Size(), 7u);
  EXPECT_EQ(server_->counts().by_verb["list"], 3u);  // pages of 3
  for (int i = 0; i < 7; ++i) EXPECT_EQ(rec.Count("add op" + std::to_string(i)), 1);

  Create("late");
  Relabel("op1", {{"x", "y"}});
  Delete("op2");
  ASSERT_TRUE(rec.WaitFor("delete op2"));
  EXPECT_EQ(rec.Count("add late"), 1);
  EXPECT_EQ(rec.Count("update op1"), 1);
  EXPECT_EQ(informer.store().Get("default/op1")->GetLabels().at("x"), "y");
  EXPECT_EQ(informer.store().Get("default/op2"), nullptr);
  // Cached objects carry their kind, and none of the managedFields that the
  // server keeps on every object.
  EXPECT_EQ(informer.store().Get("default/late")->GetTypeMeta().Kind, "Pod");
  EXPECT_TRUE(informer.store().Get("default/late")->GetManagedFields().empty());
  auto stored = testing::ResourcesOf<Pod>(client_).Get("default", "late");
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE((*stored)["metadata"]["managedFields"].empty());

  // A handler added late hears of every object first.
  Recorder& late = NewRecorder();
  informer.AddEventHandler(late.Handler());
  EXPECT_EQ(late.Take().size(), 7u);
}

TEST_F(InformerTest, ServerSideSelectorFiltersListAndWatch) {
  Create("mine", {{"service.ovix.io/operator", "db-1"}});
  Create("other", {{"service.ovix.io/operator", "db-2"}});
  auto [informer, rec] = StartSynced(Options("service.ovix.io/operator=db-1"));
  ASSERT_TRUE(informer.HasSynced());
  Create("mine-too", {{"service.ovix.io/operator", "db-1"}});
  Create("not-mine", {{"service.ovix.io/operator", "db-3"}});
  ASSERT_TRUE(rec.WaitFor("add mine-too"));
  // Moving out of the selection reads as a delete.
  Relabel("mine", {{"service.ovix.io/operator", "db-9"}});
  ASSERT_TRUE(rec.WaitFor("delete mine"));
  auto keys = informer.store().Keys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, std::vector<std::string>{"default/mine-too"});
  EXPECT_EQ(rec.Count("add other") + rec.Count("add not-mine"), 0);
}

TEST_F(InformerTest, DroppedWatchResumesFromLastVersionWithoutListing) {
  Create("a");
  auto [informer, rec] = StartSynced(Options());
  ASSERT_TRUE(informer.HasSynced());
  auto lists = server_->counts().by_verb["list"];
  for (int round = 0; round < 3; ++round) {
    server_->DropWatches();
    Create("b" + std::to_string(round));
    ASSERT_TRUE(rec.WaitFor("add b" + std::to_string(round)));
  }
  EXPECT_EQ(server_->counts().by_verb["list"], lists);
  EXPECT_EQ(rec.Count("add a"), 1);
  EXPECT_EQ(rec.Count("resync a"), 0);
}

// After a 410 the informer lists again and replays what it missed: the
// vanished object is deleted, the new one added, the changed one updated, and
// the unchanged one announced again.
TEST_F(InformerTest, ExpiredVersionListsAgainAndReplaysDifferences) {
  Create("kept");
  Create("changed");
  Create("gone");
  auto [informer, rec] = StartSynced(Options());
  ASSERT_TRUE(informer.HasSynced());
  rec.Take();

  // Keep the informer away while the cluster changes, then make its version too old.
  server_->faults().FailNext({.count = 4, .code = 500, .verbs = {"watch"}});
  server_->DropWatches();
  Delete("gone");
  Relabel("changed", {{"x", "1"}});
  Create("new");
  server_->ExpireWindow();

  ASSERT_TRUE(rec.WaitFor("delete gone"));
  ASSERT_TRUE(rec.WaitFor("add new"));
  ASSERT_TRUE(rec.WaitFor("update changed"));
  ASSERT_TRUE(rec.WaitFor("resync kept"));
  EXPECT_EQ(informer.store().Size(), 3u);
  EXPECT_EQ(informer.store().Get("default/changed")->GetLabels().at("x"), "1");
  // Watching goes on after the new list.
  Create("after");
  ASSERT_TRUE(rec.WaitFor("add after"));
}

// A server whose watches keep failing with an error other than 410 (for
// example after its version counter went back): the informer lists again
// and sees the objects created meanwhile.
TEST_F(InformerTest, PersistentWatchErrorsListAgainAndSeeNewObjects) {
  Create("a");
  auto [informer, rec] = StartSynced(Options());
  ASSERT_TRUE(informer.HasSynced());
  auto lists = server_->counts().by_verb["list"];
  server_->faults().FailNext({.count = 1000000, .code = 500, .verbs = {"watch"}});
  server_->DropWatches();
  Create("b");
  ASSERT_TRUE(rec.WaitFor("add b"));
  EXPECT_GT(server_->counts().by_verb["list"], lists);
  EXPECT_EQ(informer.store().Size(), 2u);
}

TEST_F(InformerTest, RecoversFromServerRestartAndAnnouncesEverythingAgain) {
  Create("a");
  Create("b");
  auto [informer, rec] = StartSynced(Options());
  ASSERT_TRUE(informer.HasSynced());

  server_->Stop();
  std::this_thread::sleep_for(300ms);  // a few failed attempts
  server_ = testing::RestartEmulator(*server_);
  ASSERT_TRUE(server_);
  Create("c");
  ASSERT_TRUE(rec.WaitFor("add c"));
  // Failed reconciliations during the outage get another chance at once.
  ASSERT_TRUE(rec.WaitFor("resync a"));
  ASSERT_TRUE(rec.WaitFor("resync b"));
  EXPECT_EQ(informer.store().Size(), 3u);
}

TEST_F(InformerTest, PeriodicResyncAnnouncesEveryObject) {
  Create("a");
  clock::FakeClock clock;
  auto opts = Options();
  opts.resync_period = 100ms;
  opts.clock = clock.Shared();
  auto [informer, rec] = StartSynced(opts);
  ASSERT_TRUE(informer.HasSynced());
  for (int round = 0; round < 2; ++round) {
    clock.BlockUntilWaiters(1);
    clock.Step(100ms);
  }
  EXPECT_TRUE(rec.WaitFor("resync a", 2));
  // The informer waits on the clock: stop it before the clock goes.
  thread_.request_stop();
  thread_.join();
}

// A server that answers garbage: no sync, no crash, and back-off instead of
// a hot loop; stopping ends the informer at once.
TEST(Informer, BacksOffFromGarbageAnswers) {
  httplib::Server garbage;
  std::atomic<int> requests{0};
  garbage.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content("{\"items\": {\"metadata\": 42}}", "application/json");
  });
  int port = garbage.bind_to_any_port("127.0.0.1");
  std::jthread serve([&] { garbage.listen_after_bind(); });

  rest::Config config;
  config.host = "http://127.0.0.1:" + std::to_string(port);
  config.retry.max_retries = 0;
  auto client = rest::RESTClient::New(config);
  ASSERT_TRUE(client.has_value());
  clock::FakeClock clock;
  InformerOptions o;
  o.resource = Pod::Resource();
  o.new_object = [] { return std::make_unique<Pod>(); };
  o.backoff_initial = 20ms;
  o.backoff_max = 200ms;
  o.clock = clock.Shared();
  Informer informer(*client, o);
  {
    std::jthread run([&](std::stop_token stop) { informer.Run(stop); });
    // A second, in steps short enough to see every retry. Two waits: the
    // back-off and the resync timer.
    for (auto elapsed = 0ms; elapsed < 1s; elapsed += 10ms) {
      clock.BlockUntilWaiters(2);
      clock.Step(10ms);
    }
    clock.BlockUntilWaiters(2);
    auto started = std::chrono::steady_clock::now();
    run.request_stop();
    run.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
  }
  EXPECT_FALSE(informer.HasSynced());
  // 20+40+80+160+200+200... ms: well under 15 requests in a second.
  EXPECT_GE(requests.load(), 3);
  EXPECT_LE(requests.load(), 15);
  garbage.stop();
}

TEST_F(InformerTest, CacheReadsFromStoresAndAnswersNotFound) {
  Create("x");
  const Scheme& scheme = testing::PodScheme();
  Cache cache(client_, scheme, {});
  auto gvk = Pod::Resource().GetGroupVersionKind();
  EXPECT_TRUE(Is(cache.Get(gvk, {"default", "x"}).error(), ErrCacheNotStarted));
  ASSERT_TRUE(cache.GetInformer(Pod{}).has_value());
  std::stop_source stop;
  task::Group running;
  running.Go("cache", [&](std::stop_token token) { return cache.Run(token); });
  ASSERT_TRUE(cache.WaitForCacheSync(stop.get_token()));
  auto got = cache.Get(gvk, {"default", "x"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->GetName(), "x");
  auto missing = cache.Get(gvk, {"default", "y"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().Message(), "pods \"y\" not found");
  EXPECT_EQ(cache.List(gvk, "default")->size(), 1u);
  EXPECT_EQ(cache.List(gvk, "elsewhere")->size(), 0u);
  EXPECT_TRUE(running.Stop());
  EXPECT_FALSE(cache.Run(stop.get_token())) << "a cache runs once";
}

}  // namespace
}  // namespace jw::kube::cache
