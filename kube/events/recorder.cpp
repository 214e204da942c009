/*
 * Turns calls to Event into event objects on the API server, keeping the caller apart from the
 * network. Event builds a record and queues it under mu_; the thread in Run takes the whole queue
 * at once, lets Handle create an event or count a repeat, then has FlushSeries patch the counts
 * that are due and Forget trim the cache. That order matters: counts are patched before their
 * entries can be forgotten. A failed write is counted and given up, not queued again.
 */
#include "kube/events/recorder.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "kube/errors/status.h"

namespace jw::kube::events {
namespace {

constexpr std::string_view kEventsPath = "/apis/events.k8s.io/v1/namespaces/";
constexpr std::chrono::seconds kWriteTimeout{10};
constexpr size_t kMaxObjectName = 253;

// "2026-12-13T21:25:32.048123Z", the form of the API's MicroTime.
std::string MicroTime(std::chrono::system_clock::time_point at) {
  auto micros = std::chrono::time_point_cast<std::chrono::microseconds>(at);
  auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(micros);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", seconds, (micros - seconds).count());
}

// Cuts `text` to at most `limit` bytes without splitting a UTF-8 sequence.
std::string Cut(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Continuation bytes have the form 10xxxxxx, so stepping back over them ends at the start of a
  // character, which is then left out whole. With the bytes C3 A9 and limit 1, text[1] is A9 and
  // end drops to 0.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// The platform's name of an event: the regarded object's name and the
// event's time in hexadecimal nanoseconds.
std::string EventName(std::string_view regarding, std::chrono::system_clock::time_point at) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  // Leaves 17 bytes for the dot and up to 16 hexadecimal digits of a 64-bit count: 236 + 1 + 16 =
  // 253.
  return fmt::format("{}.{:x}", Cut(regarding, kMaxObjectName - 17), nanos);
}

}  // namespace

Recorder::Recorder(std::shared_ptr<rest::RESTClient> client, const Scheme& scheme,
                   log::Logger logger, metrics::Registry* registry, RecorderOptions options)
    : client_(std::move(client)),
      scheme_(scheme),
      log_(std::move(logger)),
      options_(std::move(options)) {
  // Without a registry the counters stay null, which is why each use tests them first. Otherwise
  // the recorder keeps bare pointers, so the counters must outlive it.
  if (registry == nullptr) return;
  auto& written = registry->NewCounterVec("event_recorder_written_total",
                                          "Events written to the API server, by verb", {"verb"});
  created_ = &written.WithLabelValues({"create"});
  patched_ = &written.WithLabelValues({"patch"});
  auto& dropped = registry->NewCounterVec(
      "event_recorder_dropped_total",
      "Events and series updates given up: queue full, write failed, or recorder stopped",
      {"reason"});
  dropped_full_ = &dropped.WithLabelValues({"queue_full"});
  dropped_failed_ = &dropped.WithLabelValues({"write_failed"});
  dropped_stopped_ = &dropped.WithLabelValues({"stopped"});
}

void Recorder::Event(const Object& regarding, std::string_view type, std::string_view reason,
                     std::string_view action, std::string_view note) {
  GroupVersionKind gvk = regarding.GetGroupVersionKind();
  if (gvk.Kind.empty()) {
    if (auto kinds = scheme_.ObjectKinds(regarding); kinds && !kinds->empty()) {
      gvk = kinds->front();
    }
  }
  Pending pending{
      .regarding = {{"apiVersion", gvk.APIVersion()},
                    {"kind", gvk.Kind},
                    {"name", regarding.GetName()},
                    {"uid", regarding.GetUID()},
                    {"resourceVersion", regarding.GetResourceVersion()}},
      .type = std::string(type),
      .reason = Cut(reason, kMaxNameLength),
      .action = Cut(action, kMaxNameLength),
      .note = Cut(note, kMaxNoteBytes),
      .at = std::chrono::system_clock::now(),
  };
  // The field is left out rather than set empty, so that the lookup in Handle falls back to the
  // default namespace.
  if (!regarding.GetNamespace().empty()) pending.regarding["namespace"] = regarding.GetNamespace();
  {
    std::lock_guard lock(mu_);
    if (queue_.size() < options_.queue_capacity) {
      queue_.push_back(std::move(pending));
      cv_.notify_one();
      return;
    }
  }
  if (dropped_full_ != nullptr) dropped_full_->Inc();
  log_.Debug("event queue full, event dropped", "reason", reason, "object", regarding.GetName());
}

Result<void> Recorder::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // running_ is never set back, so a second call fails even after the first has returned.
  if (running_) return Fail("the event recorder runs already");
  running_ = true;
  stop_ = stop;
  while (!stop.stop_requested()) {
    options_.clock->WaitUntil(cv_, lock, stop, NextDue(), [this] { return !queue_.empty(); });
    if (stop.stop_requested()) break;
    std::deque<Pending> batch;
    // Swapping empties the queue in one step, and the lock is let go before the requests, so
    // callers of Event do not wait for the network.
    batch.swap(queue_);
    lock.unlock();
    for (Pending& pending : batch) Handle(std::move(pending));
    FlushSeries();
    Forget(options_.clock->Now());
    lock.lock();
  }
  if (dropped_stopped_ != nullptr) dropped_stopped_->Inc(static_cast<double>(queue_.size()));
  queue_.clear();
  return {};
}

