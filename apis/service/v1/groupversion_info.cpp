/*
 * Provides the group-version, the builder that registers the kinds, and the label keys.
 * AddToScheme runs the builder's registrations, and each of them is one AddKinds instantiation
 * that uses GroupVersion(). The group-version, builder and key set are function-local statics:
 * each is built once, on first call, even with several threads, and callers share the same
 * constant object.
 */
#include "apis/service/v1/groupversion_info.h"

#include "apis/service/v1/cluster.h"
#include "apis/service/v1/config.h"
#include "apis/service/v1/definition.h"
#include "apis/service/v1/endpoint.h"
#include "apis/service/v1/environment.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"
#include "apis/service/v1/operation.h"
#include "apis/service/v1/provision.h"
#include "apis/service/v1/settings.h"
#include "apis/service/v1/state.h"

namespace jw::apis::service::v1 {

const kube::GroupVersion& GroupVersion() {
  static const kube::GroupVersion gv{std::string(ServiceGroup), std::string(Version)};
  return gv;
}

namespace {

template <typename Kind, typename List>
Result<void> AddKinds(kube::Scheme& scheme) {
  // A failed add returns before the metadata types are added, and its error becomes the result of
  // the whole registration.
  if (auto ok = scheme.AddKnownTypes<Kind, List>(GroupVersion()); !ok) return ok;
  // Runs again for each kind, so it has to accept a group-version it has already handled; the
  // tests see just one WatchEvent after eleven runs.
  return kube::AddToGroupVersion(scheme, GroupVersion());
}

}  // namespace

// One list, in one place, rather than registrations from each kind's unit at
// start: the order is the one written here, and every kind is in every
// program that registers the group, whatever the linker keeps.
const kube::SchemeBuilder& SchemeBuilder() {
  static const kube::SchemeBuilder builder = [] {
    using AddFunc = Result<void> (*)(kube::Scheme&);
    // Every AddKinds instantiation has the same signature, so a new kind is one more row, placed
    // where it should register.
    constexpr AddFunc kInOrder[] = {
        AddKinds<Cluster, ClusterList>,
        AddKinds<Config, ConfigList>,
        AddKinds<Definition, DefinitionList>,
        AddKinds<Endpoint, EndpointList>,
        AddKinds<Environment, EnvironmentList>,
        AddKinds<Instance, InstanceList>,
        AddKinds<Node, NodeList>,
        AddKinds<Operation, OperationList>,
        AddKinds<Provision, ProvisionList>,
        AddKinds<Settings, SettingsList>,
        AddKinds<State, StateList>,
    };
    kube::SchemeBuilder b(GroupVersion());
    // Pre-increment numbers the rows from 1, for Cluster, to 11, for State.
    int order = 0;
    for (AddFunc add : kInOrder) b.Register(++order, add);
    return b;
  }();
  return builder;
}

Result<void> AddToScheme(kube::Scheme& scheme) {
  return SchemeBuilder().AddToScheme(scheme);
}

KeySet BuildKeys(std::string_view group, std::string_view product_domain) {
  const std::string g(group);
  // The slash is already included here, unlike in g: "service.ovix.io" gives
  // "dns.service.ovix.io/".
  const std::string dns = "dns." + g + "/";
  KeySet k;
  k.SpecNameLabelKey = g + "/" + "spec.name";
  k.SpecVersionLabelKey = g + "/" + "spec.version";
  k.DefinitionLabelKey = g + "/" + "definition";
  k.ProvisionLabelKey = g + "/" + "provision";
  k.InstanceLabelKey = g + "/" + "instance";
  k.ClusterLabelKey = g + "/" + "cluster";
  k.NodeLabelKey = g + "/" + "node";
  k.EndpointLabelKey = g + "/" + "endpoint";
  k.ElementLabelKey = g + "/" + "element";
  k.DependantLabelKey = g + "/" + "dependant";
  k.DNSNameLabelKey = dns + "name";
  k.DNSFQDNLabelKey = dns + "fqdn";
  // Keys built on another key add their suffix with no separator, so "service.ovix.io/definition"
  // becomes "service.ovix.io/definitionname". The base key must be set on an earlier line, or only
  // the suffix would remain.
  k.DefinitionNameLabelKey = k.DefinitionLabelKey + "name";
  k.DefinitionVendorLabelKey = k.DefinitionLabelKey + "vendor";
  k.DefinitionVersionLabelKey = k.DefinitionLabelKey + "version";
  k.ProvisionNameLabelKey = k.ProvisionLabelKey + "name";
  k.OperatorLabelKey = g + "/" + "operator";
  k.OperatorReferenceLabelKey = k.OperatorLabelKey + "reference";
  k.OperationLabelKey = g + "/" + "operation";
  k.AgentLabelKey = g + "/" + "jobwarden";
  k.OperationEventLabelKey = k.OperationLabelKey + "event";
  k.EndpointFQDNKeyPrefix = dns + "endpoint" + "." + "fqdn" + ".";
  k.EndpointIPKeyPrefix = dns + "endpoint" + "." + "ip" + ".";
  // Uses the product domain, not the group, which gives "serviceflag.ovix.io/" and, one line down,
  // "serviceflag.ovix.io/endpoint.".
  k.ServiceFlagKeyPrefix = "serviceflag." + std::string(product_domain) + "/";
  k.EndpointServiceFlagKeyPrefix = k.ServiceFlagKeyPrefix + "endpoint" + ".";
  return k;
}

const KeySet& Keys() {
  static const KeySet keys = BuildKeys(ServiceGroup, ProductDomain);
  return keys;
}

namespace {
// The keys exist from the start of the program, not from their first use.
[[maybe_unused]] const KeySet& kKeysAtStart = Keys();
}  // namespace

}  // namespace jw::apis::service::v1
