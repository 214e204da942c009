// Events (events.k8s.io/v1) about the objects a controller handles, written
// the way the platform's event recorder writes them, so that `kubectl
// describe` and event collectors show them.
//
//   Recorder& events = mgr.GetEventRecorder();   // the manager runs its thread
//   events.Event(operation, kNormal, "Claimed", "Claim", "claimed by agent agent-a");
//
// Who owns what: Event only puts the event on a bounded queue and never
// blocks or fails; the recorder's thread (Run, a task of the manager) takes
// it from there and writes it. A reconciliation is thus never delayed by an
// event, and an event that finds the queue full, or that the server refuses,
// is dropped and counted (event_recorder_dropped_total).
//
// Aggregation: an event with the same regarding object, reason, action and
// reporting controller as one written in the last `series_ttl` is not
// written again: the count of its series goes up, and the series of the
// first one is patched ({"series":{"count":N,"lastObservedTime":...}}), at
// most once per `series_patch_interval` per event, so that a repeating
// event costs one write per interval however often it repeats. The note of
// the first event stands for the series. A series whose event the server no
// longer has (events expire) starts as a new event that carries the count.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kube/meta/object.h"
#include "kube/metrics/registry.h"
#include "kube/rest/rest_client.h"
#include "kube/scheme/scheme.h"
#include "utils/clock/clock.h"
#include "utils/error/error.h"
#include "utils/log/log.h"

namespace jw::kube::events {

// The two types of event.
inline constexpr std::string_view kNormal = "Normal";
inline constexpr std::string_view kWarning = "Warning";

// The server's limits: a longer note is cut, longer names refused.
inline constexpr size_t kMaxNoteBytes = 1024;
inline constexpr size_t kMaxNameLength = 128;

struct RecorderOptions {
  // reportingController: who writes (a qualified name, such as "jobwarden").
  std::string reporting_controller = {};
  // reportingInstance: which one of them (the agent's name).
  std::string reporting_instance = {};
  // Events waiting for the recorder's thread; further ones are dropped.
  size_t queue_capacity = 1000;
  // Repeats within this time of the last one continue its series.
  std::chrono::nanoseconds series_ttl = std::chrono::minutes(6);
  // A series is patched at most this often; repeats in between are summed.
  std::chrono::nanoseconds series_patch_interval = std::chrono::seconds(30);
  // Events remembered for aggregation; the ones seen longest ago go first.
  size_t cache_capacity = 4096;
  // Times the series (their stamps are wall-clock time).
  std::shared_ptr<jw::clock::Clock> clock = jw::clock::Real();
};

class Recorder {
 public:
  // `client` writes the events; `scheme` names the kinds of regarded
  // objects; `registry` may be null (no metrics).
  Recorder(std::shared_ptr<rest::RESTClient> client, const Scheme& scheme, log::Logger logger,
           metrics::Registry* registry, RecorderOptions options);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Queues an event about `regarding` (which must have been stored: it needs
  // its name, namespace and UID). `type` is kNormal or kWarning; `reason`
  // (CamelCase, why) and `action` (CamelCase, what was done) at most 128
  // characters; `note` is cut to 1 KiB. Never blocks.
  void Event(const Object& regarding, std::string_view type, std::string_view reason,
             std::string_view action, std::string_view note);

  // Writes the queued events until `stop` fires; what is still queued then
  // is dropped. Once.
  Result<void> Run(std::stop_token stop);

 private:
  struct Pending {
    nlohmann::json regarding;  // an ObjectReference
    std::string type, reason, action, note;
    std::chrono::system_clock::time_point at;
  };
  // What makes two events one series.
  using Key = std::tuple<std::string, std::string, std::string, std::string, std::string>;
  struct Written {
    std::string ns, name;       // of the event object
    std::string event;          // as created (JSON), for a re-create after it expired
    int64_t count = 1;          // occurrences so far
    int64_t patched_count = 1;  // the count the server has
    std::chrono::system_clock::time_point last_observed;
    jw::clock::Clock::TimePoint last_seen;   // on the clock: the series' age
    jw::clock::Clock::TimePoint last_write;  // on the clock: the patch interval
  };

  // Writes a new event, or counts a repeat into the series of its first.
  void Handle(Pending pending);
  // Patches the series whose patch interval has passed since their last write.
  void FlushSeries();
  // When FlushSeries next has something to do (max: nothing).
  jw::clock::Clock::TimePoint NextDue() const;
  Result<void> Create(Written& written);
  Result<void> PatchSeries(Written& written);
  void Dropped(const Error& error);
  // Forgets what no repeat can continue any more, and bounds the cache.
  void Forget(jw::clock::Clock::TimePoint now);

  const std::shared_ptr<rest::RESTClient> client_;
  const Scheme& scheme_;
  const log::Logger log_;
  const RecorderOptions options_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Pending> queue_;
  bool running_ = false;
  // Run's token: writes end when it fires.
  std::stop_token stop_;

  // The recorder's thread alone reads and writes the cache: its entries
  // from the one seen longest ago to the one seen last, so that forgetting
  // looks only at the front, and the keys of the series whose repeats the
  // server has not been told of yet, so that a batch costs no walk over the
  // whole cache.
  struct Entry {
    Key key;
    Written written;
  };
  std::list<Entry> entries_;
  std::map<Key, std::list<Entry>::iterator> index_;
  std::vector<Key> unpatched_;

  metrics::Counter* created_ = nullptr;
  metrics::Counter* patched_ = nullptr;
  metrics::Counter* dropped_full_ = nullptr;
  metrics::Counter* dropped_failed_ = nullptr;
  metrics::Counter* dropped_stopped_ = nullptr;
};

}  // namespace jw::kube::events
