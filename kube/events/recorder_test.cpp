#include "kube/events/recorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "kube/testing/emulator.h"
#include "kube/testing/log_capture.h"
#include "kube/testing/pod.h"

namespace jw::kube::events {
namespace {

using namespace std::chrono_literals;
using testing::Pod;

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::StartEmulator();
    ASSERT_TRUE(server_);
    client_ = testing::ClientFor(*server_);
    auto pod = testing::CreateObject(testing::ResourcesOf<Pod>(client_), testing::NewPod("p"));
    ASSERT_TRUE(pod.has_value());
    pod_ = *pod;
  }
  void TearDown() override { Stop(); }

  void Start(RecorderOptions options = {}) {
    options.reporting_controller = "jobwarden";
    options.reporting_instance = "agent-a";
    options.clock = clock_.Shared();
    recorder_ = std::make_unique<Recorder>(client_, testing::PodScheme(), logs_.Logger(),
                                           &registry_, std::move(options));
  }
  void Run() {
    running_ = std::jthread([this](std::stop_token stop) { (void)recorder_->Run(stop); });
  }
  void Stop() {
    if (running_.joinable()) {
      running_.request_stop();
      running_.join();
    }
  }
  nlohmann::json Events() {
    auto body = client_->Do({.path = "/apis/events.k8s.io/v1/namespaces/default/events"});
    if (!body) return nlohmann::json::array();
    return nlohmann::json::parse(*body)["items"];
  }
  // Waits until `count` events are stored; answers them.
  nlohmann::json WaitForEvents(size_t count) {
    nlohmann::json items;
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(10ms)) {
      items = Events();
      if (items.size() >= count) break;
    }
    return items;
  }
  // The recorder counts a write once its answer is in, a moment after the
  // event is visible to others: waits until the metrics show `expected`,
  // and answers what they show then.
  std::string WaitForMetrics(std::string_view expected) {
    std::string text;
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(10ms)) {
      text = registry_.Expose();
      if (text.find(expected) != std::string::npos) break;
    }
    return text;
  }
  // The stored event with this reason (null when none).
  nlohmann::json WithReason(const nlohmann::json& items, std::string_view reason) {
    for (const auto& item : items) {
      if (item.value("reason", "") == reason) return item;
    }
    return nullptr;
  }
  // Waits until the event of `reason` has a series of `count`.
  bool WaitForSeries(std::string_view reason, int count) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(10ms)) {
      nlohmann::json event = WithReason(Events(), reason);
      if (event.is_object() && event.contains("series") && event["series"]["count"] == count) {
        return true;
      }
    }
    return false;
  }

  std::unique_ptr<apiserver::Server> server_;
  std::shared_ptr<rest::RESTClient> client_;
  Pod pod_;
  jw::clock::FakeClock clock_;
  testing::LogCapture logs_;
  metrics::Registry registry_;
  std::unique_ptr<Recorder> recorder_;
  std::jthread running_;
};

