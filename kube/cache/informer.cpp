#include "kube/cache/informer.h"

#include <malloc.h>

#include <random>
#include <thread>
#include <unordered_map>
#include <variant>

#include "kube/errors/status.h"

namespace jw::kube::cache {
namespace {

rest::Resource RestResource(const ResourceInfo& info) {
  return rest::Resource{info.Resource.Group, info.Resource.Version, info.Resource.Resource,
                        info.Namespaced};
}

std::string GroupResourceText(const ResourceInfo& info) {
  return GroupResource{info.Resource.Group, info.Resource.Resource}.String();
}

// A watch that ends this soon without an event counts as a failure, so that
// a server closing every watch at once cannot make us spin.
constexpr auto kHealthyWatch = std::chrono::seconds(1);

}  // namespace

Informer::Informer(std::shared_ptr<rest::RESTClient> client, InformerOptions options)
    : options_(std::move(options)),
      client_(std::move(client), RestResource(options_.resource)),
      log_(options_.logger.With("resource", GroupResourceText(options_.resource))),
      backoff_(options_.backoff_initial, options_.backoff_max) {}

void Informer::AddEventHandler(EventHandler handler) {
  std::lock_guard lock(handlers_mu_);
  handlers_.push_back(std::move(handler));
  if (HasSynced() && handlers_.back().OnAdd) {
    for (const ObjectPtr& obj : store_.List()) handlers_.back().OnAdd(obj);
  }
}

bool Informer::WaitForSync(std::stop_token stop,
                           std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(sync_mu_);
  return sync_cv_.wait_until(lock, stop, deadline, [this] { return HasSynced(); });
}

std::string Informer::LastResourceVersion() const {
  std::lock_guard lock(rv_mu_);
  return last_rv_;
}

void Informer::SetResourceVersion(std::string rv) {
  std::lock_guard lock(rv_mu_);
  last_rv_ = std::move(rv);
}

void Informer::Run(std::stop_token stop) {
  std::jthread resync;
  if (options_.resync_period > std::chrono::nanoseconds::zero()) {
    resync = std::jthread([this, stop] { RunResync(stop); });
  }
  State state = Empty{};
  while (!stop.stop_requested()) {
    state = std::visit([&](auto&& s) { return Step(std::move(s), stop); }, std::move(state));
  }
  log_.Debug("informer stopped");
}

Informer::State Informer::Step(Empty, std::stop_token) {
  log_.Debug("listing");
  return Listing{};
}

Informer::State Informer::Step(Listing state, std::stop_token stop) {
  rest::ListOptions opts;
  opts.label_selector = options_.label_selector;
  opts.limit = options_.page_size;
  opts.continue_token = state.continue_token;
  auto page = client_.List(options_.namespace_name, opts, stop);
  if (!page) {
    if (stop.stop_requested()) return state;
    if (!state.continue_token.empty() && IsGone(page.error())) {
      // The continue token expired between pages: start the list over.
      log_.Info("list continuation expired, listing again");
      Failed(stop);
      return Empty{};
    }
    log_.Warn("failed to list", "error", page.error());
    Failed(stop);
    return state;
  }
  const nlohmann::json& items = (*page)["items"];
  if (!items.is_null() && !items.is_array()) {
    log_.Warn("failed to list", "error", Error("list answer without an items array"));
    Failed(stop);
    return state;
  }
  if (items.is_array()) {
    state.objects.reserve(state.objects.size() + items.size());
    for (const nlohmann::json& item : items) {
      auto obj = Decode(item);
      if (!obj) {
        log_.Error("failed to decode listed object", "error", obj.error());
        Failed(stop);
        return state;
      }
      state.objects.push_back(std::move(*obj));
    }
  }
  const nlohmann::json& meta = (*page)["metadata"];
  std::string next = meta.is_object() ? meta.value("continue", "") : "";
  if (!next.empty()) {
    state.continue_token = std::move(next);
    return state;
  }
  std::string rv = meta.is_object() ? meta.value("resourceVersion", "") : "";
  log_.Debug("listed", "objects", state.objects.size(), "resourceVersion", rv);
  // The list announces every object, so a recovery needs no extra round.
  failing_ = false;
  backoff_.Reset();
  Replace(std::move(state.objects));
  SetResourceVersion(rv);
  // Decoding the pages left freed memory behind; hand it back, so that a
  // large list does not leave the process larger than its cache.
  malloc_trim(0);
  return Listed{std::move(rv)};
}

Informer::State Informer::Step(Listed state, std::stop_token stop) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  auto min = options_.min_watch_timeout.count();
  rest::WatchOptions opts;
  opts.resource_version = state.resource_version;
  opts.allow_watch_bookmarks = true;
  opts.label_selector = options_.label_selector;
  opts.timeout_seconds = min + std::uniform_int_distribution<std::int64_t>(0, min)(rng);
  auto stream = client_.Watch(options_.namespace_name, opts, stop);
  if (!stream) {
    if (stop.stop_requested()) return state;
    if (IsGone(stream.error())) {
      log_.Info("resource version too old, listing again", "resourceVersion",
                state.resource_version);
      Failed(stop);  // a server that keeps answering 410 must not make us spin
      return Empty{};
    }
    log_.Warn("failed to watch", "error", stream.error());
    Failed(stop);
    return state;
  }
  return Watching{std::move(state.resource_version), std::move(*stream),
                  std::chrono::steady_clock::now()};
}

