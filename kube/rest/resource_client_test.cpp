// The client against the API server emulator, over TLS with a bearer token,
// configured from the kubeconfig the emulator writes, as a user would run it.
#include "kube/rest/resource_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "kube/errors/status.h"
#include "kube/rest/kubeconfig.h"
#include "kube/rest/test_support.h"
#include "tools/apiserver/server.h"

namespace jw::kube::rest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

const Resource kOperations{"service.ovix.io", "v1", "operations", true};

// Builds a minimal object in namespace "default". Labels default to an empty object, not null, so
// the field keeps its type when a test sets none.
nlohmann::json Operation(std::string_view name, std::string_view procedure = "deploy",
                         nlohmann::json labels = nlohmann::json::object()) {
  return {{"apiVersion", "service.ovix.io/v1"},
          {"kind", "Operation"},
          {"metadata", {{"name", name}, {"namespace", "default"}, {"labels", labels}}},
          {"spec", {{"procedure", procedure}}}};
}

// The object must have metadata.name: on a const document, operator[] does not check for a missing
// key. The same holds for Version below.
std::string Name(const nlohmann::json& object) {
  return object["metadata"]["name"];
}
std::string Version(const nlohmann::json& object) {
  return object["metadata"]["resourceVersion"];
}

// Each test gets a fresh emulator, kubeconfig and client, so names such as "op-1" can be reused
// and no test depends on another's objects.
class ResourceClientOnEmulator : public ::testing::Test {
 protected:
  // The order matters: the server writes the kubeconfig, the loader reads it, and the client is
  // made from the result. A failed ASSERT ends the setup, and the test body is then not run.
  void SetUp() override {
    apiserver::Options options;
    options.kubeconfig_path = dir_ / "kubeconfig";
    // Frequent bookmarks make it likely that a watch which asks for them sees some between real
    // events, which Collect has to skip.
    options.bookmark_interval = std::chrono::milliseconds(50);
    auto server = apiserver::Server::Start(options);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);

    LoadEnvironment env;
    env.kubeconfig = options.kubeconfig_path;
    auto config = LoadDefault(env);
    ASSERT_TRUE(config) << config.error().Message();
    config_ = *config;
    // Short waits keep the retry test quick, although one of its faults asks for a delay of a full
    // second.
    config_.retry.initial_backoff = std::chrono::milliseconds(5);
    config_.retry.max_retry_after = std::chrono::milliseconds(50);
    // Set before the client is made from this config. Each attempt is recorded, not each call,
    // which is how the tests count retries; the lock guards the list shared with TakeObserved.
    config_.observer = [this](std::string_view method, int code) {
      std::lock_guard lock(mu_);
      observed_.push_back(fmt::format("{} {}", method, code));
    };
    auto client = RESTClient::New(config_);
    ASSERT_TRUE(client) << client.error().Message();
    ops_ = std::make_unique<ResourceClient>(*client, kOperations);
  }

  std::vector<std::string> TakeObserved() {
    std::lock_guard lock(mu_);
    // Takes the record and leaves an empty one, so each check sees only the requests since the
    // last.
    return std::exchange(observed_, {});
  }

  // Events of `watch` until `count` arrived (bookmarks skipped).
  std::vector<WatchEvent> Collect(WatchStream& watch, size_t count) {
    std::vector<WatchEvent> events;
    while (events.size() < count) {
      auto event = watch.Next();
      // EXPECT, not ASSERT, because a fatal assertion cannot be used in a function that returns a
      // value; the next line leaves the loop instead.
      EXPECT_TRUE(event) << event.error().Message();
      // Stops on an error or at the end of the stream, so fewer events than asked for may come
      // back; callers check what they got.
      if (!event || !*event) break;
      // The three stars go through the result, the optional and then to the event, which is moved
      // out.
      if ((*event)->type != WatchEventType::Bookmark) events.push_back(std::move(**event));
    }
    return events;
  }

  // Declared first and so destroyed last: the directory outlives the server that wrote its
  // kubeconfig there.
  TempDir dir_;
  std::unique_ptr<apiserver::Server> server_;
  Config config_;
  std::unique_ptr<ResourceClient> ops_;
  std::mutex mu_;
  std::vector<std::string> observed_;
};

