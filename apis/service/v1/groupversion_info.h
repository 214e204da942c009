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

// The group's builder: one registration per kind, each adding the kind and
// its list kind, then the platform's metadata types of the group-version,
// in the group's order: Cluster, Config, Definition, Endpoint, Environment,
// Instance, Node, Operation, Provision, Settings, State.
const kube::SchemeBuilder& SchemeBuilder();

// Registers every kind of the group into `scheme` in that order; the first
// error ends it. Whoever builds a scheme calls it.
Result<void> AddToScheme(kube::Scheme& scheme);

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
