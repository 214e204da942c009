// The service group: its group-version, the scheme builder that registers
// its kinds, and the label and annotation keys derived from the group.
#pragma once

#include <string>
#include <string_view>

#include "kube/meta/group_version.h"
#include "kube/scheme/scheme.h"
#include "utils/error/error.h"

namespace jw::apis::service::v1 {

inline constexpr std::string_view ServiceGroup = "service.ovix.io";
// The service group without its leading "service." component.
inline constexpr std::string_view ProductDomain =
    ServiceGroup.substr(std::string_view("service.").size());
static_assert(ServiceGroup.starts_with("service."));

inline constexpr std::string_view Version = "v1";

// (service group, "v1").
const kube::GroupVersion& GroupVersion();

// Registration order of the group's kinds; each kind's unit registers its
// kind and list kind with this key, so AddToScheme always runs in this
// order whatever order the program starts the units in.
enum class KindOrder : int {
  kCluster = 1,
  kConfig,
  kDefinition,
  kEndpoint,
  kEnvironment,
  kInstance,
  kNode,
  kOperation,
  kProvision,
  kSettings,
  kState,
};

// The group's builder. Kind units add their registration at start.
kube::SchemeBuilder& SchemeBuilder();

// Registers every kind the program contains, in KindOrder, each followed by
// the platform's metadata types of the group-version.
Result<void> AddToScheme(kube::Scheme& scheme);

// Adds the kind and its list kind of one unit to SchemeBuilder(). Use from a
// static initialiser of the kind's unit:
//   const bool kRegistered = RegisterKinds<Operation, OperationList>(KindOrder::kOperation);
template <typename Kind, typename List>
bool RegisterKinds(KindOrder order) {
  SchemeBuilder().Register(static_cast<int>(order), [](kube::Scheme& scheme) -> Result<void> {
    if (auto ok = scheme.AddKnownTypes<Kind, List>(GroupVersion()); !ok) return ok;
    return kube::AddToGroupVersion(scheme, GroupVersion());
  });
  return true;
}

// Label and annotation keys. Names ending in "Prefix" end in "." or "/";
// a name is appended to them to form a full key.
struct KeySet {
  std::string SpecNameLabelKey;
  std::string SpecVersionLabelKey;
  std::string DefinitionLabelKey;
  std::string ProvisionLabelKey;
  std::string InstanceLabelKey;
  std::string ClusterLabelKey;
  std::string NodeLabelKey;
  std::string EndpointLabelKey;
  std::string ElementLabelKey;
  std::string DependantLabelKey;
  std::string DNSNameLabelKey;
  std::string DNSFQDNLabelKey;
  std::string DefinitionNameLabelKey;
  std::string DefinitionVendorLabelKey;
  std::string DefinitionVersionLabelKey;
  std::string ProvisionNameLabelKey;
  std::string OperatorLabelKey;
  std::string OperatorReferenceLabelKey;
  std::string OperationLabelKey;
  std::string AgentLabelKey;
  std::string OperationEventLabelKey;
  std::string EndpointFQDNKeyPrefix;
  std::string EndpointIPKeyPrefix;
  std::string ServiceFlagKeyPrefix;
  std::string EndpointServiceFlagKeyPrefix;
};

// Builds the keys for a group and product domain, in their fixed order.
KeySet BuildKeys(std::string_view group, std::string_view product_domain);

// The keys of the service group, computed once at start.
const KeySet& Keys();

}  // namespace jw::apis::service::v1
