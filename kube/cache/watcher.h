// The watcher: the state machine that follows one kind on the API server.
//
//   Empty ──list──▶ Listing (continue token, objects so far)
//                      │ last page
//                      ▼
//   Listed (resource version) ──watch──▶ Watching (resource version, stream)
//      ▲                                        │
//      └──── stream closed or dropped ──────────┤
//   Empty ◀── resource version too old (410) ───┤
//   Empty ◀── continue token expired (410) ─────┤ (while listing)
//   Empty ◀── a few watch failures in a row ────┘
//
// A dropped stream resumes from the last resource version it saw; a version
// the server no longer has, an expired continue token, or a watch that keeps
// failing (a server whose version counter went back answers every watch
// with an error that is not 410) means listing again from scratch.
//
// Each call of Next advances the state by one step and says what the step
// found: a complete list, an object added, changed or deleted, a failure,
// or that the server answered as it should. The watcher neither sleeps nor
// touches a store: the informer waits out the back-off after a failure, and
// the reflector applies the events to the store.
//
// An object that does not decode is logged with its name and skipped (and
// counted), so that one bad object cannot keep the cache from syncing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kube/cache/list_watch.h"
#include "kube/cache/store.h"
#include "kube/metrics/registry.h"
#include "utils/clock/clock.h"
#include "utils/error/error.h"
#include "utils/log/log.h"

namespace jw::kube::cache {

struct WatcherOptions {
  // Decodes one object of the kind from its JSON text.
  std::function<Result<ObjectPtr>(std::string_view)> decode = nullptr;
  std::string label_selector = {};  // filters on the server
  std::int64_t page_size = 500;
  // Watches ask the server to end them after a random time in [min, 2*min),
  // so that connections do not outlive load balancers unnoticed.
  std::chrono::seconds min_watch_timeout{300};
  // Failed watches in a row (a watch that could not be opened, ended with an
  // error event, or ended before its first event within a second) after
  // which the watcher lists again.
  int relist_after_watch_failures = 3;
  // Reads the age of a watch.
  std::shared_ptr<clock::Clock> clock = clock::Real();
  log::Logger logger = log::Framework();
  // Counts the objects that did not decode; may be null.
  metrics::Counter* undecodable = nullptr;
};

class Watcher {
 public:
  // A complete list: the store becomes exactly these objects.
  struct Relisted {
    std::vector<ObjectPtr> objects;
  };
  // An object added or changed.
  struct Applied {
    ObjectPtr object;
  };
  // An object deleted (its last state).
  struct Deleted {
    ObjectPtr object;
  };
  using Event = std::variant<Relisted, Applied, Deleted>;

  // What one step found. A step may find nothing (it only moved on).
  struct Step {
    std::optional<Event> event = std::nullopt;
    // A failure: wait out the back-off before the next step.
    std::optional<Error> error = std::nullopt;
    // The server answered as it should (a list completed, a watch delivered
    // its first event or lasted): the back-off ends.
    bool healthy = false;
    // The server sent something: a list page, a watch event (a bookmark
    // too), the end of a watch. Its silence is what a stuck watch shows.
    bool heard = false;
  };

  Watcher(std::shared_ptr<ListWatch> list_watch, WatcherOptions options);

  // Advances by one step. Answers an empty step when `stop` was requested.
  Step Next(std::stop_token stop);

  // The resource version seen last (empty before the first list).
  const std::string& ResourceVersion() const { return resource_version_; }
  // "empty", "listing", "listed" or "watching".
  std::string_view StateName() const;

 private:
  struct Empty {};
  struct Listing {
    std::string continue_token;
    std::vector<ObjectPtr> objects;
  };
  struct Listed {};
  struct Watching {
    std::unique_ptr<EventStream> stream;
    clock::Clock::TimePoint opened;
    bool saw_event = false;
  };
  using State = std::variant<Empty, Listing, Listed, Watching>;

  Step Advance(Empty, std::stop_token stop);
  Step Advance(Listing& state, std::stop_token stop);
  Step Advance(Listed, std::stop_token stop);
  Step Advance(Watching& state, std::stop_token stop);

  // A watch failed: back to Listed, or to Empty after too many in a row.
  Step WatchFailed(Error error);
  // The version is too old (410): list again.
  Step Expired(Error error);
  // Decodes an object from its text; one that does not decode is logged,
  // counted and answered as null, and its resource version (if readable)
  // goes into `skipped_version`.
  ObjectPtr DecodeOrSkip(std::string_view text, std::string_view where,
                         std::string* skipped_version = nullptr);

  const std::shared_ptr<ListWatch> list_watch_;
  const WatcherOptions options_;
  State state_ = Empty{};
  std::string resource_version_;
  int watch_failures_ = 0;
};

}  // namespace jw::kube::cache