TEST_F(RecorderTest, WritesEventsAsThePlatformDoesAndCountsRepeatsIntoTheirSeries) {
  Start();
  Run();
  recorder_->Event(pod_, kNormal, "Claimed", "Claim", "claimed by agent agent-a");
  recorder_->Event(pod_, kWarning, "Failed", "Finish", std::string(3000, 'x'));
  // Notes quote procedures, whose bytes need not be UTF-8.
  recorder_->Event(pod_, kWarning, "NotReady", "Retry", "not \xff ready");
  nlohmann::json items = WaitForEvents(3);
  ASSERT_EQ(items.size(), 3u) << items.dump();
  EXPECT_EQ(WithReason(items, "NotReady")["note"], "not \xEF\xBF\xBD ready");

  nlohmann::json claimed = WithReason(items, "Claimed");
  ASSERT_TRUE(claimed.is_object()) << items.dump();
  EXPECT_EQ(claimed["type"], "Normal");
  EXPECT_EQ(claimed["action"], "Claim");
  EXPECT_EQ(claimed["note"], "claimed by agent agent-a");
  EXPECT_EQ(claimed["reportingController"], "jobwarden");
  EXPECT_EQ(claimed["reportingInstance"], "agent-a");
  EXPECT_EQ(claimed["regarding"], (nlohmann::json{{"apiVersion", "v1"},
                                                  {"kind", "Pod"},
                                                  {"namespace", "default"},
                                                  {"name", "p"},
                                                  {"uid", pod_.GetUID()},
                                                  {"resourceVersion", pod_.GetResourceVersion()}}));
  EXPECT_EQ(claimed["metadata"]["namespace"], "default");
  EXPECT_TRUE(std::regex_match(claimed["metadata"]["name"].get<std::string>(),
                               std::regex(R"(p\.[0-9a-f]+)")));
  EXPECT_TRUE(std::regex_match(claimed["eventTime"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));
  EXPECT_FALSE(claimed.contains("series"));
  nlohmann::json failed = WithReason(items, "Failed");
  EXPECT_EQ(failed["type"], "Warning");
  EXPECT_EQ(failed["note"].get<std::string>().size(), kMaxNoteBytes);

  // Repeats are summed and written once the patch interval has passed. The
  // queue is handled in order: once the marker is stored, so are the repeats.
  for (int i = 0; i < 3; ++i) recorder_->Event(pod_, kNormal, "Claimed", "Claim", "again");
  recorder_->Event(pod_, kNormal, "Marker", "Test", "");
  ASSERT_EQ(WaitForEvents(4).size(), 4u);
  EXPECT_FALSE(WithReason(Events(), "Claimed").contains("series"));
  clock_.Step(30s);
  ASSERT_TRUE(WaitForSeries("Claimed", 4)) << Events().dump();
  recorder_->Event(pod_, kNormal, "Claimed", "Claim", "again");
  clock_.Step(30s);
  ASSERT_TRUE(WaitForSeries("Claimed", 5)) << Events().dump();
  nlohmann::json series = WithReason(Events(), "Claimed");
  EXPECT_EQ(series["note"], "claimed by agent agent-a");  // the first one stands for the series
  EXPECT_EQ(Events().size(), 4u);

  // A series ends once it has been quiet for its time to live.
  clock_.Step(7min);
  recorder_->Event(pod_, kNormal, "Claimed", "Claim", "much later");
  items = WaitForEvents(5);
  EXPECT_EQ(items.size(), 5u);
  std::string text = WaitForMetrics("event_recorder_written_total{verb=\"create\"} 5");
  EXPECT_THAT(text, ::testing::HasSubstr("event_recorder_written_total{verb=\"create\"} 5"));
  EXPECT_THAT(text, ::testing::HasSubstr("event_recorder_written_total{verb=\"patch\"} 2"));
}

// The server no longer has the event of a series (events expire): the
// series goes on in a new event that carries the count.
TEST_F(RecorderTest, ASeriesWhoseEventIsGoneStartsANewOne) {
  Start();
  Run();
  recorder_->Event(pod_, kNormal, "NotReady", "Retry", "retry in 10s");
  nlohmann::json items = WaitForEvents(1);
  ASSERT_EQ(items.size(), 1u);
  std::string first = items[0]["metadata"]["name"];
  ASSERT_TRUE(client_
                  ->Do({.method = "DELETE",
                        .path = "/apis/events.k8s.io/v1/namespaces/default/events/" + first})
                  .has_value());
  recorder_->Event(pod_, kNormal, "NotReady", "Retry", "retry in 10s");
  clock_.Step(30s);
  ASSERT_TRUE(WaitForSeries("NotReady", 2)) << Events().dump();
  items = Events();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_NE(items[0]["metadata"]["name"], first);
  EXPECT_EQ(items[0]["note"], "retry in 10s");
}

// The cache holds what a repeat may continue, up to its capacity: the event
// seen longest ago goes first, and a repeat of it is written anew.
TEST_F(RecorderTest, TheCacheForgetsTheEventSeenLongestAgoFirst) {
  Start({.cache_capacity = 2});
  Run();
  recorder_->Event(pod_, kNormal, "One", "Test", "");
  recorder_->Event(pod_, kNormal, "Two", "Test", "");
  ASSERT_EQ(WaitForEvents(2).size(), 2u);
  recorder_->Event(pod_, kNormal, "One", "Test", "");  // One is now seen last
  recorder_->Event(pod_, kNormal, "Three", "Test", "");
  ASSERT_EQ(WaitForEvents(3).size(), 3u);
  clock_.Step(30s);
  ASSERT_TRUE(WaitForSeries("One", 2)) << Events().dump();
  recorder_->Event(pod_, kNormal, "Two", "Test", "");    // forgotten: a new event
  recorder_->Event(pod_, kNormal, "Three", "Test", "");  // still a series
  clock_.Step(30s);
  ASSERT_TRUE(WaitForSeries("Three", 2)) << Events().dump();
  nlohmann::json items = Events();
  int twos = 0;
  for (const auto& item : items) twos += item["reason"] == "Two" ? 1 : 0;
  EXPECT_EQ(twos, 2) << items.dump();
  EXPECT_EQ(items.size(), 4u) << items.dump();
}

// Event never waits: a full queue drops, and so does a refused write; both
// are counted, and the recorder goes on with the next event.
TEST_F(RecorderTest, DropsWhatCannotBeQueuedOrWrittenAndCountsIt) {
  Start({.queue_capacity = 2});
  for (const char* reason : {"One", "Two", "Three"}) {
    recorder_->Event(pod_, kNormal, reason, "Test", "");
  }
  EXPECT_THAT(registry_.Expose(),
              ::testing::HasSubstr("event_recorder_dropped_total{reason=\"queue_full\"} 1"));
  server_->faults().FailNext({.count = 1, .code = 403, .verbs = {"create"}, .path = "/events"});
  Run();
  nlohmann::json items = WaitForEvents(1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["reason"], "Two");
  recorder_->Event(pod_, kNormal, "Four", "Test", "");
  EXPECT_EQ(WaitForEvents(2).size(), 2u);
  std::string text = WaitForMetrics("event_recorder_written_total{verb=\"create\"} 2");
  EXPECT_THAT(text,
              ::testing::HasSubstr("event_recorder_dropped_total{reason=\"write_failed\"} 1"));
  EXPECT_THAT(text, ::testing::HasSubstr("event_recorder_written_total{verb=\"create\"} 2"));
}

}  // namespace
}  // namespace jw::kube::events
