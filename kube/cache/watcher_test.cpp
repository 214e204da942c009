#include "kube/cache/watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <variant>

#include "kube/errors/status.h"
#include "kube/testing/log_capture.h"
#include "kube/testing/pod.h"

namespace jw::kube::cache {
namespace {

using testing::Pod;
using namespace std::chrono_literals;

nlohmann::json Obj(std::string name, std::string rv) {
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata", {{"namespace", "default"}, {"name", name}, {"resourceVersion", rv}}}};
}
// An object that does not decode.
nlohmann::json Broken(std::string name) {
  return {{"metadata", {{"namespace", "default"}, {"name", name}, {"uid", 42}}}};
}
std::string Page(std::vector<nlohmann::json> items, std::string rv, std::string next = {}) {
  nlohmann::json meta = {{"resourceVersion", rv}};
  if (!next.empty()) meta["continue"] = next;
  return nlohmann::json{{"metadata", meta}, {"items", items}}.dump();
}
// As the API server's stream gives them: objects as text.
rest::WatchEvent Ev(rest::WatchEventType type, nlohmann::json object) {
  return {type, object.dump(), std::nullopt};
}
rest::WatchEvent ErrEv(Error error) {
  return {rest::WatchEventType::Error, "{}", std::move(error)};
}

// One scripted watch: its events in order (an error breaks the connection),
// then the server closes it. Before each answer the fake clock moves on by
// `age_per_event`, so a watch can last as long as a test needs.
struct ScriptedWatch {
  std::vector<Result<rest::WatchEvent>> events;
  std::chrono::milliseconds age_per_event = 0ms;
};

// A list-watch that answers from a script and records what it was asked.
class ScriptedListWatch : public ListWatch {
 public:
  explicit ScriptedListWatch(clock::FakeClock& clock) : clock_(clock) {}

  std::deque<Result<std::string>> lists;
  std::deque<Result<ScriptedWatch>> watches;
  std::vector<std::string> continue_tokens;   // one per list call
  std::vector<std::string> watched_versions;  // one per watch call

  Result<std::string> List(const rest::ListOptions& options, std::stop_token) override {
    continue_tokens.push_back(options.continue_token);
    if (lists.empty()) return Fail("unexpected list");
    auto answer = std::move(lists.front());
    lists.pop_front();
    return answer;
  }

  Result<std::unique_ptr<EventStream>> Watch(const rest::WatchOptions& options,
                                             std::stop_token) override {
    watched_versions.push_back(options.resource_version);
    if (watches.empty()) return Fail("unexpected watch");
    auto answer = std::move(watches.front());
    watches.pop_front();
    if (!answer) return Fail(answer.error());
    return std::unique_ptr<EventStream>(std::make_unique<Stream>(clock_, std::move(*answer)));
  }

 private:
  class Stream : public EventStream {
   public:
    Stream(clock::FakeClock& clock, ScriptedWatch script)
        : clock_(clock), script_(std::move(script)) {}
    Result<std::optional<rest::WatchEvent>> Next(std::stop_token) override {
      clock_.Step(script_.age_per_event);
      if (next_ == script_.events.size()) return std::nullopt;
      auto& event = script_.events[next_++];
      if (!event) return Fail(event.error());
      return std::optional<rest::WatchEvent>(*event);
    }

   private:
    clock::FakeClock& clock_;
    ScriptedWatch script_;
    size_t next_ = 0;
  };
  clock::FakeClock& clock_;
};

class WatcherTest : public ::testing::Test {
 protected:
  WatcherTest()
      : lw_(std::make_shared<ScriptedListWatch>(clock_)),
        undecodable_(registry_.NewCounterVec("undecodable", "", {"r"}).WithLabelValues({"ops"})) {}

  Watcher New(int relist_after = 3) {
    return Watcher(lw_, WatcherOptions{
                            .decode = [](std::string_view text) -> Result<ObjectPtr> {
                              auto op = std::make_shared<Pod>();
                              if (auto ok = op->FromJsonText(text); !ok) return Fail(ok.error());
                              return ObjectPtr(std::move(op));
                            },
                            .page_size = 2,
                            .relist_after_watch_failures = relist_after,
                            .clock = clock_.Shared(),
                            .logger = logs_.Logger(),
                            .undecodable = &undecodable_,
                        });
  }

  // Steps until the watcher reports an event, an error, or `limit` steps.
  Watcher::Step Run(Watcher& w, int limit = 10) {
    for (int i = 0; i < limit; ++i) {
      Watcher::Step step = w.Next({});
      if (step.event || step.error) return step;
    }
    ADD_FAILURE() << "no event or error in " << limit << " steps";
    return {};
  }

  static std::vector<std::string> Names(const Watcher::Step& step) {
    std::vector<std::string> names;
    for (const ObjectPtr& o : std::get<Watcher::Relisted>(*step.event).objects) {
      names.push_back(o->GetName());
    }
    return names;
  }

