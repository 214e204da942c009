// Settings: the settings of a service (schema, limits, clusters with
// sizing and endpoints, a tree of dependency settings, operator version).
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
#include "kube/meta/object.h"
#include "kube/meta/types.h"
#include "utils/record/record.h"

namespace jw::apis::service::v1 {

// Carries the schema for whatever embeds it inline, so a "schema" key can appear on the spec, a
// cluster, a cluster's nodes, an endpoint and a dependency, each time describing that level. It
// describes settings and does not hold them; preset key and value pairs are in NodePresetting.
struct SettingsMeta : record::Methods<SettingsMeta> {
  record::RawJSON Schema;

  const record::RawJSON& GetSchema() const { return Schema; }

  static constexpr std::string_view kRecordName = "SettingsMeta";
  static constexpr auto Fields() {
    using T = SettingsMeta;
    return std::tuple(record::Field("Schema", "schema", &T::Schema, record::OmitEmpty)
                          .Tag(1)
                          .Doc("JSON schema of the settings."));
  }
  JW_RECORD_SEPARATE(SettingsMeta);
};

// Adds limits to the schema for the spec, clusters and dependencies. NodeSettings and
// EndpointSettings embed SettingsMeta alone; limits for a node are in its NodePresetting.
struct RuntimeSettingsMeta : record::Methods<RuntimeSettingsMeta> {
  v1::SettingsMeta SettingsMeta;
  std::optional<v1::Limits> Limits;

  const v1::SettingsMeta& GetSettingsMeta() const { return SettingsMeta; }
  // Null means that no limits were given, which differs from a Limits record with nothing in it.
  // The pointer leads into this record and dangles when Limits is reset.
  const v1::Limits* GetLimits() const { return Limits ? &*Limits : nullptr; }

  static constexpr std::string_view kRecordName = "RuntimeSettingsMeta";
  static constexpr auto Fields() {
    using T = RuntimeSettingsMeta;
    // With an empty key and Inline, "schema" stands beside "limits" in JSON and no object for
    // SettingsMeta appears. Protobuf keeps the nesting: there the schema is field 1 within field
    // 1.
    return std::tuple(record::Field("SettingsMeta", "", &T::SettingsMeta, record::Inline).Tag(1),
                      record::Field("Limits", "limits", &T::Limits, record::OmitEmpty)
                          .Tag(2)
                          .Doc("Resource limits."));
  }
  JW_RECORD_SEPARATE(RuntimeSettingsMeta);
};

// Holds no node name or number. Which node it is for follows from where it is held: its position
// in the Initial list of SetupPresetting, or being Additional.
struct NodePresetting : record::Methods<NodePresetting> {
  // A list, so a key can be repeated and the order is kept; a reader that wants one value per key
  // must decide which one wins.
  std::vector<v1::KeyValue> Settings;
  std::optional<v1::Limits> Limits;

  const std::vector<v1::KeyValue>& GetSettings() const { return Settings; }
  const v1::Limits* GetLimits() const { return Limits ? &*Limits : nullptr; }

  static constexpr std::string_view kRecordName = "NodePresetting";
  static constexpr auto Fields() {
    using T = NodePresetting;
    // The numbers begin at 3 and must stay so. Moved to 1 and 2, settings and limits already
    // written under 3 and 4 would no longer be recognised.
    return std::tuple(record::Field("Settings", "settings", &T::Settings, record::OmitEmpty)
                          .Tag(3)
                          .Doc("Settings of the node."),
                      record::Field("Limits", "limits", &T::Limits, record::OmitEmpty)
                          .Tag(4)
                          .Doc("Resource limits of the node."));
  }
  JW_RECORD_SEPARATE(NodePresetting);
};

// Splits the presettings by when a node joins: with three entries in Initial, the first three
// nodes get one each and a fourth, added later, gets Additional. Removing or sorting entries of
// Initial gives nodes other presettings. The length of Initial is not tied by the type to the
// SizingRange beside it in SizingSettings.
struct SetupPresetting : record::Methods<SetupPresetting> {
  std::vector<v1::NodePresetting> Initial;
  std::optional<v1::NodePresetting> Additional;

  const std::vector<v1::NodePresetting>& GetInitial() const { return Initial; }
  const v1::NodePresetting* GetAdditional() const { return Additional ? &*Additional : nullptr; }