jw::clock::Clock::TimePoint Recorder::NextDue() const {
  auto due = jw::clock::Clock::TimePoint::max();
  // An event written at 0 s and repeated at 5 s is due at 30 s with the default interval, since
  // last_write counts, not the repeat. Keys whose entry was forgotten are passed over here;
  // FlushSeries removes them.
  for (const Key& key : unpatched_) {
    auto it = index_.find(key);
    if (it == index_.end()) continue;
    const Written& written = it->second->written;
    if (written.count > written.patched_count) {
      due = std::min(due, written.last_write + options_.series_patch_interval);
    }
  }
  return due;
}

void Recorder::Handle(Pending pending) {
  const nlohmann::json& ref = pending.regarding;
  // Type and note are not part of the key: a Normal and a Warning event with the same reason and
  // action on one object share a series, under the type of the first.
  Key key{ref.value("apiVersion", "") + "/" + ref.value("kind", ""), ref.value("namespace", ""),
          ref.value("name", ""), ref.value("uid", ""), pending.reason + "\n" + pending.action};
  const auto now = options_.clock->Now();
  if (auto it = index_.find(key); it != index_.end()) {
    Written& seen = it->second->written;
    if (now - seen.last_seen < options_.series_ttl) {
      // Only the first repeat since the last patch adds the key; later ones find count already
      // above patched_count.
      if (seen.count <= seen.patched_count) unpatched_.push_back(key);
      ++seen.count;
      seen.last_observed = pending.at;
      seen.last_seen = now;
      // splice moves the node without copying it, so the iterator in index_ stays valid, and the
      // list stays ordered by last_seen, which Forget depends on.
      entries_.splice(entries_.end(), entries_, it->second);
      return;  // patched when due
    }
    entries_.erase(it->second);
    index_.erase(it);
  }
  // Regarded objects without a namespace get their events in the default
  // one, as the platform's recorder does.
  std::string ns = ref.value("namespace", std::string(kNamespaceDefault));
  std::string name = EventName(ref.value("name", ""), pending.at);
  // ns and name are read before this, because regarding is moved into the JSON. The replace
  // handler turns bytes that are not UTF-8 into U+FFFD; the default one would throw on the
  // recorder's thread.
  Written written{
      .ns = ns,
      .name = name,
      .event = nlohmann::json{{"apiVersion", "events.k8s.io/v1"},
                              {"kind", "Event"},
                              {"metadata", {{"name", name}, {"namespace", ns}}},
                              {"eventTime", MicroTime(pending.at)},
                              {"reportingController", options_.reporting_controller},
                              {"reportingInstance", options_.reporting_instance},
                              {"action", pending.action},
                              {"reason", pending.reason},
                              {"regarding", std::move(pending.regarding)},
                              {"note", pending.note},
                              {"type", pending.type}}
                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
      .last_observed = pending.at,
      .last_seen = now,
      .last_write = now,
  };
  // A failed create is not remembered, so the next event with this key is tried as a new one
  // instead of being counted into a series the server lacks.
  if (auto created = Create(written); !created) {
    Dropped(created.error());
    return;
  }
  entries_.push_back({key, std::move(written)});
  index_.emplace(std::move(key), std::prev(entries_.end()));
}

