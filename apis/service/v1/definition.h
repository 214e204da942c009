// Definition: the description of a service (its metadata, dependencies on
// other definitions, clusters with sizing, topology, endpoints and nodes),
// and the admission checks a cluster may run on it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "apis/service/v1/common.h"
#include "apis/service/v1/status.h"
#include "kube/core/types.h"
#include "kube/meta/object.h"
#include "kube/meta/types.h"
#include "utils/record/record.h"

namespace jw::kube::manager {
// A forward declaration is enough because SetupWebhookWithManager only takes the manager by
// reference; definition_webhook.cpp includes the full header to reach its webhook server.
class Manager;
}  // namespace jw::kube::manager

namespace jw::apis::service::v1 {

// The records from here down to DefinitionSpec hold one another by value, partly in std::optional,
// which needs a complete type. Each part must therefore stay declared above the record that
// contains it.
struct SettingDefinition : record::Methods<SettingDefinition> {
  std::string Name;
  // Starts as false, so a setting built in code is optional unless stated otherwise. Without the
  // initializer a plain local SettingDefinition would hold an indeterminate bool.
  bool Required = false;
  std::vector<SettingFrom> From;
  // The schema stays JSON here and gets no typed fields, so this struct puts no rule on its shape.
  record::RawJSON Schema;

  const std::string& GetName() const { return Name; }
  bool GetRequired() const { return Required; }
  const std::vector<SettingFrom>& GetFrom() const { return From; }
  const record::RawJSON& GetSchema() const { return Schema; }

  static constexpr std::string_view kRecordName = "SettingDefinition";
  // Each entry ties a member's C++ name and its lower-case external name to a pointer to that
  // member. A member missing from the table is unknown to code that works through Fields(), so
  // extend both together. Tags are distinct within one record; a new member needs a number not yet
  // used there.
  static constexpr auto Fields() {
    using T = SettingDefinition;
    return std::tuple(record::Field("Name", "name", &T::Name, record::OmitEmpty)
                          .Tag(1)
                          .Doc("Name of the setting."),
                      record::Field("Required", "required", &T::Required, record::OmitEmpty)
                          .Tag(2)
                          .Doc("Whether the setting must be given."),
                      record::Field("From", "from", &T::From, record::OmitEmpty)
                          .Tag(3)
                          .Doc("Where the setting's value may come from."),
                      record::Field("Schema", "schema", &T::Schema, record::OmitEmpty)
                          .Tag(4)
                          .Doc("JSON schema of the setting's value."));
  }
  // Pairs with a JW_RECORD_DEFINE of the same name in a .cpp file, the way endpoint.cpp does it
  // for the endpoint records. A new record needs both halves.
  JW_RECORD_SEPARATE(SettingDefinition);
};

// The naming part shared by other records: RuntimeDefinitionMeta and EndpointDefinition embed it
// directly, and nodes, clusters and the spec get it through RuntimeDefinitionMeta. A field added
// here appears in the JSON of all of these, so its name must not clash with a name they already
// use.
struct DefinitionMeta : record::Methods<DefinitionMeta> {
  std::string Name;
  // A map holds each key once and iterates in key order, so the order in which labels were written
  // is lost. Flags and Settings are vectors: they keep their order and can hold the same name
  // twice.
  std::map<std::string, std::string> Labels;
  std::map<std::string, std::string> Annotations;
  std::vector<v1::AssignedFlag> Flags;
  std::vector<v1::SettingDefinition> Settings;
  std::map<std::string, v1::ExtensionEntry> Extensions;

  const std::string& GetName() const { return Name; }
  const std::map<std::string, std::string>& GetLabels() const { return Labels; }
  const std::map<std::string, std::string>& GetAnnotations() const { return Annotations; }
  const std::vector<v1::AssignedFlag>& GetFlags() const { return Flags; }
  const std::vector<v1::SettingDefinition>& GetSettings() const { return Settings; }
  const std::map<std::string, v1::ExtensionEntry>& GetExtensions() const { return Extensions; }

  // Returns the record itself, so that a template can call GetDefinitionMeta() alike on this type
  // and on the records that embed it.
  const v1::DefinitionMeta& GetDefinitionMeta() const { return *this; }