  static constexpr std::string_view kRecordName = "SetupPresetting";
  static constexpr auto Fields() {
    using T = SetupPresetting;
    return std::tuple(record::Field("Initial", "initial", &T::Initial, record::OmitEmpty)
                          .Tag(1)
                          .Doc("Presettings of the initial nodes, one each."),
                      record::Field("Additional", "additional", &T::Additional, record::OmitEmpty)
                          .Tag(2)
                          .Doc("Presetting of every node added later."));
  }
  JW_RECORD_SEPARATE(SetupPresetting);
};

// The keys of SizingRange share one JSON object with "setup", which ClusterSettings stores under
// "sizing", so SizingRange must not have a key "setup" of its own.
struct SizingSettings : record::Methods<SizingSettings> {
  v1::SizingRange SizingRange;
  std::optional<v1::SetupPresetting> Setup;

  const v1::SizingRange& GetSizingRange() const { return SizingRange; }
  const v1::SetupPresetting* GetSetup() const { return Setup ? &*Setup : nullptr; }

  static constexpr std::string_view kRecordName = "SizingSettings";
  static constexpr auto Fields() {
    using T = SizingSettings;
    return std::tuple(record::Field("SizingRange", "", &T::SizingRange, record::Inline).Tag(1),
                      record::Field("Setup", "setup", &T::Setup, record::OmitEmpty)
                          .Tag(2)
                          .Doc("Preset settings and limits of the nodes."));
  }
  JW_RECORD_SEPARATE(SizingSettings);
};

// Adds no key to the schema, yet is a message of its own with its own field numbers. Something
// meant for nodes alone can be added here from number 2 on without touching the other records that
// embed SettingsMeta.
struct NodeSettings : record::Methods<NodeSettings> {
  v1::SettingsMeta SettingsMeta;

  const v1::SettingsMeta& GetSettingsMeta() const { return SettingsMeta; }

  static constexpr std::string_view kRecordName = "NodeSettings";
  static constexpr auto Fields() {
    using T = NodeSettings;
    return std::tuple(record::Field("SettingsMeta", "", &T::SettingsMeta, record::Inline).Tag(1));
  }
  JW_RECORD_SEPARATE(NodeSettings);
};

struct EndpointSettings : record::Methods<EndpointSettings> {
  v1::SettingsMeta SettingsMeta;
  std::string Name;
  NetworkMode Network;
  std::vector<v1::ProtoPort> Ports;

  const v1::SettingsMeta& GetSettingsMeta() const { return SettingsMeta; }
  const std::string& GetName() const { return Name; }
  const NetworkMode& GetNetwork() const { return Network; }
  const std::vector<v1::ProtoPort>& GetPorts() const { return Ports; }

  static constexpr std::string_view kRecordName = "EndpointSettings";
  static constexpr auto Fields() {
    using T = EndpointSettings;
    // The ports entry is the only one without OmitEmpty, so the key is written even for an
    // endpoint with no ports.
    return std::tuple(
        record::Field("SettingsMeta", "", &T::SettingsMeta, record::Inline).Tag(1),
        record::Field("Name", "name", &T::Name, record::OmitEmpty)
            .Tag(2)
            .Doc("Name of the endpoint."),
        record::Field("Network", "network", &T::Network, record::OmitEmpty)
            .Tag(3)
            .Doc("Network mode of the endpoint."),
        record::Field("Ports", "ports", &T::Ports).Tag(4).Doc("Ports of the endpoint."));
  }
  JW_RECORD_SEPARATE(EndpointSettings);
};

// Keeps the cluster's own schema apart from those of its parts: in
// {"schema":A,"nodes":{"schema":B}}, A goes to RuntimeSettingsMeta.SettingsMeta.Schema and B to
// Nodes->SettingsMeta.Schema.
struct ClusterSettings : record::Methods<ClusterSettings> {
  v1::RuntimeSettingsMeta RuntimeSettingsMeta;
  std::string Name;
  // Neither optional nor marked OmitEmpty, so a cluster always has a sizing, if only a default
  // one, and GetSizing needs no null test.
  v1::SizingSettings Sizing;
  // One record for the nodes together; what differs from node to node goes into the Setup of
  // Sizing.
  std::optional<v1::NodeSettings> Nodes;
  std::vector<v1::EndpointSettings> Endpoints;

  const v1::RuntimeSettingsMeta& GetRuntimeSettingsMeta() const { return RuntimeSettingsMeta; }
  const std::string& GetName() const { return Name; }
  const v1::SizingSettings& GetSizing() const { return Sizing; }
  const v1::NodeSettings* GetNodes() const { return Nodes ? &*Nodes : nullptr; }
  const std::vector<v1::EndpointSettings>& GetEndpoints() const { return Endpoints; }

