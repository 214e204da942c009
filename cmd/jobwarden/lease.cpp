/*
 * Declares the lease settings as flags and later turns their values into leader election options.
 * AddLeaseFlags supplies the defaults, and LeaseOptions reads the settings back from the store,
 * fills in the namespace, lease name and holder identity, and validates the result. Bad durations
 * come back as errors, while a missing namespace or pod name falls back to another source.
 */
#include "cmd/jobwarden/lease.h"

#include <fmt/format.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <random>

#include "controllers/agent.h"
#include "utils/time/duration.h"
#include "utils/fs/fs.h"
#include "utils/strings/strings.h"

namespace jw::cmd {

namespace {

// The error names both the flag and the rejected text, so a bad setting can be found from the
// message alone.
Result<std::chrono::nanoseconds> DurationSetting(const cli::Store& store, std::string_view key) {
  std::string text = store.GetString(key);
  auto parsed = ParseDuration(text);
  if (!parsed) return Fail(Errorf("invalid {} {:?}: {}", key, text, parsed.error()));
  return *parsed;
}

}  // namespace

void AddLeaseFlags(cli::FlagSet& flags) {
  // Taking the defaults from the election options themselves keeps the flags from drifting away
  // from them.
  const kube::leaderelection::Options defaults;
  flags.Bool(std::string(kLeaseEnabledFlag), "", true,
             "Act only while holding a lease named after the instance and agent name, so that "
             "two processes of one agent never both run operations");
  flags.String(std::string(kLeaseNamespaceFlag), "", "",
               fmt::format("Namespace of the lease (default: the pod's namespace, else {:?})",
                           kube::kNamespaceDefault));
  flags.String(std::string(kLeaseDurationFlag), "", DurationText(defaults.lease_duration),
               "How long another process of the agent waits before taking over a lease that "
               "is no longer renewed");
  flags.String(std::string(kLeaseRenewDeadlineFlag), "", DurationText(defaults.renew_deadline),
               "The agent stops acting when it has not renewed its lease for this long");
  flags.String(std::string(kLeaseRetryPeriodFlag), "", DurationText(defaults.retry_period),
               "Interval between attempts to acquire or renew the lease");
}

std::string PodNamespace(std::string_view file) {
  auto content = ReadFile(std::string(file));
  std::string name = content ? std::string(TrimSpace(*content)) : std::string();
  // An unreadable file and a blank one end the same way, so this also works outside a pod.
  return name.empty() ? std::string(kube::kNamespaceDefault) : name;
}

std::string HolderIdentity() {
  std::string pod;
  if (const char* env = std::getenv("POD_NAME"); env != nullptr) pod = env;
  if (pod.empty()) {
    // The zeroed buffer and the length one short of its size keep the name terminated even if the
    // system cuts it off.
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0) pod = host;
  }
  if (pod.empty()) pod = "jobwarden";
  std::random_device random;
  // The suffix is padded to eight hex digits: pod web-0 and a draw of 42 give web-0_0000002a.
  return fmt::format("{}_{:08x}", pod, random());
}

Result<std::optional<kube::leaderelection::Options>> LeaseOptions(const cli::Store& store,
                                                                  std::string_view instance,
                                                                  std::string_view agent_name) {
  // An empty optional is a success, distinct from an error; the other lease settings are then not
  // even parsed.
  if (!store.GetBool(kLeaseEnabledFlag)) return std::nullopt;
  kube::leaderelection::Options options;
  options.namespace_name = store.GetString(kLeaseNamespaceFlag);
  if (options.namespace_name.empty()) options.namespace_name = PodNamespace();
  options.name = controllers::AgentLeaseName(instance, agent_name);
  options.identity = HolderIdentity();
  auto duration = DurationSetting(store, kLeaseDurationFlag);
  if (!duration) return Fail(duration.error());
  auto renew = DurationSetting(store, kLeaseRenewDeadlineFlag);
  if (!renew) return Fail(renew.error());
  auto retry = DurationSetting(store, kLeaseRetryPeriodFlag);
  if (!retry) return Fail(retry.error());
  options.lease_duration = *duration;
  options.renew_deadline = *renew;
  options.retry_period = *retry;
  // Validation waits until all three durations are set, since before that it would judge a mix of
  // defaults and configured values.
  if (auto valid = kube::leaderelection::Validate(options); !valid) {
    return Fail(Errorf("invalid lease settings: {}", valid.error()));
  }
  return options;
}

}  // namespace jw::cmd
