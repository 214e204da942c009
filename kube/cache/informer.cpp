/*
 * Mirrors one resource in a store and tells the handlers about its changes. Run takes steps from a
 * Watcher; Apply passes each event through the reflector into the store, then calls the handlers,
 * and the first relist marks the informer as synced. A failed step backs off, and the next healthy
 * one announces every object again unless a relist has just done so. Handlers are called under
 * handlers_mu_, so calls from the watch loop, the resync thread and AddEventHandler do not
 * overlap.
 */
#include "kube/cache/informer.h"

#include <malloc.h>

#include <thread>
#include <variant>

namespace jw::kube::cache {
namespace {

std::string GroupResourceText(const ResourceInfo& info) {
  return GroupResource{info.Resource.Group, info.Resource.Resource}.String();
}

}  // namespace

// `options` is copied, not moved, into the other constructor: the arguments beside it read it too,
// and their evaluation order is unspecified.
Informer::Informer(std::shared_ptr<rest::RESTClient> client, InformerOptions options)
    : Informer(NewResourceListWatch(std::move(client), rest::ResourceOf(options.resource),
                                    options.namespace_name),
               options) {}

// log_, reflector_ and last_heard_ read other members, which must be declared before them in the
// class.
Informer::Informer(std::shared_ptr<ListWatch> list_watch, InformerOptions options)
    : options_(std::move(options)),
      list_watch_(std::move(list_watch)),
      log_(options_.logger.With("resource", GroupResourceText(options_.resource))),
      reflector_(store_, log_),
      backoff_(options_.backoff_initial, options_.backoff_max),
      last_heard_(options_.clock->Now().time_since_epoch().count()) {}

void Informer::AddEventHandler(EventHandler handler) {
  std::lock_guard lock(handlers_mu_);
  handlers_.push_back(std::move(handler));
  // Before the first sync nothing is replayed; the new handler then gets its objects through
  // Apply.
  if (HasSynced() && handlers_.back().OnAdd) {
    for (const ObjectPtr& obj : store_.List()) handlers_.back().OnAdd(obj);
  }
}

bool Informer::WaitForSync(std::stop_token stop,
                           std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(sync_mu_);
  // Returns the predicate's final value, so a sync that coincides with the stop or the deadline
  // still counts.
  return sync_cv_.wait_until(lock, stop, deadline, [this] { return HasSynced(); });
}

std::string Informer::LastResourceVersion() const {
  std::lock_guard lock(rv_mu_);
  return last_rv_;
}

void Informer::SetResourceVersion(std::string rv) {
  std::lock_guard lock(rv_mu_);
  if (last_rv_ != rv) last_rv_ = std::move(rv);
}

clock::Clock::TimePoint Informer::LastHeard() const {
  return clock::Clock::TimePoint(clock::Clock::Duration(last_heard_.load()));
}

void Informer::Run(std::stop_token stop) {
  auto heard_now = [this] { last_heard_ = options_.clock->Now().time_since_epoch().count(); };
  // Restarts the count, so time between construction and Run is not taken for silence.
  heard_now();
  std::jthread resync;
  if (options_.resync_period > std::chrono::nanoseconds::zero()) {
    // Waits on Run's own token: the join when Run returns relies on the loop below ending only
    // after `stop` has fired.
    resync = std::jthread([this, stop] { RunResync(stop); });
  }
  Watcher watcher(list_watch_,
                  WatcherOptions{
                      .decode = [this](std::string_view text) { return Decode(text); },
                      .label_selector = options_.label_selector,
                      .page_size = options_.page_size,
                      .min_watch_timeout = options_.min_watch_timeout,
                      .relist_after_watch_failures = options_.relist_after_watch_failures,
                      .clock = options_.clock,
                      .logger = log_,
                      .undecodable = options_.undecodable,
                  });
  while (!stop.stop_requested()) {
    Watcher::Step step = watcher.Next(stop);
    // A step cut short by the stop is discarded, neither applied nor treated as a failure.
    if (stop.stop_requested()) break;
    if (step.heard) heard_now();
    if (step.event) {
      // Must be read before the event is moved into Apply.
      bool relisted = std::holds_alternative<Watcher::Relisted>(*step.event);
      Apply(std::move(*step.event));
      if (relisted) {
        // The list announced every object, so a recovery needs no extra round.
        failing_ = false;
        // Decoding the pages left freed memory behind; hand it back, so that
        // a large list does not leave the process larger than its cache.
        malloc_trim(0);
      }
    }
    // Published after Apply, so LastResourceVersion does not run ahead of the store.
    SetResourceVersion(watcher.ResourceVersion());
    if (step.error) {
      Failed(stop);
    } else if (step.healthy) {
      Recovered();
    }
  }
  log_.Debug("informer stopped");
}

bool Informer::Failed(std::stop_token stop) {
  failing_ = true;
  // With an initial wait of 800 ms and the default jitter of 0.5, the first wait is 800 to 1200 ms
  // and the second 1600 to 2400 ms, each capped at the maximum.
  auto wait = backoff_.Next();
  log_.Debug("backing off", "wait", wait);
  return options_.clock->SleepFor(stop, wait);
}

void Informer::Recovered() {
  backoff_.Reset();
  if (!failing_) return;
  failing_ = false;
  log_.Info("connection to the server recovered, announcing every object again");
  std::lock_guard lock(handlers_mu_);
  NotifyResyncLocked();
}

void Informer::Apply(Watcher::Event event) {
  bool relisted = std::holds_alternative<Watcher::Relisted>(event);
  // The store changes and its announcement happen under one hold of the
  // handlers' lock, so that a handler added meanwhile sees each object once.
  std::lock_guard lock(handlers_mu_);
  for (const Reflector::Change& change : reflector_.Apply(std::move(event))) {
    for (const EventHandler& h : handlers_) {
      switch (change.type) {
        case Reflector::Change::Type::Added:
          if (h.OnAdd) h.OnAdd(change.obj);
          break;
        case Reflector::Change::Type::Updated:
          if (h.OnUpdate) h.OnUpdate(change.old, change.obj);
          break;
        case Reflector::Change::Type::Deleted:
          if (h.OnDelete) h.OnDelete(change.obj);
          break;
      }
    }
  }
  // Reached after the handlers ran, so whoever WaitForSync releases can count on the first list
  // having been announced. An empty list syncs too.
  if (relisted && !HasSynced()) {
    {
      // Without this lock, a waiter that has just found synced_ false could miss the notification
      // and sleep on.
      std::lock_guard sync_lock(sync_mu_);
      synced_ = true;
    }
    sync_cv_.notify_all();
    log_.Debug("cache synced", "objects", store_.Size());
  }
}

void Informer::Observe(ObjectPtr written) {
  // Changes the store only; no handler is called here.
  store_.ReplaceIfNewer(std::move(written));
}

void Informer::RunResync(std::stop_token stop) {
  // SleepFor returns false once stopped, which ends the thread.
  while (options_.clock->SleepFor(stop, options_.resync_period)) {
    if (!HasSynced()) continue;
    log_.Debug("resync", "objects", store_.Size());
    std::lock_guard lock(handlers_mu_);
    NotifyResyncLocked();
  }
}

void Informer::NotifyResyncLocked() {
  for (const ObjectPtr& obj : store_.List()) {
    for (const EventHandler& h : handlers_) {
      // Old and new are the same object, because nothing changed. The caller holds handlers_mu_.
      if (h.OnUpdate) h.OnUpdate(obj, obj);
    }
  }
}

Result<ObjectPtr> Informer::Decode(std::string_view text) const {
  std::unique_ptr<Object> obj = options_.new_object();
  if (auto ok = obj->FromJsonText(text); !ok) return Fail(ok.error());
  if (options_.strip_managed_fields) obj->SetManagedFields({});
  // Items inside an API list usually carry no kind or version of their own, so both are set from
  // the options.
  obj->SetGroupVersionKind(options_.resource.GetGroupVersionKind());
  return ObjectPtr(std::move(obj));
}

}  // namespace jw::kube::cache
