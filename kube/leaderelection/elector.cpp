/*
 * Competes for a Kubernetes Lease and keeps it renewed while it is held. Run loops over
 * TryAcquireOrRenew, which reads the lease, decides from the record whether it may write, and
 * reports one of three outcomes; Run turns these into the held flag, log lines, waiting or an
 * error. The observed record and its version belong to Run's thread, while held_ and ended_ are
 * shared under mu_ and renewed_at_ is atomic, because MayAct and WaitUntilHeld serve other
 * threads. Timing decisions use the monotonic clock; the wall-clock times in the record are only
 * compared for equality.
 */
#include "kube/leaderelection/elector.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <random>

#include "kube/errors/status.h"
#include "kube/rest/rest_client.h"

namespace jw::kube::leaderelection {

namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

constexpr size_t kMaxNameLength = 63;
constexpr size_t kDigestLength = 10;

int64_t SteadyNanos() {
  return std::chrono::duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// The API's MicroTime: "2026-12-17T15:20:00.123456Z".
std::string MicroTimeNow() {
  auto now =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(now);
  auto micros = (now - seconds).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06d}Z", seconds, micros);
}

// Whole seconds, at least one: the record keeps seconds.
int64_t RecordSeconds(nanoseconds d) {
  // Rounded up, so that the record never promises less than the configured duration: 1.5 s is
  // written as 2.
  return std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(d).count());
}

// Depends on nothing but the bytes, with unsigned overflow wrapping, so separate processes get the
// same digest for the same parts; std::hash gives no such promise.
uint64_t Fnv1a(std::string_view text, uint64_t hash = 14695981039346656037ULL) {
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

// Up to a fraction of the period more, so that candidates spread out.
nanoseconds Jittered(nanoseconds period) {
  // One generator per thread needs no lock. The extra part is 0 to a fifth of the period, both
  // included: 2 s becomes 2 to 2.4 s.
  thread_local std::minstd_rand random{std::random_device{}()};
  std::uniform_int_distribution<int64_t> extra(0, period.count() / 5);
  return period + nanoseconds(extra(random));
}

// Sleeps until `until`, or less when `stop` is requested.
void SleepUntil(std::stop_token stop, steady_clock::time_point until) {
  std::mutex mu;
  std::unique_lock lock(mu);
  std::condition_variable_any sleeper;
  // Nothing notifies this local condition and the predicate stays false, so only the deadline or a
  // stop request ends the wait; a spurious wakeup goes back to sleep.
  sleeper.wait_until(lock, stop, until, [] { return false; });
}

}  // namespace

// The lease's spec as the elector reads and writes it.
struct Elector::Record {
  std::string holder;
  int64_t duration_seconds = 0;
  std::string acquire_time;
  std::string renew_time;
  int64_t transitions = 0;