  static constexpr std::string_view kRecordName = "ClusterSettings";
  static constexpr auto Fields() {
    using T = ClusterSettings;
    return std::tuple(
        record::Field("RuntimeSettingsMeta", "", &T::RuntimeSettingsMeta, record::Inline).Tag(1),
        record::Field("Name", "name", &T::Name, record::OmitEmpty)
            .Tag(2)
            .Doc("Name of the cluster."),
        record::Field("Sizing", "sizing", &T::Sizing).Tag(3).Doc("How many nodes the cluster has."),
        record::Field("Nodes", "nodes", &T::Nodes, record::OmitEmpty)
            .Tag(4)
            .Doc("Settings of the cluster's nodes."),
        record::Field("Endpoints", "endpoints", &T::Endpoints, record::OmitEmpty)
            .Tag(5)
            .Doc("Settings of the cluster's endpoints."));
  }
  JW_RECORD_SEPARATE(ClusterSettings);
};

// Recursive: a dependency has a schema, limits and clusters as a service has, and its own
// dependencies below it, to any depth. Reaching "disk" under "db" takes one map lookup per level,
// Dependencies["db"] and then Dependencies["disk"]. All levels have the same type, unlike the
// provision tree with its special top level. Children are held by value, so copying one copies
// everything below it.
struct DependencySettings : record::Methods<DependencySettings> {
  v1::RuntimeSettingsMeta RuntimeSettingsMeta;
  std::vector<v1::ClusterSettings> Clusters;
  std::map<std::string, v1::DependencySettings> Dependencies;

  const v1::RuntimeSettingsMeta& GetRuntimeSettingsMeta() const { return RuntimeSettingsMeta; }
  const std::vector<v1::ClusterSettings>& GetClusters() const { return Clusters; }
  const std::map<std::string, v1::DependencySettings>& GetDependencies() const {
    return Dependencies;
  }

  static constexpr std::string_view kRecordName = "DependencySettings";
  static constexpr auto Fields() {
    using T = DependencySettings;
    return std::tuple(
        record::Field("RuntimeSettingsMeta", "", &T::RuntimeSettingsMeta, record::Inline).Tag(1),
        record::Field("Clusters", "clusters", &T::Clusters, record::OmitEmpty)
            .Tag(2)
            .Doc("Settings of the dependency's clusters."),
        record::Field("Dependencies", "dependencies", &T::Dependencies, record::OmitEmpty)
            .Tag(3)
            .Doc("The dependency's own named dependencies."));
  }
  JW_RECORD_SEPARATE(DependencySettings);
};

struct OperatorSettings : record::Methods<OperatorSettings> {
  // The operator's version, separate from the service's version in SettingsSpec.
  std::string Version;

  const std::string& GetVersion() const { return Version; }

  static constexpr std::string_view kRecordName = "OperatorSettings";
  static constexpr auto Fields() {
    using T = OperatorSettings;
    return std::tuple(record::Field("Version", "version", &T::Version, record::OmitEmpty)
                          .Tag(1)
                          .Doc("Version of the service operator."));
  }
  JW_RECORD_SEPARATE(OperatorSettings);
};

// The root of the settings tree. Its clusters and dependencies have the same types as those inside
// DependencySettings, so one routine can walk both. Only the root has a name, a version and an
// operator part.
struct SettingsSpec : record::Methods<SettingsSpec> {
  v1::RuntimeSettingsMeta RuntimeSettingsMeta;
  std::string Name;
  std::string Version;
  std::vector<v1::ClusterSettings> Clusters;
  // A dependency's name is its key here, since DependencySettings has no name field; code that
  // passes on an entry alone must pass the name too.
  std::map<std::string, v1::DependencySettings> Dependencies;
  std::optional<v1::OperatorSettings> Operator;

  const v1::RuntimeSettingsMeta& GetRuntimeSettingsMeta() const { return RuntimeSettingsMeta; }
  const std::string& GetName() const { return Name; }
  const std::string& GetVersion() const { return Version; }
  const std::vector<v1::ClusterSettings>& GetClusters() const { return Clusters; }
  const std::map<std::string, v1::DependencySettings>& GetDependencies() const {
    return Dependencies;
  }
  // Null when no operator part was given. A result that is not null can still have an empty
  // Version.
  const v1::OperatorSettings* GetOperator() const { return Operator ? &*Operator : nullptr; }