// One object goes through its whole life, each step using the version the step before returned.
TEST_F(ResourceClientOnEmulator, CreatesReadsUpdatesPatchesAndDeletes) {
  EXPECT_THAT(config_.host, HasSubstr("https://127.0.0.1:"));
  EXPECT_FALSE(config_.bearer_token.empty());

  // The empty namespace makes Create take "default" from the metadata; the read from "default"
  // further down confirms where it went.
  auto created = ops_->Create("", Operation("op-1"));
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(Name(*created), "op-1");
  EXPECT_FALSE(Version(*created).empty());
  EXPECT_FALSE(created->at("metadata").value("uid", "").empty());

  auto again = ops_->Create("default", Operation("op-1"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsAlreadyExists(again.error()));
  EXPECT_EQ(again.error().Message(), "operations.service.ovix.io \"op-1\" already exists");

  auto got = ops_->Get("default", "op-1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Version(*got), Version(*created));

  // The copy keeps the resourceVersion just read, so the server accepts the update; the new
  // version must then differ.
  nlohmann::json changed = *got;
  changed["spec"]["procedure"] = "mod::plan";
  auto updated = ops_->Update(changed);
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ((*updated)["spec"]["procedure"], "mod::plan");
  EXPECT_NE(Version(*updated), Version(*got));

  // Starts from the updated object, not from the one first read, whose version is stale by now.
  nlohmann::json with_status = *updated;
  with_status["status"] = {{"phase", "running"}, {"reason", "started"}};
  auto status = ops_->UpdateStatus(with_status);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ((*status)["status"]["phase"], "running");

  // A merge patch by default, sent as {"metadata":{"labels":{"agent":"a1"}}}. Fields it does not
  // name stay, which the check of the status phase confirms.
  auto patched = ops_->Patch("default", "op-1", {{"metadata", {{"labels", {{"agent", "a1"}}}}}});
  ASSERT_TRUE(patched) << patched.error().Message();
  EXPECT_EQ((*patched)["metadata"]["labels"]["agent"], "a1");
  EXPECT_EQ((*patched)["status"]["phase"], "running");

  ASSERT_TRUE(ops_->Delete("default", "op-1"));
  auto gone = ops_->Get("default", "op-1");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error()));
  EXPECT_EQ(gone.error().Message(), "operations.service.ovix.io \"op-1\" not found");
  // Deleting twice is an error and not a silent success, so callers that only want the object gone
  // must accept NotFound.
  auto delete_again = ops_->Delete("default", "op-1");
  ASSERT_FALSE(delete_again);
  EXPECT_TRUE(IsNotFound(delete_again.error()));
}

TEST_F(ResourceClientOnEmulator, StaleUpdatesConflictAndBadObjectsAreInvalid) {
  auto created = ops_->Create("default", Operation("op-1"));
  ASSERT_TRUE(created) << created.error().Message();
  nlohmann::json first = *created;
  first["spec"]["procedure"] = "one";
  // This update moves the object past the version that *created still holds, which sets up the
  // conflict.
  ASSERT_TRUE(ops_->Update(first));

  nlohmann::json stale = *created;  // still the old resourceVersion
  stale["spec"]["procedure"] = "two";
  auto conflict = ops_->Update(stale);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(IsConflict(conflict.error()));
  EXPECT_EQ(
      conflict.error().Message(),
      "Operation cannot be fulfilled on operations.service.ovix.io \"op-1\": the object has been "
      "modified; please apply your changes to the latest version and try again");

  // Capitals and underscores are not allowed in such names. The server finds this out, not the
  // client, which sends any name in the object.
  auto invalid = ops_->Create("default", Operation("Not_A_Name"));
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(IsInvalid(invalid.error()));
  EXPECT_THAT(invalid.error().Message(),
              HasSubstr("Operation.service.ovix.io \"Not_A_Name\" is invalid"));
  const Status* status = StatusOf(invalid.error());
  // Both the status and its details may be absent, so they are checked before the causes are read.
  ASSERT_TRUE(status && status->Details);
  ASSERT_FALSE(status->Details->Causes.empty());
  EXPECT_EQ(status->Details->Causes[0].Field, "metadata.name");
}