  static constexpr std::string_view kRecordName = "DefinitionMeta";
  static constexpr auto Fields() {
    using T = DefinitionMeta;
    return std::tuple(
        record::Field("Name", "name", &T::Name, record::OmitEmpty)
            .Tag(1)
            .Doc("Name of the definition or of its part."),
        record::Field("Labels", "labels", &T::Labels, record::OmitEmpty)
            .Tag(2)
            .Doc("Labels to put on the objects made from it."),
        record::Field("Annotations", "annotations", &T::Annotations, record::OmitEmpty)
            .Tag(3)
            .Doc("Annotations to put on the objects made from it."),
        record::Field("Flags", "flags", &T::Flags, record::OmitEmpty)
            .Tag(4)
            .Doc("Flags, each with its source and target."),
        record::Field("Settings", "settings", &T::Settings, record::OmitEmpty)
            .Tag(5)
            .Doc("Settings that it takes."),
        record::Field("Extensions", "extensions", &T::Extensions, record::OmitEmpty)
            .Tag(6)
            .Doc("Named extensions, each a map of JSON values."));
  }
  JW_RECORD_SEPARATE(DefinitionMeta);
};

// Adds to the plain metadata what running pods needs. Nodes, clusters and the whole spec each
// embed one, so limits and a pod spec can be given at any of these three levels; this header does
// not decide which level wins.
struct RuntimeDefinitionMeta : record::Methods<RuntimeDefinitionMeta> {
  // The v1:: is needed: the member has the same name as its type and hides it inside the struct.
  // The same holds for the other members named after their type further down.
  v1::DefinitionMeta DefinitionMeta;
  std::optional<v1::Limits> Limits;
  std::optional<kube::core::PodSpec> PodSpec;

  // Null means that no limits were given, which differs from limits that are present with default
  // values. The pointer refers into this record, so it must not be used after Limits is reset or
  // the record is gone. The other getters over optional members work the same way.
  const v1::Limits* GetLimits() const { return Limits ? &*Limits : nullptr; }
  const kube::core::PodSpec* GetPodSpec() const { return PodSpec ? &*PodSpec : nullptr; }

  const v1::DefinitionMeta& GetDefinitionMeta() const { return DefinitionMeta; }
  const v1::RuntimeDefinitionMeta& GetRuntimeDefinitionMeta() const { return *this; }

  static constexpr std::string_view kRecordName = "RuntimeDefinitionMeta";
  static constexpr auto Fields() {
    using T = RuntimeDefinitionMeta;
    // Inline with an empty name puts the fields of DefinitionMeta on the same JSON level as limits
    // and podspec, so "name" stands beside "limits". The tags are not merged: Labels has tag 2 in
    // DefinitionMeta and Limits has tag 2 here, which only works because the embedded record keeps
    // its own level under tag 1.
    return std::tuple(
        record::Field("DefinitionMeta", "", &T::DefinitionMeta, record::Inline).Tag(1),
        record::Field("Limits", "limits", &T::Limits, record::OmitEmpty)
            .Tag(2)
            .Doc("Resource limits."),
        record::Field("PodSpec", "podspec", &T::PodSpec, record::OmitEmpty)
            .Tag(3)
            .Doc("Kubernetes pod spec of the pods to run."));
  }
  JW_RECORD_SEPARATE(RuntimeDefinitionMeta);
};

// Gives one setting of a dependency a new value. The value has three possible places, From, Value
// and Setting, and the type allows several or none of them to be filled; it sets no order of
// precedence, so code that reads an override has to choose.
struct SettingOverride : record::Methods<SettingOverride> {
  std::string Name;
  // One source held by value, unlike the list in SettingDefinition. There is no null to test for:
  // an override without a source shows only as a From with its default content.
  DependencySettingFrom From;
  // Kept as raw JSON because a setting may be a string, a number, a list or an object, and the
  // type is not known here.
  record::RawJSON Value;
  std::string Setting;

  const std::string& GetName() const { return Name; }
  const DependencySettingFrom& GetFrom() const { return From; }
  const record::RawJSON& GetValue() const { return Value; }
  const std::string& GetSetting() const { return Setting; }

