// One live agent per identity: a Lease (coordination.k8s.io/v1) that the
// process holds while it acts, renews while it lives and releases when it
// stops.
//
//   auto elector = Elector::New(config, {.namespace_name = "ovix-system",
//                                        .name = "jobwarden-db-1-agent-a",
//                                        .identity = "pod-0_4f9a2c1e"}, logger);
//   group.Go("lease", [&](std::stop_token s) { return (*elector)->Run(s); });
//   if ((*elector)->WaitUntilHeld(stop)) ... start acting ...
//   if (!(*elector)->MayAct()) ... neither claim, start nor write ...
//
// Fencing. The holder may act only while its last renewal (the start of the
// request that renewed it, on the monotonic clock) is younger than the renew
// deadline. A candidate takes a lease over only once the record it observed
// has stayed unchanged for the lease duration, measured on its own clock from
// the moment it read it. The renew deadline is shorter than the lease
// duration, so the holder has stopped acting before anyone else may start,
// whatever the two clocks say of the time of day.
//
// A holder that cannot renew in time stops acting but goes on trying: when
// the record still names it (an API server that was away for everyone), it
// takes the lease back and carries on. When the record names another holder,
// someone else has acted meanwhile: the elector calls `on_lost` and Run ends
// with ErrLeaseLost.
//
// A candidate that waits watches the lease, so that a release (a holder that
// stopped gracefully empties holderIdentity) is taken over at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "kube/metrics/registry.h"
#include "kube/rest/config.h"
#include "kube/rest/resource_client.h"
#include "utils/error/error.h"
#include "utils/log/log.h"

namespace jw::kube::leaderelection {

// Run ended because another holder took the lease.
inline const Error ErrLeaseLost = Error::Sentinel("lease lost");

struct Options {
  std::string namespace_name = {};
  std::string name = {};
  // This process: holderIdentity while it holds the lease.
  std::string identity = {};
  std::chrono::nanoseconds lease_duration = std::chrono::seconds(15);
  std::chrono::nanoseconds renew_deadline = std::chrono::seconds(10);
  std::chrono::nanoseconds retry_period = std::chrono::seconds(2);
  // Called once on the elector's thread when another holder has taken the
  // lease, before Run returns.
  std::function<void(std::string_view holder)> on_lost = {};
};

// The durations must be positive, the retry period shorter than the renew
// deadline and the renew deadline shorter than the lease duration.
Result<void> Validate(const Options& options);

// A lease name for an identity made of free-form parts: "prefix-first-second"
// in lower case, other characters than letters and digits replaced by "-",
// cut to fit 63 characters, and a digest of the parts at the end, so that two
// identities never share a name ("jobwarden-db-1-agent-a-3f0c2d9e1a").
std::string LeaseName(std::string_view prefix, std::string_view first, std::string_view second);

class Elector {
 public:
  // Its requests use a client of their own, with a time limit under the
  // renew deadline, so that they never wait behind other requests.
  // `metrics` (may be null) gets the gauge leader_election_lease_held.
  static Result<std::unique_ptr<Elector>> New(rest::Config config, Options options,
                                              log::Logger logger,
                                              metrics::Registry* metrics = nullptr);
  ~Elector();
  Elector(const Elector&) = delete;
  Elector& operator=(const Elector&) = delete;

  // Acquires the lease and renews it until `stop`, then releases it. Ends
  // with an error wrapping ErrLeaseLost when another holder took it, and
  // with an error when the API server refuses access to leases before the
  // lease was ever held (the message names what was refused).
  Result<void> Run(std::stop_token stop);

  // Blocks until the lease is held (true) or `stop` is requested or Run
  // ended (false).
  bool WaitUntilHeld(std::stop_token stop) const;

  // Held, and renewed less than the renew deadline ago.
  bool MayAct() const;

  const Options& options() const { return options_; }

 private:
  struct Record;
  enum class Attempt { Held, HeldByOther, Failed };

  Elector(Options options, log::Logger logger, rest::ResourceClient leases, metrics::Gauge* held);
  // One try to acquire or renew; `holder` is set to the holder seen.
  Attempt TryAcquireOrRenew(std::string& holder, Error& failure);
  // Waits up to the retry period, or less when the lease changes.
  void WaitForChange(std::stop_token stop);
  void Release();
  void SetHeld(bool held);
  bool IsHeld() const;

  const Options options_;
  const log::Logger log_;
  rest::ResourceClient leases_;
  metrics::Gauge* held_gauge_;

  // The record last read, when it was read (monotonic), and its version.
  std::unique_ptr<Record> observed_;
  std::chrono::steady_clock::time_point observed_at_{};
  std::string observed_version_;
  bool ever_held_ = false;
  // Whether a failed watch of the lease was reported: once, not every period.
  bool watch_failure_reported_ = false;

  // Nanoseconds of the monotonic clock at the start of the last renewal;
  // read by MayAct on other threads.
  std::atomic<int64_t> renewed_at_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable_any changed_;
  bool held_ = false;
  bool ended_ = false;
};

}  // namespace jw::kube::leaderelection