  // A missing field or one of another type leaves its default, so a lease without a usable spec
  // reads as one with no holder, which is free to take.
  static Record FromLease(const nlohmann::json& lease) {
    Record r;
    const nlohmann::json spec = lease.value("spec", nlohmann::json::object());
    if (!spec.is_object()) return r;
    auto text = [&spec](const char* key) {
      auto it = spec.find(key);
      return it != spec.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto number = [&spec](const char* key) {
      auto it = spec.find(key);
      return it != spec.end() && it->is_number_integer() ? it->get<int64_t>() : int64_t{0};
    };
    r.holder = text("holderIdentity");
    r.duration_seconds = number("leaseDurationSeconds");
    r.acquire_time = text("acquireTime");
    r.renew_time = text("renewTime");
    r.transitions = number("leaseTransitions");
    return r;
  }

  nlohmann::json Spec() const {
    nlohmann::json spec = {{"holderIdentity", holder},
                           {"leaseDurationSeconds", duration_seconds},
                           {"leaseTransitions", transitions}};
    if (!acquire_time.empty()) spec["acquireTime"] = acquire_time;
    if (!renew_time.empty()) spec["renewTime"] = renew_time;
    return spec;
  }

  // Compares renew_time too, so a renewal counts as a change even though the holder stays the
  // same.
  friend bool operator==(const Record&, const Record&) = default;
};

Result<void> Validate(const Options& o) {
  if (o.namespace_name.empty() || o.name.empty()) return Fail("lease namespace and name required");
  if (o.identity.empty()) return Fail("lease holder identity required");
  if (o.retry_period <= nanoseconds::zero()) return Fail("lease retry period must be positive");
  if (o.renew_deadline <= o.retry_period) {
    return Fail("lease renew deadline must be longer than the retry period");
  }
  if (o.lease_duration <= o.renew_deadline) {
    return Fail("lease duration must be longer than the renew deadline");
  }
  return {};
}

std::string LeaseName(std::string_view prefix, std::string_view first, std::string_view second) {
  const std::string raw = fmt::format("{}-{}-{}", prefix, first, second);
  std::string name;
  for (unsigned char c : raw) {
    char lower = static_cast<char>(std::tolower(c));
    bool allowed = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9');
    name.push_back(allowed ? lower : '-');
  }
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  // Always a digest: ("a-b", "c") and ("a", "b-c") read alike but are two
  // identities. Parts are hashed with their lengths.
  uint64_t digest =
      Fnv1a(fmt::format("{}:{}:{}:{}:{}", prefix.size(), prefix, first.size(), first, second));
  // The digest covers the original text, so "DB_1" and "db-1", which look alike in the readable
  // part, are still hashed as different parts.
  std::string suffix = fmt::format("{:016x}", digest).substr(0, kDigestLength);
  // Leaves room for "-" and the digest: 63 - 10 - 1 = 52 characters, so the result has at most 52
  // + 1 + 10 = 63.
  name.resize(std::min(name.size(), kMaxNameLength - kDigestLength - 1));
  // A name ends with a letter or digit before the digest's "-".
  while (!name.empty() && !alnum(name.back())) name.pop_back();
  return name.empty() ? suffix : name + "-" + suffix;
}

Result<std::unique_ptr<Elector>> Elector::New(rest::Config config, Options options,
                                              log::Logger logger, metrics::Registry* metrics) {
  if (auto valid = Validate(options); !valid) return Fail(valid.error());
  // A renewal that takes longer than this is as good as failed.
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(options.renew_deadline / 2);
  // Half the renew deadline, 5000 ms for 10 s, so one hung request does not use up the whole
  // deadline. The floor of 100 ms applies to deadlines under 200 ms.
  config.timeout = std::max(limit, std::chrono::milliseconds(100));
  config.connect_timeout = std::min(config.connect_timeout, config.timeout);
  // Run repeats attempts itself; retries inside the client would stretch a single attempt past the
  // limit above.
  config.retry.max_retries = 0;
  auto client = rest::RESTClient::New(std::move(config));
  if (!client) return Fail(Errorf("unable to create the lease client: {}", client.error()));
  rest::ResourceClient leases(*client, rest::Resource{"coordination.k8s.io", "v1", "leases", true});
  metrics::Gauge* held = nullptr;
  if (metrics != nullptr) {
    held = &metrics
                ->NewGaugeVec("leader_election_lease_held",
                              "1 while this process holds its lease and may act, else 0.", {"name"})
                .WithLabelValues({options.name});
  }
  return std::unique_ptr<Elector>(
      new Elector(std::move(options), std::move(logger), std::move(leases), held));
}

Elector::Elector(Options options, log::Logger logger, rest::ResourceClient leases,
                 metrics::Gauge* held)
    : options_(std::move(options)),
      log_(logger.With("lease", options_.namespace_name + "/" + options_.name, "identity",
                       options_.identity)),
      leases_(std::move(leases)),
      held_gauge_(held) {}

// Defined here, where Record is complete, as the unique_ptr to it needs that for its destruction.
Elector::~Elector() = default;

bool Elector::IsHeld() const {
  std::lock_guard lock(mu_);
  return held_;
}

bool Elector::MayAct() const {
  if (!IsHeld()) return false;
  // Turns false by the clock alone, even while Run is stuck in a request: with a deadline of 10 s,
  // a renewal begun at 0 s counts up to, but not at, 10 s.
  return SteadyNanos() - renewed_at_.load() < options_.renew_deadline.count();
}

bool Elector::WaitUntilHeld(std::stop_token stop) const {
  std::unique_lock lock(mu_);
  changed_.wait(lock, stop, [this] { return held_ || ended_; });
  // Run clears held_ before it sets ended_, so a wakeup by its end returns false. A stop request
  // returns the state of that moment.
  return held_;
}

void Elector::SetHeld(bool held) {
  {
    std::lock_guard lock(mu_);
    held_ = held;
  }
  changed_.notify_all();
  if (held_gauge_ != nullptr) held_gauge_->Set(held ? 1 : 0);
}

Elector::Attempt Elector::TryAcquireOrRenew(std::string& holder, Error& failure) {
  // Taken before any request, so the holder's time starts no later than the server's write. If the
  // write lands at 3 s, the holder still stops at 10 s, while a candidate that reads it then waits
  // 15 s from its own read, until 18 s or later.
  const int64_t started = SteadyNanos();
  Record desired{.holder = options_.identity,
                 .duration_seconds = RecordSeconds(options_.lease_duration),
                 .acquire_time = MicroTimeNow(),
                 .renew_time = MicroTimeNow(),
                 .transitions = 0};
  auto got = leases_.Get(options_.namespace_name, options_.name);
  // When two candidates both find no lease, the API server accepts one create; the other comes
  // back as Failed and reads the winner's record on a later try.
  if (!got && IsNotFound(got.error())) {
    nlohmann::json lease = {{"apiVersion", "coordination.k8s.io/v1"},
                            {"kind", "Lease"},
                            {"metadata", {{"name", options_.name}}},
                            {"spec", desired.Spec()}};
    auto created = leases_.Create(options_.namespace_name, lease);
    if (!created) {
      failure = created.error();
      return Attempt::Failed;
    }
    observed_ = std::make_unique<Record>(desired);
    observed_at_ = steady_clock::now();
    observed_version_ = (*created)["metadata"].value("resourceVersion", "");
    renewed_at_.store(started);
    holder = options_.identity;
    return Attempt::Held;
  }
  if (!got) {
    failure = got.error();
    return Attempt::Failed;
  }
  Record seen = Record::FromLease(*got);
  observed_version_ = (*got)["metadata"].value("resourceVersion", "");
  // Only a changed record restarts the wait. The first one read counts as changed, so a candidate
  // waits in full even for a lease whose holder died long before.
  if (!observed_ || *observed_ != seen) {
    observed_ = std::make_unique<Record>(seen);
    observed_at_ = steady_clock::now();
  }
  holder = seen.holder;
  if (!seen.holder.empty() && seen.holder != options_.identity) {
    // The duration in the record counts, not this process's setting; zero or a missing value is
    // taken as 1 s.
    auto lasts = std::chrono::seconds(std::max<int64_t>(1, seen.duration_seconds));
    // Someone else has held it since this process did: it may have acted.
    if (ever_held_ || observed_at_ + lasts > steady_clock::now()) return Attempt::HeldByOther;
  }
  if (seen.holder == options_.identity) {
    desired.acquire_time = seen.acquire_time;
    desired.transitions = seen.transitions;
  } else {
    desired.transitions = seen.transitions + 1;
  }
  // Copying the lease as read keeps its resourceVersion, so the API server refuses the update with
  // a conflict if anyone wrote in between. That check stops two candidates from both taking an
  // expired lease.
  nlohmann::json lease = *got;
  lease["spec"] = desired.Spec();
  auto updated = leases_.Update(lease);
  if (!updated) {
    failure = updated.error();
    return Attempt::Failed;
  }
  observed_ = std::make_unique<Record>(desired);
  observed_at_ = steady_clock::now();
  observed_version_ = (*updated)["metadata"].value("resourceVersion", "");
  renewed_at_.store(started);
  holder = options_.identity;
  return Attempt::Held;
}

void Elector::WaitForChange(std::stop_token stop) {
  const auto until = steady_clock::now() + Jittered(options_.retry_period);
  // Watching from the version just read also delivers a change made between that read and the
  // start of the watch. The server's limit is in whole seconds, so 200 ms becomes 1.
  rest::WatchOptions watch{
      .resource_version = observed_version_,
      .timeout_seconds = std::max<int64_t>(
          1, std::chrono::ceil<std::chrono::seconds>(options_.retry_period).count()),
      .field_selector = "metadata.name=" + options_.name};
  std::stop_source ended;
  std::stop_callback forward(stop, [&ended] { ended.request_stop(); });
  if (!observed_version_.empty()) {
    auto stream = leases_.Watch(options_.namespace_name, watch, ended.get_token());
    if (stream) {
      // Any event but a bookmark means the record changed (or the stream
      // ended): look again at once.
      while (steady_clock::now() < until && !stop.stop_requested()) {
        auto event = stream->Next(ended.get_token());
        // A stream that errs or ends early falls through to the sleep below, which keeps a broken
        // watch from turning into a busy loop.
        if (!event || !*event) break;
        if ((*event)->type != rest::WatchEventType::Bookmark) return;
      }
    } else if (!watch_failure_reported_ && !stop.stop_requested()) {
      // Polling still works, but a release is then seen a period late: say
      // why (a role without "watch" on leases, say) once.
      watch_failure_reported_ = true;
      log_.Warn("unable to watch lease, looking again every retry period", "error",
                stream.error());
    }
  }
  // No watch: sleep out the period.
  SleepUntil(stop, until);
}

void Elector::Release() {
  auto got = leases_.Get(options_.namespace_name, options_.name);
  if (!got) {
    log_.Warn("unable to release lease", "error", got.error());
    return;
  }
  Record seen = Record::FromLease(*got);
  // Read afresh, because another holder may have taken over during an outage; its record must not
  // be overwritten.
  if (seen.holder != options_.identity) return;
  // As a holder that stopped: no holder, and a duration that lets anyone
  // take it at once.
  Record released{.holder = "",
                  .duration_seconds = 1,
                  .acquire_time = MicroTimeNow(),
                  .renew_time = MicroTimeNow(),
                  .transitions = seen.transitions};
  nlohmann::json lease = *got;
  lease["spec"] = released.Spec();
  if (auto updated = leases_.Update(lease); !updated) {
    log_.Warn("unable to release lease", "error", updated.error());
    return;
  }
  log_.Info("lease released");
}

Result<void> Elector::Run(std::stop_token stop) {
  // The destructor runs on every return from Run, errors included, so that WaitUntilHeld cannot
  // block on an elector that has ended.
  struct MarkEnded {
    Elector& e;
    ~MarkEnded() {
      e.SetHeld(false);
      std::lock_guard lock(e.mu_);
      e.ended_ = true;
      e.changed_.notify_all();
    }
  } mark_ended{*this};
  bool waiting_logged = false;
  bool acquire_failure_logged = false;
  while (!stop.stop_requested()) {
    std::string holder;
    Error failure("");
    Attempt attempt = TryAcquireOrRenew(holder, failure);
    switch (attempt) {
      case Attempt::Held:
        if (!IsHeld()) {
          log_.Info(ever_held_ ? "lease acquired again" : "lease acquired");
          ever_held_ = true;
          waiting_logged = false;
          SetHeld(true);
        }
        break;
      case Attempt::HeldByOther:
        // Tests ever_held_, not IsHeld, to cover a holder that had already stopped acting at the
        // deadline. held_ is cleared before the hook runs, so MayAct is false inside it, and the
        // return skips Release.
        if (ever_held_) {
          SetHeld(false);
          log_.Error("lease lost", "holder", holder);
          if (options_.on_lost) options_.on_lost(holder);
          return Fail(Errorf("lease {}/{} taken over by {}: {}", options_.namespace_name,
                             options_.name, holder, ErrLeaseLost));
        }
        if (!waiting_logged) log_.Info("waiting for lease", "holder", holder);
        waiting_logged = true;
        WaitForChange(stop);
        continue;
      case Attempt::Failed:
        if (!ever_held_ && CodeForError(failure) == 403) {
          return Fail(Errorf("unable to use lease {}/{}: {}", options_.namespace_name,
                             options_.name, failure));
        }
        // A failed renewal alone changes nothing: held_ is cleared by the first failure after the
        // deadline, and a later success sets it again.
        if (ever_held_ && IsHeld() && !MayAct()) {
          log_.Error("unable to renew lease in time, stopping to act", "error", failure);
          SetHeld(false);
        } else if (!ever_held_ && !acquire_failure_logged) {
          // Say once why the agent does not start (a missing namespace, an
          // API server that cannot be reached); the attempts go on.
          log_.Warn("unable to acquire lease", "error", failure);
          acquire_failure_logged = true;
        } else {
          log_.Debug("unable to acquire or renew lease", "error", failure);
        }
        break;
    }
    SleepUntil(stop, steady_clock::now() + Jittered(options_.retry_period));
  }
  // Also when the lease is not held right now: the record may still name this process, and Release
  // checks that.
  if (ever_held_) Release();
  return {};
}

}  // namespace jw::kube::leaderelection