  static constexpr std::string_view kRecordName = "SettingOverride";
  static constexpr auto Fields() {
    using T = SettingOverride;
    return std::tuple(record::Field("Name", "name", &T::Name, record::OmitEmpty)
                          .Tag(1)
                          .Doc("Name of the dependency's setting to override."),
                      record::Field("From", "from", &T::From, record::OmitEmpty)
                          .Tag(2)
                          .Doc("Where the new value comes from."),
                      record::Field("Value", "value", &T::Value, record::OmitEmpty)
                          .Tag(3)
                          .Doc("The new value, any JSON value."),
                      record::Field("Setting", "setting", &T::Setting, record::OmitEmpty)
                          .Tag(4)
                          .Doc("Setting of this definition that gives the new value."));
  }
  JW_RECORD_SEPARATE(SettingOverride);
};

// One entry of DefinitionSpec's Dependencies: which definition is meant, whether to wait for it,
// and which of its settings to change.
struct RunDependency : record::Methods<RunDependency> {
  v1::DefinitionReference DefinitionReference;
  // With the default of false, a dependency is not waited for unless the definition asks for it.
  bool Wait = false;
  std::vector<v1::SettingOverride> Settings;

  bool GetWait() const { return Wait; }
  const std::vector<v1::SettingOverride>& GetSettings() const { return Settings; }

  // The embedded reference's texts and the reference itself.
  std::string Pretty() const { return DefinitionReference.Pretty(); }
  // Forwarded by hand because the reference is a member and not a base class, so its methods are
  // not inherited.
  std::string Self() const { return DefinitionReference.Self(); }
  const v1::DefinitionReference& GetDefinitionReference() const { return DefinitionReference; }

  static constexpr std::string_view kRecordName = "RunDependency";
  static constexpr auto Fields() {
    using T = RunDependency;
    // The reference is inlined, so its JSON fields stand next to "wait" and "settings" rather than
    // under a key of their own. A new field of RunDependency must avoid the names that
    // DefinitionReference uses.
    return std::tuple(
        record::Field("DefinitionReference", "", &T::DefinitionReference, record::Inline).Tag(1),
        record::Field("Wait", "wait", &T::Wait, record::OmitEmpty)
            .Tag(2)
            .Doc("Whether to wait for the dependency before starting."),
        record::Field("Settings", "settings", &T::Settings, record::OmitEmpty)
            .Tag(3)
            .Doc("Settings of the dependency to override."));
  }
  JW_RECORD_SEPARATE(RunDependency);
};

// Has no data beyond the embedded metadata, but gives nodes a type of their own, used in
// SpecificSizingDefinition and ClusterDefinition. Fields that only nodes need can be added here
// without touching clusters or the spec.
struct NodeDefinition : record::Methods<NodeDefinition> {
  v1::RuntimeDefinitionMeta RuntimeDefinitionMeta;

  const v1::DefinitionMeta& GetDefinitionMeta() const {
    // Goes down two levels, from the node to its runtime metadata and on to the plain metadata
    // inside it, so callers need not know the nesting.
    return RuntimeDefinitionMeta.GetDefinitionMeta();
  }
  const v1::RuntimeDefinitionMeta& GetRuntimeDefinitionMeta() const {
    return RuntimeDefinitionMeta;
  }

  static constexpr std::string_view kRecordName = "NodeDefinition";
  static constexpr auto Fields() {
    using T = NodeDefinition;
    // Two inlined levels lie on top of each other: in JSON a node's name is simply "name", while
    // by tags it is reached as 1 (RuntimeDefinitionMeta), 1 (DefinitionMeta), 1 (Name).
    return std::tuple(
        record::Field("RuntimeDefinitionMeta", "", &T::RuntimeDefinitionMeta, record::Inline)
            .Tag(1));
  }
  JW_RECORD_SEPARATE(NodeDefinition);
};

// Describes nodes by their place in the cluster. Order in Initial matters, since each entry stands
// for one node: with three entries, the first three nodes have their own definitions and a fourth,
// added later, falls under Additional.
struct SpecificSizingDefinition : record::Methods<SpecificSizingDefinition> {
  std::vector<v1::NodeDefinition> Initial;
  std::optional<v1::NodeDefinition> Additional;