Informer::State Informer::Step(Watching state, std::stop_token stop) {
  auto event = state.stream.Next(stop);
  if (stop.stop_requested()) return state;
  bool short_lived =
      !state.saw_event && std::chrono::steady_clock::now() - state.opened < kHealthyWatch;
  if (!event) {
    log_.Debug("watch dropped", "error", event.error(), "resourceVersion", state.resource_version);
    if (short_lived) Failed(stop);
    return Listed{std::move(state.resource_version)};
  }
  if (!event->has_value()) {
    log_.Debug("watch closed", "resourceVersion", state.resource_version);
    if (short_lived) {
      Failed(stop);
    } else {
      Recovered();
    }
    return Listed{std::move(state.resource_version)};
  }
  rest::WatchEvent& ev = **event;
  if (ev.type == rest::WatchEventType::Error) {
    Error err = ev.error.value_or(Error("watch error event without status"));
    if (IsGone(err)) {
      log_.Info("resource version too old, listing again", "resourceVersion",
                state.resource_version);
      Failed(stop);  // a server that keeps answering 410 must not make us spin
      return Empty{};
    }
    log_.Warn("watch error", "error", err);
    Failed(stop);
    return Listed{std::move(state.resource_version)};
  }
  // Any event, bookmarks included, shows the watch is healthy.
  if (!state.saw_event) {
    state.saw_event = true;
    Recovered();
  }
  if (ev.type == rest::WatchEventType::Bookmark) {
    const nlohmann::json& meta = ev.object["metadata"];
    if (meta.is_object() && meta.contains("resourceVersion")) {
      state.resource_version = meta.value("resourceVersion", state.resource_version);
      SetResourceVersion(state.resource_version);
    }
    return state;
  }
  auto obj = Decode(ev.object);
  if (!obj) {
    log_.Error("failed to decode watch event", "error", obj.error());
    Failed(stop);
    return Listed{std::move(state.resource_version)};
  }
  state.resource_version = (*obj)->GetResourceVersion();
  SetResourceVersion(state.resource_version);
  if (ev.type == rest::WatchEventType::Deleted) {
    store_.Remove(KeyOf(**obj));
    NotifyDelete(*obj);
  } else {
    Store::PutResult put = store_.PutUnlessStale(*obj);
    if (put.stale) {
      // A write through the client put a newer state in already; that
      // write's own event is still to come and announces it.
      log::Trace("stale watch event skipped", log_, "object", KeyOf(**obj), "resourceVersion",
                 state.resource_version);
    } else if (put.replaced) {
      NotifyUpdate(put.replaced, *obj);
    } else {
      NotifyAdd(*obj);
    }
  }
  return state;
}

