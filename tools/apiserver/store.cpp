/*
 * Holds the objects in one ordered map per kind and tells watchers about changes. Commit is the
 * single write path: under the exclusive lock it assigns the next version, updates the map and
 * hands an event to Publish, which adds it to a bounded window and to the matching watcher queues.
 * ListAt uses that window to rebuild an older state, and Watch uses it to replay missed events.
 * Locks are taken in the order `mu_`, `watchers_mu_`, then a watcher's own mutex; reversing it can
 * deadlock.
 */
#include "tools/apiserver/store.h"

#include <algorithm>
#include <charconv>
#include <set>

namespace jw::apiserver {

using nlohmann::json;

namespace {

// The slash is there even when a part is empty. Key("dev", "") gives "dev/", a prefix that matches
// "dev/a" but not "dev2/a".
std::string Key(std::string_view ns, std::string_view name) {
  std::string key;
  key.reserve(ns.size() + name.size() + 1);
  key.append(ns).append("/").append(name);
  return key;
}

// Gives 0 when the version is missing, not a string, has no leading digits or overflows, because
// from_chars then leaves `v` untouched.
int64_t ParseRV(const json& metadata) {
  auto it = metadata.find("resourceVersion");
  if (it == metadata.end() || !it->is_string()) return 0;
  const std::string& s = it->get_ref<const std::string&>();
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

ObjectPtr MakeStored(json object) {
  auto stored = std::make_shared<StoredObject>();
  // `metadata` has to be an object, as value() throws on other JSON types. `meta` points into
  // `object` and must not be used after the move below.
  const json& meta = object["metadata"];
  stored->ns = meta.value("namespace", "");
  stored->name = meta.value("name", "");
  stored->resource_version = ParseRV(meta);
  if (auto it = meta.find("labels"); it != meta.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      if (v.is_string()) stored->labels.emplace_back(k, v.get<std::string>());
    }
    std::sort(stored->labels.begin(), stored->labels.end());
  }
  // Serialised once, before the move empties `object`; MakeEvent and the size check in Commit
  // reuse this text.
  stored->text = object.dump();
  stored->object = std::move(object);
  return stored;
}

std::string_view EventTypeName(EventType type) {
  switch (type) {
    case EventType::Added:
      return "ADDED";
    case EventType::Modified:
      return "MODIFIED";
    case EventType::Deleted:
      return "DELETED";
  }
  return "ERROR";
}

EventPtr MakeEvent(EventType type, int kind, ObjectPtr object, ObjectPtr previous) {
  auto event = std::make_shared<Event>();
  event->type = type;
  event->kind = kind;
  // Taken from the object, so the window stays sorted only if each object carries the version that
  // Commit offered for it. The binary searches in ListAt and Watch depend on that order.
  event->resource_version = object->resource_version;
  // The text around the object is at most 30 bytes, with MODIFIED as the longest name, so 32 spare
  // bytes avoid a second allocation.
  event->line.reserve(object->text.size() + 32);
  event->line.append("{\"type\":\"").append(EventTypeName(type)).append("\",\"object\":");
  event->line.append(object->text).append("}\n");
  event->object = std::move(object);
  event->previous = std::move(previous);
  return event;
}

// ---- Watcher ----

std::vector<EventPtr> Watcher::Take(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Wakes for an event or for the end of the stream. An empty result can mean either a timeout or
  // an end, and Ended tells them apart.
  cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || end_ != WatchEnd::None; });
  std::vector<EventPtr> out(std::make_move_iterator(queue_.begin()),
                            std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

WatchEnd Watcher::Ended() const {
  std::lock_guard lock(mu_);
  return end_;
}

void Watcher::Close(WatchEnd why) {
  {
    std::lock_guard lock(mu_);
    // The first reason stays: an Unwatch after an overflow still reports Overflow.
    if (end_ == WatchEnd::None) end_ = why;
    queue_.clear();
  }
  cv_.notify_all();
}

bool Watcher::QueueEmpty() const {
  std::lock_guard lock(mu_);
  return queue_.empty();
}

void Watcher::Push(EventPtr event, bool enforce_limit) {
  {
    std::lock_guard lock(mu_);
    if (end_ != WatchEnd::None) return;
    // Watch replays with the limit off, so a long backlog does not end the stream at once. The
    // backlog still counts afterwards: with a limit of 2 and two unread events, the next live one
    // overflows.
    if (enforce_limit && queue_.size() >= limit_) {
      // A consumer this far behind would only fall further back; end its stream so that
      // it starts over from a fresh list.
      end_ = WatchEnd::Overflow;
      queue_.clear();
    } else {
      queue_.push_back(std::move(event));
    }
  }
  cv_.notify_one();
}

// ---- Store ----

Store::Store(size_t window_size) : objects_(Kinds().size()), window_size_(window_size) {}

int64_t Store::ResourceVersion() const {
  std::shared_lock lock(mu_);
  return rv_;
}

void Store::SetWindowSize(size_t size) {
  std::unique_lock lock(mu_);
  window_size_ = std::max<size_t>(size, 1);
  while (window_.size() > window_size_) {
    // The base is the version of the newest event dropped, so it has to be read before the pop.
    window_base_ = window_.front()->resource_version;
    window_.pop_front();
  }
}

ObjectPtr Store::Get(const Kind& kind, std::string_view ns, std::string_view name) const {
  std::string key = Key(ns, name);
  std::shared_lock lock(mu_);
  const Objects& objects = objects_[kind.index];
  auto it = objects.find(key);
  return it == objects.end() ? nullptr : it->second;
}

namespace {

// A page of `objects` (keys "ns/name" in order) under `prefix`, after `after_key`.
template <typename Map>
Store::Page PageOf(const Map& objects, const std::string& prefix,
                   const std::function<bool(const StoredObject&)>& match, size_t limit,
                   std::string_view after_key) {
  Store::Page page;
  // A first page may start at the prefix itself, while a later one must skip `after_key`, which
  // was already delivered. If that key sorts before the prefix, the next step moves ahead to the
  // prefix.
  auto it = after_key.empty() ? objects.lower_bound(prefix) : objects.upper_bound(after_key);
  if (!after_key.empty() && it != objects.end() && it->first < prefix)
    it = objects.lower_bound(prefix);
  auto in_range = [&](const auto& i) {
    return i != objects.end() && std::string_view(i->first).starts_with(prefix);
  };
  for (; in_range(it); ++it) {
    // Tested before the item is looked at, so `it` rests on the first entry not yet examined. A
    // limit of 0 means no limit.
    if (limit > 0 && page.items.size() == limit) break;
    if (match && !match(*it->second)) continue;
    page.items.push_back(it->second);
  }
  if (in_range(it) && !page.items.empty()) {
    page.next_key = Key(page.items.back()->ns, page.items.back()->name);
    // With five entries and a limit of 2, `next_key` is the second key and `remaining` is 3. A
    // filtered list gets no count, since the entries left may not match; its next page may even be
    // empty.
    if (!match) {
      int64_t remaining = 0;
      for (; in_range(it); ++it) ++remaining;
      page.remaining = remaining;
    }
  }
  return page;
}

}  // namespace

Store::Page Store::List(const Kind& kind, std::string_view ns,
                        const std::function<bool(const StoredObject&)>& match, size_t limit,
                        std::string_view after_key) const {
  std::string prefix = ns.empty() ? std::string() : Key(ns, "");
  std::shared_lock lock(mu_);
  Page page = PageOf(objects_[kind.index], prefix, match, limit, after_key);
  // Read under the same lock as the page, so the version belongs to exactly these items.
  page.resource_version = rv_;
  return page;
}

ApiResult<Store::Page> Store::ListAt(const Kind& kind, std::string_view ns,
                                     const std::function<bool(const StoredObject&)>& match,
                                     size_t limit, std::string_view after_key, int64_t rv) const {
  std::string prefix = ns.empty() ? std::string() : Key(ns, "");
  std::shared_lock lock(mu_);
  if (rv >= rv_) {
    Page page = PageOf(objects_[kind.index], prefix, match, limit, after_key);
    page.resource_version = rv_;
    return page;
  }
  // A version equal to the base still works, because every event after it is in the window.
  if (rv < window_base_) return std::unexpected(Expired(rv, window_base_));
  // Today's objects, then each one touched since `rv` put back as it was before its
  // first change after `rv`.
  std::map<std::string, ObjectPtr, std::less<>> then;
  const Objects& objects = objects_[kind.index];
  for (auto it = objects.lower_bound(prefix);
       it != objects.end() && std::string_view(it->first).starts_with(prefix); ++it) {
    then.emplace(it->first, it->second);
  }
  // Only the first change after `rv` holds the state as of `rv`. For an object changed at 6 and 8
  // and a list at 5, the event at 6 supplies it and the one at 8 is skipped.
  std::set<std::string, std::less<>> restored;
  auto first =
      std::upper_bound(window_.begin(), window_.end(), rv,
                       [](int64_t v, const EventPtr& e) { return v < e->resource_version; });
  for (auto it = first; it != window_.end(); ++it) {
    const Event& e = **it;
    if (e.kind != kind.index || (!ns.empty() && e.object->ns != ns)) continue;
    std::string key = Key(e.object->ns, e.object->name);
    if (!restored.insert(key).second) continue;
    // An object whose first later event is Added did not exist at `rv`. For a change or a
    // deletion, the previous object is put back.
    if (e.type == EventType::Added || !e.previous) {
      then.erase(key);
    } else {
      then[key] = e.previous;
    }
  }
  Page page = PageOf(then, prefix, match, limit, after_key);
  page.resource_version = rv;
  return page;
}

ApiResult<ObjectPtr> Store::Commit(const Kind& kind, std::string_view ns, std::string_view name,
                                   const Decide& decide, bool dry_run) {
  std::string key = Key(ns, name);
  std::unique_lock lock(mu_);
  Objects& objects = objects_[kind.index];
  auto it = objects.find(key);
  ObjectPtr current = it == objects.end() ? nullptr : it->second;
  // Runs under the exclusive lock, so what it sees cannot change before the write, and it must not
  // call back into store methods that lock `mu_`. The next version is only offered here; an error,
  // Keep or a dry run does not use it up.
  auto decision = decide(current, rv_ + 1);
  if (!decision) return std::unexpected(std::move(decision.error()));
  Mutation& m = *decision;
  if (m.action == Mutation::Action::Keep) return current;
  // Checked ahead of the dry run, so a dry run reports an oversized object just as a real write
  // would.
  if (m.action == Mutation::Action::Put && m.object->text.size() > kMaxStoredObjectBytes) {
    return std::unexpected(StorageRequestTooLarge());
  }
  if (dry_run) return m.object;
  ++rv_;
  EventPtr event;
  if (m.action == Mutation::Action::Put) {
    event =
        MakeEvent(current ? EventType::Modified : EventType::Added, kind.index, m.object, current);
    if (it == objects.end()) {
      objects.emplace(std::move(key), m.object);
    } else {
      it->second = m.object;
    }
  } else {
    event = MakeEvent(EventType::Deleted, kind.index, m.object, current);
    if (it != objects.end()) objects.erase(it);
  }
  // Still under `mu_`, which makes watchers receive events in version order.
  Publish(std::move(event));
  return m.object;
}

// The caller must hold `mu_` exclusively, as the window is changed here without locking it.
void Store::Publish(EventPtr event) {
  window_.push_back(event);
  while (window_.size() > window_size_) {
    window_base_ = window_.front()->resource_version;
    window_.pop_front();
  }
  std::lock_guard lock(watchers_mu_);
  // Watchers that overflowed are removed here, on the next publish after they ended.
  std::erase_if(watchers_, [](const auto& w) { return w->Ended() != WatchEnd::None; });
  for (const auto& w : watchers_) {
    if (w->kind() != event->kind) continue;
    if (!w->ns().empty() && w->ns() != event->object->ns) continue;
    w->Push(event, true);
  }
}

ApiResult<std::shared_ptr<Watcher>> Store::Watch(const Kind& kind, std::string_view ns,
                                                 std::optional<int64_t> from_rv,
                                                 size_t queue_limit) {
  auto watcher = std::make_shared<Watcher>(kind.index, std::string(ns), queue_limit);
  // Held until the watcher is registered. A commit in between would otherwise be missed by both
  // the replay and the live feed.
  std::shared_lock lock(mu_);
  if (from_rv) {
    if (*from_rv < window_base_) return std::unexpected(Expired(*from_rv, window_base_));
    if (*from_rv > rv_) return std::unexpected(TooLargeResourceVersion(*from_rv, rv_));
    auto it =
        std::upper_bound(window_.begin(), window_.end(), *from_rv,
                         [](int64_t rv, const EventPtr& e) { return rv < e->resource_version; });
    for (; it != window_.end(); ++it) {
      const EventPtr& e = *it;
      if (e->kind != kind.index || (!ns.empty() && e->object->ns != ns)) continue;
      watcher->Push(e, false);
    }
  } else {
    // Without a start version, the present objects are sent as Added events in key order, each
    // with its own version, not in version order.
    std::string prefix = ns.empty() ? std::string() : Key(ns, "");
    const Objects& objects = objects_[kind.index];
    for (auto it = objects.lower_bound(prefix);
         it != objects.end() && std::string_view(it->first).starts_with(prefix); ++it) {
      watcher->Push(MakeEvent(EventType::Added, kind.index, it->second, nullptr), false);
    }
  }
  std::lock_guard wlock(watchers_mu_);
  watchers_.push_back(watcher);
  return watcher;
}

std::optional<int64_t> Store::IdleResourceVersion(const Watcher& watcher) const {
  std::shared_lock lock(mu_);
  // Holding `mu_` keeps commits out between this check and the read of `rv_`, so no event up to
  // the returned version is still queued.
  if (!watcher.QueueEmpty()) return std::nullopt;
  return rv_;
}

void Store::Unwatch(const std::shared_ptr<Watcher>& watcher) {
  // Closing first wakes a reader blocked in Take, even before the watcher leaves the list.
  watcher->Close(WatchEnd::Dropped);
  std::lock_guard lock(watchers_mu_);
  std::erase(watchers_, watcher);
}

void Store::CloseWatchers(WatchEnd why) {
  std::lock_guard lock(watchers_mu_);
  for (const auto& w : watchers_) w->Close(why);
  watchers_.clear();
}

size_t Store::WatcherCount() const {
  std::lock_guard lock(watchers_mu_);
  return watchers_.size();
}

void Store::ExpireWindow() {
  std::unique_lock lock(mu_);
  window_.clear();
  // Any older version now counts as expired, while the current one can still be listed or watched
  // from. Events already queued for watchers are unaffected.
  window_base_ = rv_;
}

}  // namespace jw::apiserver