  const std::vector<v1::NodeDefinition>& GetInitial() const { return Initial; }
  // Null says that no definition was given for later nodes; callers must test for it even when
  // Initial is filled.
  const v1::NodeDefinition* GetAdditional() const { return Additional ? &*Additional : nullptr; }

  static constexpr std::string_view kRecordName = "SpecificSizingDefinition";
  static constexpr auto Fields() {
    using T = SpecificSizingDefinition;
    return std::tuple(record::Field("Initial", "initial", &T::Initial, record::OmitEmpty)
                          .Tag(1)
                          .Doc("Node definitions of the initial nodes, one each."),
                      record::Field("Additional", "additional", &T::Additional, record::OmitEmpty)
                          .Tag(2)
                          .Doc("Node definition of every node added later."));
  }
  JW_RECORD_SEPARATE(SpecificSizingDefinition);
};

// A lighter description than NodeDefinition: flags, settings and limits only, with no name, labels
// or pod spec.
struct NodePredefinition : record::Methods<NodePredefinition> {
  // Key-value pairs in a vector keep their order and may repeat a key, so code that needs unique
  // keys must settle duplicates itself. They also lack the source and target that an AssignedFlag
  // in DefinitionMeta carries.
  std::vector<v1::KeyValue> Flags;
  std::vector<v1::KeyValue> Settings;
  std::optional<v1::Limits> Limits;

  const std::vector<v1::KeyValue>& GetFlags() const { return Flags; }
  const std::vector<v1::KeyValue>& GetSettings() const { return Settings; }
  const v1::Limits* GetLimits() const { return Limits ? &*Limits : nullptr; }

  static constexpr std::string_view kRecordName = "NodePredefinition";
  static constexpr auto Fields() {
    using T = NodePredefinition;
    return std::tuple(record::Field("Flags", "flags", &T::Flags, record::OmitEmpty)
                          .Tag(1)
                          .Doc("Flags of the node."),
                      record::Field("Settings", "settings", &T::Settings, record::OmitEmpty)
                          .Tag(2)
                          .Doc("Settings of the node."),
                      record::Field("Limits", "limits", &T::Limits, record::OmitEmpty)
                          .Tag(3)
                          .Doc("Resource limits of the node."));
  }
  JW_RECORD_SEPARATE(NodePredefinition);
};

// Has the shape of SpecificSizingDefinition, one entry for each initial node and one for later
// nodes, but holds the lighter NodePredefinition. The two use the same JSON names, "initial" and
// "additional", and are told apart only by the key above them in ClusterSizing.
struct SetupPredefinition : record::Methods<SetupPredefinition> {
  std::vector<v1::NodePredefinition> Initial;
  std::optional<v1::NodePredefinition> Additional;

  const std::vector<v1::NodePredefinition>& GetInitial() const { return Initial; }
  const v1::NodePredefinition* GetAdditional() const { return Additional ? &*Additional : nullptr; }

  static constexpr std::string_view kRecordName = "SetupPredefinition";
  static constexpr auto Fields() {
    using T = SetupPredefinition;
    return std::tuple(record::Field("Initial", "initial", &T::Initial, record::OmitEmpty)
                          .Tag(1)
                          .Doc("Predefinitions of the initial nodes, one each."),
                      record::Field("Additional", "additional", &T::Additional, record::OmitEmpty)
                          .Tag(2)
                          .Doc("Predefinition of every node added later."));
  }
  JW_RECORD_SEPARATE(SetupPredefinition);
};

// Joins the allowed number of nodes with two independent ways to describe them. Specific and Setup
// are separate optionals, so a sizing may carry both, either or neither, and a reader must handle
// each case.
struct ClusterSizing : record::Methods<ClusterSizing> {
  v1::SizingRange SizingRange;
  std::optional<v1::SpecificSizingDefinition> Specific;
  std::optional<v1::SetupPredefinition> Setup;

  const v1::SizingRange& GetSizingRange() const { return SizingRange; }
  const v1::SpecificSizingDefinition* GetSpecific() const {
    return Specific ? &*Specific : nullptr;
  }
  const v1::SetupPredefinition* GetSetup() const { return Setup ? &*Setup : nullptr; }