bool Informer::Failed(std::stop_token stop) {
  failing_ = true;
  auto wait = backoff_.Next();
  log_.Debug("backing off", "wait", wait);
  return SleepFor(stop, wait);
}

void Informer::Recovered() {
  backoff_.Reset();
  if (!failing_) return;
  failing_ = false;
  log_.Info("connection to the server recovered, announcing every object again");
  std::lock_guard lock(handlers_mu_);
  NotifyResyncLocked();
}

void Informer::Replace(std::vector<ObjectPtr> objects) {
  std::unordered_map<std::string, ObjectPtr> before;
  for (ObjectPtr& obj : store_.List()) before.emplace(KeyOf(*obj), std::move(obj));
  std::lock_guard lock(handlers_mu_);
  for (ObjectPtr& obj : objects) {
    ObjectPtr old;
    if (auto it = before.find(KeyOf(*obj)); it != before.end()) {
      old = std::move(it->second);
      before.erase(it);
    }
    if (old && (old->GetResourceVersion() == obj->GetResourceVersion() ||
                CompareResourceVersions(old->GetResourceVersion(), obj->GetResourceVersion())
                        .value_or(-1) > 0)) {
      // Unchanged (or newer through a write): keep the stored object,
      // announce it as a resync.
      for (const EventHandler& h : handlers_) {
        if (h.OnUpdate) h.OnUpdate(old, old);
      }
      continue;
    }
    store_.Put(obj);
    for (const EventHandler& h : handlers_) {
      if (old && h.OnUpdate) h.OnUpdate(old, obj);
      if (!old && h.OnAdd) h.OnAdd(obj);
    }
  }
  for (const auto& [key, gone] : before) {
    store_.Remove(key);
    for (const EventHandler& h : handlers_) {
      if (h.OnDelete) h.OnDelete(gone);
    }
  }
  if (!HasSynced()) {
    {
      std::lock_guard sync_lock(sync_mu_);
      synced_ = true;
    }
    sync_cv_.notify_all();
    log_.Debug("cache synced", "objects", store_.Size());
  }
}

void Informer::Observe(ObjectPtr written) {
  store_.ReplaceIfNewer(std::move(written));
}

void Informer::RunResync(std::stop_token stop) {
  while (SleepFor(stop, options_.resync_period)) {
    if (!HasSynced()) continue;
    log_.Debug("resync", "objects", store_.Size());
    std::lock_guard lock(handlers_mu_);
    NotifyResyncLocked();
  }
}

void Informer::NotifyResyncLocked() {
  for (const ObjectPtr& obj : store_.List()) {
    for (const EventHandler& h : handlers_) {
      if (h.OnUpdate) h.OnUpdate(obj, obj);
    }
  }
}

Result<ObjectPtr> Informer::Decode(const nlohmann::json& json) const {
  std::unique_ptr<Object> obj = options_.new_object();
  if (auto ok = obj->FromJson(json); !ok) return Fail(ok.error());
  obj->SetGroupVersionKind(options_.resource.GetGroupVersionKind());
  return ObjectPtr(std::move(obj));
}

void Informer::NotifyAdd(const ObjectPtr& obj) {
  std::lock_guard lock(handlers_mu_);
  for (const EventHandler& h : handlers_) {
    if (h.OnAdd) h.OnAdd(obj);
  }
}

void Informer::NotifyUpdate(const ObjectPtr& old, const ObjectPtr& obj) {
  std::lock_guard lock(handlers_mu_);
  for (const EventHandler& h : handlers_) {
    if (h.OnUpdate) h.OnUpdate(old, obj);
  }
}

void Informer::NotifyDelete(const ObjectPtr& obj) {
  std::lock_guard lock(handlers_mu_);
  for (const EventHandler& h : handlers_) {
    if (h.OnDelete) h.OnDelete(obj);
  }
}

}  // namespace jw::kube::cache