TEST_F(ResourceClientOnEmulator, ListsPageByPageWithSelectors) {
  std::set<std::string> web;
  // Even numbers are web, odd ones db: op-0, op-2, op-4 and op-6 against op-1, op-3 and op-5.
  for (int i = 0; i < 7; ++i) {
    std::string name = fmt::format("op-{}", i);
    std::string tier = i % 2 == 0 ? "web" : "db";
    if (tier == "web") web.insert(name);
    ASSERT_TRUE(ops_->Create("default", Operation(name, "deploy", {{"tier", tier}})));
  }
  std::vector<std::string> names;
  std::vector<size_t> page_sizes;
  std::set<std::string> versions;
  ListOptions options;
  options.limit = 3;
  do {
    auto page = ops_->List("default", options);
    // Being fatal, this also ends the loop on a failed page; the token would otherwise never
    // advance.
    ASSERT_TRUE(page) << page.error().Message();
    page_sizes.push_back((*page)["items"].size());
    for (const auto& item : (*page)["items"]) names.push_back(Name(item));
    versions.insert((*page)["metadata"]["resourceVersion"].get<std::string>());
    // The last page may lack the key; the default of an empty string then ends the loop. The same
    // options are reused, so the limit holds for each page.
    options.continue_token = (*page)["metadata"].value("continue", "");
  } while (!options.continue_token.empty());
  // Seven objects at three a page give 3, 3 and 1. With seven distinct names as well, no object
  // was repeated or left out.
  EXPECT_THAT(page_sizes, ElementsAre(3, 3, 1));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 7u);
  EXPECT_EQ(versions.size(), 1u);  // every page is of the same snapshot

  // Spaces, brackets, commas and the exclamation mark make this a test of the escaping too:
  // unescaped, the selector would not survive in the URL. The empty namespace lists all of them.
  auto selected = ops_->List("", ListOptions{.label_selector = "tier in (web),tier!=db"});
  ASSERT_TRUE(selected) << selected.error().Message();
  std::set<std::string> got;
  for (const auto& item : (*selected)["items"]) got.insert(Name(item));
  EXPECT_EQ(got, web);

  // The client does not parse selectors, so the malformed one reaches the server and comes back as
  // a bad request.
  auto bad = ops_->List("default", ListOptions{.label_selector = "tier in (("});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsBadRequest(bad.error())) << bad.error().Message();
}

TEST_F(ResourceClientOnEmulator, WatchesAndResumesFromAResourceVersion) {
  // The list gives the version to watch from. Anything created after it must show up in the watch,
  // even if the stream opens a little later.
  auto list = ops_->List("default");
  ASSERT_TRUE(list) << list.error().Message();
  std::string list_version = (*list)["metadata"]["resourceVersion"];

  auto watch = ops_->Watch(
      "default", WatchOptions{.resource_version = list_version, .allow_watch_bookmarks = true});
  ASSERT_TRUE(watch) << watch.error().Message();
  auto a = ops_->Create("default", Operation("a"));
  ASSERT_TRUE(a);
  auto events = Collect(*watch, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, WatchEventType::Added);
  // Taken from the event itself: this is the point from which the second watch resumes.
  std::string seen = Version(nlohmann::json::parse(events[0].object));

  // Stop watching; changes happen meanwhile; a new watch from the last seen
  // version gets exactly the missed ones, in order.
  *watch = WatchStream(nullptr, "");
  // The version from creation is still current, as nothing has touched "a" since, so this update
  // does not conflict.
  nlohmann::json changed = *a;
  changed["spec"]["procedure"] = "changed";
  ASSERT_TRUE(ops_->Update(changed));
  ASSERT_TRUE(ops_->Create("default", Operation("b")));
  ASSERT_TRUE(ops_->Delete("default", "a"));

  auto resumed = ops_->Watch("default", WatchOptions{.resource_version = seen});
  ASSERT_TRUE(resumed) << resumed.error().Message();
  std::vector<std::string> what;
  for (const WatchEvent& e : Collect(*resumed, 3)) {
    what.push_back(fmt::format("{} {}", ToString(e.type), Name(nlohmann::json::parse(e.object))));
  }
  // The creation of "a" is missing because the watch starts after the version seen, not at it.
  EXPECT_THAT(what, ElementsAre("MODIFIED a", "ADDED b", "DELETED a"));
}

TEST_F(ResourceClientOnEmulator, AnExpiredVersionEndsTheWatchWithGone) {
  auto created = ops_->Create("default", Operation("a"));
  ASSERT_TRUE(created);
  std::string old = Version(*created);
  // Moves the server on, so that the saved version is an old one when the window expires.
  ASSERT_TRUE(ops_->Create("default", Operation("b")));
  server_->ExpireWindow();

  auto watch = ops_->Watch("default", WatchOptions{.resource_version = old});
  // Opening succeeds even with an expired version; the failure arrives as the first event. A
  // caller must look at events as well as at this result to know when to list again.
  ASSERT_TRUE(watch) << watch.error().Message();
  auto event = watch->Next();
  ASSERT_TRUE(event) << event.error().Message();
  ASSERT_TRUE(*event);
  EXPECT_EQ((*event)->type, WatchEventType::Error);
  ASSERT_TRUE((*event)->error);
  EXPECT_TRUE(IsResourceExpired(*(*event)->error));
  EXPECT_TRUE(IsGone(*(*event)->error));
  auto end = watch->Next();
  ASSERT_TRUE(end) << end.error().Message();
  // After the error event the stream ends cleanly: a successful result holding no event.
  EXPECT_FALSE(*end);
}