  static constexpr std::string_view kRecordName = "ClusterSizing";
  static constexpr auto Fields() {
    using T = ClusterSizing;
    // The range is inlined, so its fields stand directly under the cluster's "sizing" key, beside
    // "specific" and "setup".
    return std::tuple(record::Field("SizingRange", "", &T::SizingRange, record::Inline).Tag(1),
                      record::Field("Specific", "specific", &T::Specific, record::OmitEmpty)
                          .Tag(2)
                          .Doc("Node definitions for specific nodes."),
                      record::Field("Setup", "setup", &T::Setup, record::OmitEmpty)
                          .Tag(3)
                          .Doc("Predefined flags, settings and limits of the nodes."));
  }
  JW_RECORD_SEPARATE(ClusterSizing);
};

// Embeds the plain DefinitionMeta rather than the runtime one: an endpoint has a name, labels and
// settings but no limits or pod spec. What it can customise in Kubernetes is the service, through
// ServiceSpec.
struct EndpointDefinition : record::Methods<EndpointDefinition> {
  v1::DefinitionMeta DefinitionMeta;
  NetworkMode Network;
  // False by default, so an endpoint stays inside the service unless its definition says
  // otherwise.
  bool Exposed = false;
  // Uses pairs in a vector, not a map like Labels, so the same key can occur more than once.
  std::vector<v1::KeyValue> Filter;
  std::optional<kube::core::ServiceSpec> ServiceSpec;

  const NetworkMode& GetNetwork() const { return Network; }
  bool GetExposed() const { return Exposed; }
  const std::vector<v1::KeyValue>& GetFilter() const { return Filter; }
  // A null result means the definition has no service spec of its own, not that the endpoint has
  // no service.
  const kube::core::ServiceSpec* GetServiceSpec() const {
    return ServiceSpec ? &*ServiceSpec : nullptr;
  }

  const v1::DefinitionMeta& GetDefinitionMeta() const { return DefinitionMeta; }

  static constexpr std::string_view kRecordName = "EndpointDefinition";
  static constexpr auto Fields() {
    using T = EndpointDefinition;
    return std::tuple(
        record::Field("DefinitionMeta", "", &T::DefinitionMeta, record::Inline).Tag(1),
        record::Field("Network", "network", &T::Network, record::OmitEmpty)
            .Tag(2)
            .Doc("Network mode of the endpoint."),
        record::Field("Exposed", "exposed", &T::Exposed, record::OmitEmpty)
            .Tag(3)
            .Doc("Whether the endpoint is exposed outside the service."),
        record::Field("Filter", "filter", &T::Filter, record::OmitEmpty)
            .Tag(4)
            .Doc("Key-value pairs that select the endpoint's nodes."),
        record::Field("ServiceSpec", "servicespec", &T::ServiceSpec, record::OmitEmpty)
            .Tag(5)
            .Doc("Kubernetes service spec of the endpoint's service."));
  }
  JW_RECORD_SEPARATE(EndpointDefinition);
};

// Links a consuming cluster to an endpoint elsewhere by two names. Both are plain strings that
// this record does not resolve, so whether the dependency and its endpoint exist has to be found
// out by the code that uses them.
struct EndpointAssignment : record::Methods<EndpointAssignment> {
  std::string Dependency;
  std::string Endpoint;

  const std::string& GetDependency() const { return Dependency; }
  const std::string& GetEndpoint() const { return Endpoint; }

