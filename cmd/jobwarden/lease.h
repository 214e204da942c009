// The agent's lease settings: one live agent per identity (instance and agent
// name). Every setting is a flag, an environment variable and a key of the
// configuration file, like every other.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/flag.h"
#include "cli/store.h"
#include "kube/leaderelection/elector.h"
#include "utils/error/error.h"

namespace jw::cmd {

inline constexpr std::string_view kLeaseEnabledFlag = "lease-enabled";
inline constexpr std::string_view kLeaseNamespaceFlag = "lease-namespace";
inline constexpr std::string_view kLeaseDurationFlag = "lease-duration";
inline constexpr std::string_view kLeaseRenewDeadlineFlag = "lease-renew-deadline";
inline constexpr std::string_view kLeaseRetryPeriodFlag = "lease-retry-period";

// Where a pod finds its own namespace.
inline constexpr std::string_view kServiceAccountNamespaceFile =
    "/var/run/secrets/kubernetes.io/serviceaccount/namespace";

void AddLeaseFlags(cli::FlagSet& flags);

// The namespace named in `file` (the pod's), else "default".
std::string PodNamespace(std::string_view file = kServiceAccountNamespaceFile);

// This process as a lease holder: the pod's name (POD_NAME, else the host
// name), "_" and a suffix drawn at each start, so that a restarted agent
// never mistakes its predecessor's hold for its own.
std::string HolderIdentity();

// The lease of the agent (instance, agent name) from the settings; nothing
// when the lease is switched off. Durations are texts such as "15s".
Result<std::optional<kube::leaderelection::Options>> LeaseOptions(const cli::Store& store,
                                                                  std::string_view instance,
                                                                  std::string_view agent_name);

}  // namespace jw::cmd