  clock::FakeClock clock_;
  std::shared_ptr<ScriptedListWatch> lw_;
  testing::LogCapture logs_;
  metrics::Registry registry_;
  metrics::Counter& undecodable_;
};

TEST_F(WatcherTest, ListsPagesThenWatchesAndResumesFromTheLastVersion) {
  lw_->lists = {Page({Obj("a", "1"), Obj("b", "2")}, "", "c1"), Page({Obj("c", "3")}, "5")};
  lw_->watches = {
      ScriptedWatch{{Ev(rest::WatchEventType::Added, Obj("d", "6")),
                     Ev(rest::WatchEventType::Bookmark, {{"metadata", {{"resourceVersion", "8"}}}}),
                     Fail("connection reset")},
                    2s},
      ScriptedWatch{{Ev(rest::WatchEventType::Deleted, Obj("a", "9"))}, 2s},
  };
  Watcher w = New();
  EXPECT_EQ(w.StateName(), "empty");
  auto listed = Run(w);
  EXPECT_EQ(Names(listed), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(listed.healthy);
  EXPECT_EQ(w.StateName(), "listed");
  EXPECT_EQ(w.ResourceVersion(), "5");
  EXPECT_EQ(lw_->continue_tokens, (std::vector<std::string>{"", "c1"}));

  auto added = Run(w);
  ASSERT_TRUE(std::holds_alternative<Watcher::Applied>(*added.event));
  EXPECT_EQ(std::get<Watcher::Applied>(*added.event).object->GetName(), "d");
  EXPECT_TRUE(added.healthy);  // the first event of a watch
  EXPECT_EQ(w.StateName(), "watching");

  // The bookmark moves the version; the dropped stream resumes from it.
  auto deleted = Run(w);
  ASSERT_TRUE(std::holds_alternative<Watcher::Deleted>(*deleted.event));
  EXPECT_EQ(lw_->watched_versions, (std::vector<std::string>{"5", "8"}));
  EXPECT_EQ(w.ResourceVersion(), "9");
  EXPECT_EQ(lw_->continue_tokens.size(), 2u);  // no list again
}

// An expired continue token means a list from scratch: the pages read so
// far are dropped, not merged with the new list.
TEST_F(WatcherTest, ExpiredContinueTokenListsAgainFromScratch) {
  lw_->lists = {Page({Obj("a", "1"), Obj("b", "2")}, "", "c1"),
                Result<std::string>(Fail(NewResourceExpired("continue token expired"))),
                Page({Obj("b", "4"), Obj("c", "5")}, "", "c2"), Page({}, "6")};
  Watcher w = New();
  auto failed = Run(w);
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_TRUE(IsGone(*failed.error));
  EXPECT_EQ(w.StateName(), "empty");
  auto listed = Run(w);
  EXPECT_EQ(Names(listed), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(lw_->continue_tokens, (std::vector<std::string>{"", "c1", "", "c2"}));
  EXPECT_FALSE(logs_.Find("list continuation expired, listing again").empty());

  // A failure on the first page is retried as it is, not from scratch.
  lw_->lists = {Result<std::string>(Fail(NewInternalError("boom")))};
  Watcher again = New();
  EXPECT_TRUE(Run(again).error.has_value());
  EXPECT_EQ(again.StateName(), "listing");
}

// Items are read out of the page's text as they are; members in any order,
// a null item list and metadata of other types are what servers send. A page
// that is not a list fails the step and leaves the watcher listing.
TEST_F(WatcherTest, ReadsListPagesOfEveryShapeAndRefusesOthers) {
  // An escape in the item's text: the decoder reads the text as sent.
  const std::string a = R"({"kind":"Pod","metadata":{"name":"a\u00e9","resourceVersion":"1"}})";
  struct Case {
    std::string page;
    std::vector<std::string> names;
    std::string version;
    std::string error;  // empty: lists
  };
  const Case cases[] = {
      {R"({"metadata":{"resourceVersion":"5"},"items":null})", {}, "5", ""},
      {R"( {"items":[ )" + a +
           R"( ,{"metadata":{"name":"b","resourceVersion":"2"}}],"kind":)"
           R"("PodList","metadata":{"x":{"continue":"no"},"continue":7,"resourceVersion":"6"}} )",
       {"a\xc3\xa9", "b"},
       "6",
       ""},
      {R"({"metadata":{"resourceVersion":"5"}})", {}, "", "without an items array"},
      {R"({"items":{"metadata":42}})", {}, "", "without an items array"},
      {R"({"items":[)" + a, {}, "", "invalid list answer"},
      {R"({"items":[]} trailing)", {}, "", "invalid list answer"},
      {R"([1])", {}, "", "invalid list answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    lw_->lists = {c.page};
    Watcher w = New();
    auto step = Run(w);
    if (!c.error.empty()) {
      ASSERT_TRUE(step.error.has_value());
      EXPECT_THAT(step.error->Message(), ::testing::HasSubstr(c.error));
      EXPECT_EQ(w.StateName(), "listing");
      continue;
    }
    ASSERT_FALSE(step.error.has_value()) << step.error->Message();
    EXPECT_EQ(Names(step), c.names);
    EXPECT_EQ(w.ResourceVersion(), c.version);
  }
}

// How a watch ends decides whether it counted as a failure.
TEST_F(WatcherTest, AWatchThatEndsBeforeItsFirstEventWithinASecondIsAFailure) {
  struct Case {
    std::string name;
    ScriptedWatch watch;
    bool failure;
  };
  std::vector<Case> cases = {
      {"closed at once", ScriptedWatch{{}, 0ms}, true},
      {"dropped at once", ScriptedWatch{{Fail("reset")}, 10ms}, true},
      {"closed after a quiet minute", ScriptedWatch{{}, 60s}, false},
      {"dropped after a quiet minute", ScriptedWatch{{Fail("reset")}, 60s}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lw_->lists = {Page({}, "5")};
    lw_->watches = {c.watch};
    Watcher w = New();
    Run(w);      // the list
    w.Next({});  // opens the watch
    auto ended = w.Next({});
    EXPECT_EQ(ended.error.has_value(), c.failure);
    EXPECT_EQ(w.StateName(), "listed");
  }
}

// A server whose version counter went back answers every watch with an
// error that is not 410: after a few failures in a row the watcher lists
// again instead of retrying the same version for ever.
TEST_F(WatcherTest, RepeatedWatchFailuresListAgain) {
  Error too_large = NewInternalError("Too large resource version");
  lw_->lists = {Page({Obj("a", "10")}, "10"), Page({Obj("a", "2"), Obj("b", "3")}, "3")};
  lw_->watches = {
      Result<ScriptedWatch>(Fail(too_large)),
      ScriptedWatch{{ErrEv(too_large)}, 0ms},
      // A healthy watch between failures starts the count again.
      ScriptedWatch{
          {Ev(rest::WatchEventType::Bookmark, {{"metadata", {{"resourceVersion", "10"}}}}),
           ErrEv(too_large)},
          2s},
      Result<ScriptedWatch>(Fail(too_large)),
      ScriptedWatch{{}, 0ms},
  };
  Watcher w = New(3);
  Run(w);
  std::vector<std::string> states;
  for (int failures = 0; failures < 5;) {
    Watcher::Step step = w.Next({});
    if (step.error) {
      ++failures;
      states.push_back(std::string(w.StateName()));
    }
  }
  EXPECT_EQ(states, (std::vector<std::string>{"listed", "listed", "listed", "listed", "empty"}));
  auto relisted = Run(w);
  EXPECT_EQ(Names(relisted), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(w.ResourceVersion(), "3");
  EXPECT_EQ(lw_->watched_versions, (std::vector<std::string>(5, "10")));
  EXPECT_EQ(logs_.Find("watch failing repeatedly, listing again").size(), 1u);
}

TEST_F(WatcherTest, ResourceVersionTooOldListsAgainAtOnce) {
  lw_->lists = {Page({}, "5"), Page({}, "7"), Page({}, "9")};
  lw_->watches = {Result<ScriptedWatch>(Fail(NewResourceExpired("too old"))),
                  ScriptedWatch{{ErrEv(NewResourceExpired("too old"))}, 2s}};
  Watcher w = New();
  Run(w);
  for (std::string next_rv : {"7", "9"}) {
    auto failed = Run(w);
    ASSERT_TRUE(failed.error.has_value());
    EXPECT_EQ(w.StateName(), "empty");
    Run(w);
    EXPECT_EQ(w.ResourceVersion(), next_rv);
  }
}

// One object that does not decode is logged by name, counted and skipped;
// the list completes and the watch goes on past it.
TEST_F(WatcherTest, ObjectsThatDoNotDecodeAreSkipped) {
  lw_->lists = {Page({Obj("a", "1"), Broken("bad")}, "", "c1"), Page({Obj("b", "2")}, "5")};
  lw_->watches = {ScriptedWatch{{Ev(rest::WatchEventType::Added, Broken("worse")),
                                 Ev(rest::WatchEventType::Modified, Obj("b", "7"))},
                                2s}};
  Watcher w = New();
  EXPECT_EQ(Names(Run(w)), (std::vector<std::string>{"a", "b"}));
  auto applied = Run(w);
  ASSERT_FALSE(applied.error.has_value());
  EXPECT_EQ(std::get<Watcher::Applied>(*applied.event).object->GetName(), "b");
  EXPECT_EQ(undecodable_.Value(), 2);
  auto skipped = logs_.Find("skipping an object that does not decode");
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0].Attr("object"), "default/bad");
  EXPECT_EQ(skipped[1].Attr("object"), "default/worse");
  EXPECT_TRUE(skipped[0].Attr("error").has_value());
}

}  // namespace
}  // namespace jw::kube::cache
