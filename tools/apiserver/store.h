// The emulator's in-memory object store: objects per kind, one resource-version counter,
// a window of recent events and the watchers fed from it.
//
// Readers take a shared lock and get immutable snapshots (shared pointers to stored
// objects), so a GET never copies more than a pointer under the lock. Writers take the
// exclusive lock for the short time needed to check, serialise and publish, and hand each
// resulting event to the watchers' own queues; a watcher never blocks a writer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tools/apiserver/kinds.h"
#include "tools/apiserver/selector.h"
#include "tools/apiserver/status.h"

namespace jw::apiserver {

template <typename T>
using ApiResult = std::expected<T, ApiError>;

// One version of one object. Immutable once built.
struct StoredObject {
  nlohmann::json object;
  std::string text;  // object serialised once, served as is
  std::string ns;
  std::string name;
  Labels labels;
  int64_t resource_version = 0;
};
using ObjectPtr = std::shared_ptr<const StoredObject>;

// Builds a stored object from a complete object (metadata filled in).
ObjectPtr MakeStored(nlohmann::json object);

enum class EventType { Added, Modified, Deleted };
std::string_view EventTypeName(EventType type);

struct Event {
  EventType type = EventType::Added;
  int64_t resource_version = 0;
  int kind = 0;
  ObjectPtr object;    // new state; for Deleted the last state
  ObjectPtr previous;  // state before a Modified event
  std::string line;    // {"type":...,"object":...}\n
};
using EventPtr = std::shared_ptr<const Event>;
EventPtr MakeEvent(EventType type, int kind, ObjectPtr object, ObjectPtr previous);

// Why a watcher's stream ends.
enum class WatchEnd { None, Dropped, Overflow };

// The receiving end of one watch: a bounded queue of events of one kind.
class Watcher {
 public:
  Watcher(int kind, std::string ns, size_t queue_limit)
      : kind_(kind), ns_(std::move(ns)), limit_(queue_limit) {}

  int kind() const { return kind_; }
  const std::string& ns() const { return ns_; }

  // Waits up to `timeout` for events and takes all that are queued.
  std::vector<EventPtr> Take(std::chrono::milliseconds timeout);
  // Why the watcher ended, or None while it is open.
  WatchEnd Ended() const;
  void Close(WatchEnd why);
  bool QueueEmpty() const;

 private:
  friend class Store;
  void Push(EventPtr event, bool enforce_limit);

  const int kind_;
  const std::string ns_;
  const size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<EventPtr> queue_;
  WatchEnd end_ = WatchEnd::None;
};

// What a write decided after looking at the current object.
struct Mutation {
  enum class Action { Keep, Put, Remove };
  Action action = Action::Keep;
  ObjectPtr object;  // Put: the new version; Remove: the final state
};

// The largest object the store takes, as etcd's default request limit (1.5 MiB) allows.
inline constexpr size_t kMaxStoredObjectBytes = 1536 * 1024;

class Store {
 public:
  explicit Store(size_t window_size = 1000);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  int64_t ResourceVersion() const;
  void SetWindowSize(size_t size);

  ObjectPtr Get(const Kind& kind, std::string_view ns, std::string_view name) const;

  struct Page {
    std::vector<ObjectPtr> items;
    int64_t resource_version = 0;
    std::string next_key;    // empty when nothing follows
    int64_t remaining = -1;  // items after this page; -1 when unknown (filtered)
  };
  // Objects of `kind` in `ns` (all namespaces when empty) in key order, after `after_key`,
  // at most `limit` (0 = all) of those for which `match` holds (all when `match` is empty).
  Page List(const Kind& kind, std::string_view ns,
            const std::function<bool(const StoredObject&)>& match, size_t limit,
            std::string_view after_key) const;
  // The same as of resource version `rv` (at most the current one), rebuilt from the
  // window of events: every page of a paged list shows one moment. 410 Expired when the
  // window no longer reaches back that far.
  ApiResult<Page> ListAt(const Kind& kind, std::string_view ns,
                         const std::function<bool(const StoredObject&)>& match, size_t limit,
                         std::string_view after_key, int64_t rv) const;

  // Runs `decide` under the write lock with the current object (or null) and the resource
  // version a change would get, then applies its decision and emits the event. Returns the
  // object to answer with: the current one for Keep, the new one for Put, the final state
  // for Remove. With `dry_run` nothing is applied. An object above kMaxStoredObjectBytes
  // is refused as etcd refuses it.
  using Decide = std::function<ApiResult<Mutation>(const ObjectPtr& current, int64_t next_rv)>;
  ApiResult<ObjectPtr> Commit(const Kind& kind, std::string_view ns, std::string_view name,
                              const Decide& decide, bool dry_run = false);

  // Starts a watch of `kind` in `ns` (all when empty). With a resource version, queues the
  // events after it from the window (410 when the window no longer reaches back that far);
  // without, queues ADDED events for the current objects.
  ApiResult<std::shared_ptr<Watcher>> Watch(const Kind& kind, std::string_view ns,
                                            std::optional<int64_t> from_rv, size_t queue_limit);
  // The current resource version if `watcher` has taken every event up to it.
  std::optional<int64_t> IdleResourceVersion(const Watcher& watcher) const;
  void Unwatch(const std::shared_ptr<Watcher>& watcher);
  // Ends every open watch.
  void CloseWatchers(WatchEnd why);
  size_t WatcherCount() const;
  // Forgets the window of events: a watch from an earlier version gets 410.
  void ExpireWindow();

 private:
  using Objects = std::map<std::string, ObjectPtr, std::less<>>;
  void Publish(EventPtr event);

  mutable std::shared_mutex mu_;
  int64_t rv_ = 0;
  std::vector<Objects> objects_;  // by Kind::index
  std::deque<EventPtr> window_;
  size_t window_size_;
  int64_t window_base_ = 0;  // every event after this version is in the window

  mutable std::mutex watchers_mu_;
  std::vector<std::shared_ptr<Watcher>> watchers_;
};

}  // namespace jw::apiserver