  static constexpr std::string_view kRecordName = "EndpointAssignment";
  static constexpr auto Fields() {
    using T = EndpointAssignment;
    return std::tuple(record::Field("Dependency", "dependency", &T::Dependency, record::OmitEmpty)
                          .Tag(1)
                          .Doc("Name of the dependency that provides the endpoint."),
                      record::Field("Endpoint", "endpoint", &T::Endpoint, record::OmitEmpty)
                          .Tag(2)
                          .Doc("Name of the endpoint consumed."));
  }
  JW_RECORD_SEPARATE(EndpointAssignment);
};

// Describes one cluster of the service: its own runtime metadata, its size, and the endpoints it
// offers and needs. Node details can come from Nodes and from Specific and Setup inside Sizing;
// the type allows all of them at once and fixes no precedence.
struct ClusterDefinition : record::Methods<ClusterDefinition> {
  v1::RuntimeDefinitionMeta RuntimeDefinitionMeta;
  // An absent sizing differs from one that is present with a default range, so GetSizing() returns
  // null only for the first.
  std::optional<v1::ClusterSizing> Sizing;
  std::vector<v1::TopologyQuery> TopologyQueries;
  std::vector<v1::EndpointDefinition> Provides;
  std::vector<v1::EndpointAssignment> Consumes;
  // One definition for the cluster's nodes in general, while the lists in Sizing address nodes one
  // by one.
  std::optional<v1::NodeDefinition> Nodes;

  const v1::ClusterSizing* GetSizing() const { return Sizing ? &*Sizing : nullptr; }
  const std::vector<v1::TopologyQuery>& GetTopologyQueries() const { return TopologyQueries; }
  const std::vector<v1::EndpointDefinition>& GetProvides() const { return Provides; }
  const std::vector<v1::EndpointAssignment>& GetConsumes() const { return Consumes; }
  const v1::NodeDefinition* GetNodes() const { return Nodes ? &*Nodes : nullptr; }

  // Returns the metadata of the cluster itself. The nodes have their own copy of these fields,
  // reached through GetNodes(), which may be null.
  const v1::DefinitionMeta& GetDefinitionMeta() const {
    return RuntimeDefinitionMeta.GetDefinitionMeta();
  }
  const v1::RuntimeDefinitionMeta& GetRuntimeDefinitionMeta() const {
    return RuntimeDefinitionMeta;
  }

  static constexpr std::string_view kRecordName = "ClusterDefinition";
  static constexpr auto Fields() {
    using T = ClusterDefinition;
    // The inlined metadata already takes the JSON names name, labels, annotations, flags,
    // settings, extensions, limits and podspec at this level, so a new cluster field must not use
    // any of them.
    return std::tuple(
        record::Field("RuntimeDefinitionMeta", "", &T::RuntimeDefinitionMeta, record::Inline)
            .Tag(1),
        record::Field("Sizing", "sizing", &T::Sizing, record::OmitEmpty)
            .Tag(2)
            .Doc("How many nodes the cluster has."),
        record::Field("TopologyQueries", "topologyqueries", &T::TopologyQueries, record::OmitEmpty)
            .Tag(3)
            .Doc("Topology queries of the cluster."),
        record::Field("Provides", "provides", &T::Provides, record::OmitEmpty)
            .Tag(4)
            .Doc("Endpoints the cluster provides."),
        record::Field("Consumes", "consumes", &T::Consumes, record::OmitEmpty)
            .Tag(5)
            .Doc("Endpoints of dependencies the cluster consumes."),
        record::Field("Nodes", "nodes", &T::Nodes, record::OmitEmpty)
            .Tag(6)
            .Doc("Definition of the cluster's nodes."));
  }
  JW_RECORD_SEPARATE(ClusterDefinition);
};

// Its version and flags concern the service operator and are separate from those of the
// definition: in JSON they stand under "operator", while the spec's own "version" and "flags"
// stand one level higher.
struct Operator : record::Methods<Operator> {
  std::string Version;
  std::vector<v1::AssignedFlag> Flags;

  const std::string& GetVersion() const { return Version; }
  const std::vector<v1::AssignedFlag>& GetFlags() const { return Flags; }