TEST_F(ResourceClientOnEmulator, WatchesEndWhenTheServerSaysSoOrWhenStopped) {
  // No bookmarks are asked for and nothing changes, so the first thing Next can return is the end
  // of the stream.
  auto timed = ops_->Watch("default", WatchOptions{.timeout_seconds = 1});
  ASSERT_TRUE(timed) << timed.error().Message();
  auto start = Clock::now();
  auto end = timed->Next();
  ASSERT_TRUE(end) << end.error().Message();
  EXPECT_FALSE(*end);
  // The client's own limit would be 1 + 30 = 31 seconds, so ending within 5 shows that the server
  // closed the watch.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

  auto idle = ops_->Watch("default");
  ASSERT_TRUE(idle);
  std::stop_source stop;
  // The stop source is declared first and the thread joins when destroyed, so the captured
  // reference stays valid. The delay lets Next block before the stop arrives.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  start = Clock::now();
  auto stopped = idle->Next(stop.get_token());
  // Stopping counts as a normal end, not as an error.
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_FALSE(*stopped);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));

  // A dropped connection ends the stream (cleanly or with an error), never hangs.
  auto dropped = ops_->Watch("default");
  ASSERT_TRUE(dropped);
  std::jthread dropper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server_->DropWatches();
  });
  start = Clock::now();
  Result<std::optional<WatchEvent>> last;
  // Reads past any events until an error or the end; either is accepted, and only the time taken
  // is checked.
  do {
    last = dropped->Next();
  } while (last && *last);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

TEST_F(ResourceClientOnEmulator, RetriesThrottledAndUnavailableAnswers) {
  ASSERT_TRUE(ops_->Create("default", Operation("a")));
  // Drops the record of the creation above, so the next check starts with the faulty requests.
  TakeObserved();

  // No verbs are given, so the fault hits whatever comes next: two attempts of the same Get fail
  // and the third succeeds, within one call.
  server_->faults().FailNext({.count = 2, .code = 429, .retry_after_seconds = 1});
  auto throttled = ops_->Get("default", "a");
  EXPECT_TRUE(throttled) << throttled.error().Message();
  EXPECT_THAT(TakeObserved(), ElementsAre("GET 429", "GET 429", "GET 200"));

  // A create is retried after 429 too: the server turned the request away, so repeating it does
  // not make a second object.
  server_->faults().FailNext({.count = 1, .code = 429, .verbs = {"create"}});
  EXPECT_TRUE(ops_->Create("default", Operation("b")));
  EXPECT_THAT(TakeObserved(), ElementsAre("POST 429", "POST 201"));

  server_->faults().FailNext({.count = 1, .code = 503, .verbs = {"list"}});
  EXPECT_TRUE(ops_->List("default"));
  EXPECT_THAT(TakeObserved(), ElementsAre("GET 503", "GET 200"));

  // Limited to status updates, so the Get in between neither fails nor uses up the fault.
  server_->faults().FailNext({.count = 1, .code = 500, .verbs = {"update/status"}});
  auto current = ops_->Get("default", "a");
  ASSERT_TRUE(current);
  auto failed = ops_->UpdateStatus(*current);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(IsInternalError(failed.error()));
  // A single PUT: unlike 429 and 503 above, this 500 goes straight back to the caller.
  EXPECT_THAT(TakeObserved(), ElementsAre("GET 200", "PUT 500"));

  // Ten failures are meant to outlast the retries, so that the call gives up with the last
  // answer's error.
  server_->faults().FailNext({.count = 10, .code = 429, .verbs = {"get"}});
  auto exhausted = ops_->Get("default", "a");
  ASSERT_FALSE(exhausted);
  EXPECT_TRUE(IsTooManyRequests(exhausted.error()));
  // The first attempt plus every retry allowed: with max_retries at 4, for example, that would be
  // 5 requests.
  EXPECT_EQ(TakeObserved().size(), static_cast<size_t>(config_.retry.max_retries + 1));
  server_->faults().Clear();
}

TEST_F(ResourceClientOnEmulator, AWrongTokenIsUnauthorized) {
  // A copy, so the fixture's own config keeps the valid token; host and TLS settings stay the
  // same, leaving the token as the only difference.
  Config config = config_;
  config.bearer_token = "not-the-token";
  auto client = RESTClient::New(config);
  ASSERT_TRUE(client);
  auto got = ResourceClient(*client, kOperations).List("default");
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsUnauthorized(got.error())) << got.error().Message();
}

}  // namespace
}  // namespace jw::kube::rest