void Recorder::FlushSeries() {
  const auto now = options_.clock->Now();
  // The condition also does the patching; true drops the key from the list. Nothing called from
  // here may change unpatched_ while it is being walked.
  std::erase_if(unpatched_, [&](const Key& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return true;  // forgotten meanwhile
    Written& written = it->second->written;
    if (written.count <= written.patched_count) return true;
    if (now - written.last_write < options_.series_patch_interval) return false;
    // Set before the attempt, so that a failed patch also waits a full interval. The total
    // survives a failure: at count 4 patched_count becomes 4, and the next repeat makes it 5 and
    // sends 5.
    written.last_write = now;
    if (auto patched = PatchSeries(written); !patched) {
      // This update is given up; the next repeat tries again.
      written.patched_count = written.count;
      Dropped(patched.error());
    }
    return written.count <= written.patched_count;
  });
}

Result<void> Recorder::Create(Written& written) {
  auto answer = client_->Do({.method = "POST",
                             .path = fmt::format("{}{}/events", kEventsPath, written.ns),
                             .body = written.event,
                             .content_type = "application/json",
                             .stop = stop_,
                             .timeout = kWriteTimeout});
  if (!answer) return Fail(answer.error());
  if (created_ != nullptr) created_->Inc();
  // The event just created already tells the count: 1 for a new one, or the running total in its
  // series when PatchSeries calls.
  written.patched_count = written.count;
  return {};
}

Result<void> Recorder::PatchSeries(Written& written) {
  nlohmann::json series = {{"count", written.count},
                           {"lastObservedTime", MicroTime(written.last_observed)}};
  std::string body = nlohmann::json{{"series", series}}.dump();
  auto answer =
      client_->Do({.method = "PATCH",
                   .path = fmt::format("{}{}/events/{}", kEventsPath, written.ns, written.name),
                   .body = body,
                   .content_type = "application/merge-patch+json",
                   .stop = stop_,
                   .timeout = kWriteTimeout});
  if (answer) {
    if (patched_ != nullptr) patched_->Inc();
    written.patched_count = written.count;
    return {};
  }
  if (!IsNotFound(answer.error())) return Fail(answer.error());
  // The event expired meanwhile: the series goes on in a new one.
  nlohmann::json event = nlohmann::json::parse(written.event);
  // The current time gives a new name, while eventTime and note remain those of the first event.
  // The new name and text are kept in `written`, so later patches go to the new event.
  written.name = EventName(event["regarding"].value("name", ""), std::chrono::system_clock::now());
  event["metadata"]["name"] = written.name;
  event["series"] = std::move(series);
  written.event = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return Create(written);
}

void Recorder::Dropped(const Error& error) {
  if (dropped_failed_ != nullptr) dropped_failed_->Inc();
  log_.Debug("unable to write event, dropped", "error", error);
}

void Recorder::Forget(jw::clock::Clock::TimePoint now) {
  // The front was seen longest ago: what has expired is there, and so is
  // what goes first when the cache is over its capacity. A series with
  // repeats still to patch outlives its time to live until it is patched.
  while (!entries_.empty()) {
    const Written& oldest = entries_.front().written;
    bool expired =
        oldest.count <= oldest.patched_count && now - oldest.last_seen >= options_.series_ttl;
    // Over capacity the front goes even with repeats unpatched. Otherwise the loop ends at the
    // first entry to keep, since those behind it were seen later.
    if (!expired && entries_.size() <= options_.cache_capacity) break;
    // The index entry goes first, as its key is read from the list entry that pop_front destroys.
    index_.erase(entries_.front().key);
    entries_.pop_front();
  }
}

}  // namespace jw::kube::events