  static constexpr std::string_view kRecordName = "Operator";
  static constexpr auto Fields() {
    using T = Operator;
    return std::tuple(record::Field("Version", "version", &T::Version, record::OmitEmpty)
                          .Tag(1)
                          .Doc("Version of the service operator."),
                      record::Field("Flags", "flags", &T::Flags, record::OmitEmpty)
                          .Tag(2)
                          .Doc("Flags handed to the service operator."));
  }
  JW_RECORD_SEPARATE(Operator);
};

// Brings all parts together and is what Definition holds as its Spec. The embedded runtime
// metadata applies to the definition as a whole, whereas each entry of Clusters has metadata of
// its own.
struct DefinitionSpec : record::Methods<DefinitionSpec> {
  v1::RuntimeDefinitionMeta RuntimeDefinitionMeta;
  // The version of this definition, used in GetDefinitionReference(). It is neither the operator's
  // version nor the API version of the kind.
  std::string Version;
  // The key is the name by which this definition knows the dependency, and the value's reference
  // says which definition is meant. Each key occurs once, but two keys may refer to the same
  // definition. Iteration follows the order of the keys, so it says nothing about the order of
  // startup.
  std::map<std::string, v1::RunDependency> Dependencies;
  std::vector<v1::ClusterDefinition> Clusters;
  // Extends and Includes hold the same type in separate lists, so putting a reference into the
  // wrong one compiles without complaint.
  std::vector<v1::DefinitionReference> Extends;
  std::vector<v1::DefinitionReference> Includes;
  // The v1:: keeps the type reachable, because from here on plain Operator names this member.
  std::optional<v1::Operator> Operator;
  bool OnlyInclude = false;

  const std::string& GetVersion() const { return Version; }
  const std::map<std::string, v1::RunDependency>& GetDependencies() const { return Dependencies; }
  const std::vector<v1::ClusterDefinition>& GetClusters() const { return Clusters; }
  const std::vector<v1::DefinitionReference>& GetExtends() const { return Extends; }
  const std::vector<v1::DefinitionReference>& GetIncludes() const { return Includes; }
  const v1::Operator* GetOperator() const { return Operator ? &*Operator : nullptr; }
  bool GetOnlyInclude() const { return OnlyInclude; }

  const v1::DefinitionMeta& GetDefinitionMeta() const {
    return RuntimeDefinitionMeta.GetDefinitionMeta();
  }
  const v1::RuntimeDefinitionMeta& GetRuntimeDefinitionMeta() const {
    return RuntimeDefinitionMeta;
  }

  static constexpr std::string_view kRecordName = "DefinitionSpec";
  static constexpr auto Fields() {
    using T = DefinitionSpec;
    // Dependencies is the one field with its own name here that lacks OmitEmpty, so an empty map
    // is still written out. Adding the option for symmetry would change the output of definitions
    // without dependencies.
    return std::tuple(
        record::Field("RuntimeDefinitionMeta", "", &T::RuntimeDefinitionMeta, record::Inline)
            .Tag(1),
        record::Field("Version", "version", &T::Version, record::OmitEmpty)
            .Tag(2)
            .Doc("Version of the definition."),
        record::Field("Dependencies", "dependencies", &T::Dependencies)
            .Tag(3)
            .Doc("Named dependencies on other definitions."),
        record::Field("Clusters", "clusters", &T::Clusters, record::OmitEmpty)
            .Tag(4)
            .Doc("Cluster definitions of the service."),
        record::Field("Extends", "extends", &T::Extends, record::OmitEmpty)
            .Tag(5)
            .Doc("Definitions that this one extends."),
        record::Field("Includes", "includes", &T::Includes, record::OmitEmpty)
            .Tag(6)
            .Doc("Definitions that this one includes."),
        record::Field("Operator", "operator", &T::Operator, record::OmitEmpty)
            .Tag(7)
            .Doc("Service operator of the definition."),
        record::Field("OnlyInclude", "onlyinclude", &T::OnlyInclude, record::OmitEmpty)
            .Tag(8)
            .Doc("Whether the definition is only included by others, never provisioned alone."));
  }
  JW_RECORD_SEPARATE(DefinitionSpec);
};

// Holds nothing but the status fields shared by the kinds. The wrapper leaves room for fields that
// only definitions need.
struct DefinitionStatus : record::Methods<DefinitionStatus> {
  v1::CommonStatus CommonStatus;

  const v1::CommonStatus& GetCommonStatus() const { return CommonStatus; }