  static constexpr std::string_view kRecordName = "SettingsSpec";
  static constexpr auto Fields() {
    using T = SettingsSpec;
    return std::tuple(
        record::Field("RuntimeSettingsMeta", "", &T::RuntimeSettingsMeta, record::Inline).Tag(1),
        record::Field("Name", "name", &T::Name, record::OmitEmpty)
            .Tag(2)
            .Doc("Name of the service."),
        record::Field("Version", "version", &T::Version, record::OmitEmpty)
            .Tag(3)
            .Doc("Version of the service."),
        record::Field("Clusters", "clusters", &T::Clusters, record::OmitEmpty)
            .Tag(4)
            .Doc("Settings of the service's clusters."),
        record::Field("Dependencies", "dependencies", &T::Dependencies, record::OmitEmpty)
            .Tag(5)
            .Doc("Settings of named dependencies."),
        record::Field("Operator", "operator", &T::Operator, record::OmitEmpty)
            .Tag(6)
            .Doc("Settings of the service operator."));
  }
  JW_RECORD_SEPARATE(SettingsSpec);
};

// Wraps the common status inline, so its keys sit directly under "status" in a Settings object.
struct SettingsStatus : record::Methods<SettingsStatus> {
  v1::CommonStatus CommonStatus;

  const v1::CommonStatus& GetCommonStatus() const { return CommonStatus; }

  static constexpr std::string_view kRecordName = "SettingsStatus";
  static constexpr auto Fields() {
    using T = SettingsStatus;
    return std::tuple(record::Field("CommonStatus", "", &T::CommonStatus, record::Inline).Tag(1));
  }
  JW_RECORD_SEPARATE(SettingsStatus);
};

// Spec and Status are independent: CommonStatus() creates a missing Status without touching Spec,
// and either getter can return null. GetPhase also works on an object that has no status yet and
// then gives an empty text.
class Settings : public kube::ObjectBase<Settings, StatusObject> {
 public:
  kube::meta::TypeMeta TypeMeta;
  kube::meta::ObjectMeta ObjectMeta;
  std::optional<v1::SettingsSpec> Spec;
  std::optional<v1::SettingsStatus> Status;

  static kube::ResourceInfo Resource();
  // Not const because it may create Status; the v1:: prefix tells the return type from the method
  // of the same name.
  v1::CommonStatus& CommonStatus() override;
  std::string_view GetPhase() const override;
  const v1::SettingsSpec* GetSpec() const { return Spec ? &*Spec : nullptr; }
  const v1::SettingsStatus* GetStatus() const { return Status ? &*Status : nullptr; }

  static constexpr std::string_view kRecordName = "Settings";
  static constexpr std::string_view kDescription = "The settings of a service, with their schema.";
  static constexpr auto Fields() {
    using T = Settings;
    return std::tuple(
        record::Field("TypeMeta", "", &T::TypeMeta, record::Inline).Tag(1),
        record::Field("ObjectMeta", "metadata", &T::ObjectMeta).Tag(2).Doc(kObjectMetaDoc),
        record::Field("Spec", "spec", &T::Spec, record::OmitEmpty)
            .Tag(3)
            .Doc("The settings of a service: schema, clusters, dependencies and operator."),
        record::Field("Status", "status", &T::Status, record::OmitEmpty)
            .Tag(4)
            .Doc("Where the settings stand."));
  }
  JW_RECORD_SEPARATE(Settings);
};

// Items are stored by value, so growing the list can move the objects and leave references to them
// dangling.
class SettingsList : public kube::ListBase<SettingsList, Settings> {
 public:
  kube::meta::TypeMeta TypeMeta;
  kube::meta::ListMeta ListMeta;
  std::vector<v1::Settings> Items;

  static constexpr std::string_view kRecordName = "SettingsList";
  static constexpr auto Fields() {
    using T = SettingsList;
    // Neither "metadata" nor "items" has OmitEmpty, so both keys are written even when empty.
    return std::tuple(record::Field("TypeMeta", "", &T::TypeMeta, record::Inline).Tag(1),
                      record::Field("ListMeta", "metadata", &T::ListMeta).Tag(2),
                      record::Field("Items", "items", &T::Items).Tag(3));
  }
  JW_RECORD_SEPARATE(SettingsList);
};

}  // namespace jw::apis::service::v1