  static constexpr std::string_view kRecordName = "DefinitionStatus";
  static constexpr auto Fields() {
    using T = DefinitionStatus;
    // Inlined, so the common fields, such as the phase, appear directly under "status" in JSON.
    return std::tuple(record::Field("CommonStatus", "", &T::CommonStatus, record::Inline).Tag(1));
  }
  JW_RECORD_SEPARATE(DefinitionStatus);
};

// The Kubernetes object around a DefinitionSpec. A default-constructed one has neither Spec nor
// Status, so code that receives a Definition must cope with null from GetSpec() and GetStatus().
// The admission methods are const and judge the object as it stands without changing it.
class Definition : public kube::ObjectBase<Definition, StatusObject> {
 public:
  kube::meta::TypeMeta TypeMeta;
  kube::meta::ObjectMeta ObjectMeta;
  std::optional<v1::DefinitionSpec> Spec;
  std::optional<v1::DefinitionStatus> Status;

  // Static, so the kind's resource can be asked for without an object at hand.
  static kube::ResourceInfo Resource();
  // Gives write access to the shared status fields and is therefore not const. Code that holds a
  // const Definition reads through GetStatus() or GetPhase().
  v1::CommonStatus& CommonStatus() override;
  // A string_view owns no text, so copy the phase if it has to outlast the object or a change of
  // its status.
  std::string_view GetPhase() const override;
  const v1::DefinitionSpec* GetSpec() const { return Spec ? &*Spec : nullptr; }
  const v1::DefinitionStatus* GetStatus() const { return Status ? &*Status : nullptr; }

  // Vendor = the definition's namespace, name and version from its spec
  // (empty without spec).
  v1::DefinitionReference GetDefinitionReference() const;

  // Admission checks (definition_webhook.h): accept while validation is
  // off, else ask the registered validator.
  Result<void> ValidateCreate() const;
  // The object itself is the new state and old the one it replaces; swapping them compiles but
  // reverses the check.
  Result<void> ValidateUpdate(const Definition& old) const;
  // Judges the object about to be removed, which ValidateRequest takes from the request's
  // OldObject.
  Result<void> ValidateDelete() const;
  // Serves these checks as the kind's validating webhook on the manager's
  // webhook server.
  static Result<void> SetupWebhookWithManager(kube::manager::Manager& mgr);

  // Besides naming the record, this text goes into the webhook path that SetupWebhookWithManager
  // registers, so changing it also moves the path.
  static constexpr std::string_view kRecordName = "Definition";
  static constexpr std::string_view kDescription =
      "A service definition: what a service consists of and what it depends on.";
  static constexpr auto Fields() {
    using T = Definition;
    // Follows the usual layout of a Kubernetes object: the type fields are inlined at the top
    // level, and metadata, spec and status have keys of their own. The metadata entry has no
    // OmitEmpty, unlike spec and status.
    return std::tuple(
        record::Field("TypeMeta", "", &T::TypeMeta, record::Inline).Tag(1),
        record::Field("ObjectMeta", "metadata", &T::ObjectMeta).Tag(2).Doc(kObjectMetaDoc),
        record::Field("Spec", "spec", &T::Spec, record::OmitEmpty)
            .Tag(3)
            .Doc("The service definition: metadata, dependencies, clusters and operator."),
        record::Field("Status", "status", &T::Status, record::OmitEmpty)
            .Tag(4)
            .Doc("Where the definition stands."));
  }
  JW_RECORD_SEPARATE(Definition);
};

// The Kubernetes list form of Definition. It must come after that class, whose objects it holds by
// value.
class DefinitionList : public kube::ListBase<DefinitionList, Definition> {
 public:
  kube::meta::TypeMeta TypeMeta;
  kube::meta::ListMeta ListMeta;
  // The list owns its definitions, so a pointer or reference to an item becomes invalid when the
  // vector grows or the list goes away.
  std::vector<v1::Definition> Items;

  static constexpr std::string_view kRecordName = "DefinitionList";
  static constexpr auto Fields() {
    using T = DefinitionList;
    // Items has no OmitEmpty, so a list without definitions still writes its "items" key.
    return std::tuple(record::Field("TypeMeta", "", &T::TypeMeta, record::Inline).Tag(1),
                      record::Field("ListMeta", "metadata", &T::ListMeta).Tag(2),
                      record::Field("Items", "items", &T::Items).Tag(3));
  }
  JW_RECORD_SEPARATE(DefinitionList);
};

}  // namespace jw::apis::service::v1
