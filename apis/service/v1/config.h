// Config: the configuration values of an instance, each an owned value
// in a string-keyed map, for the instance, its clusters, nodes and endpoints.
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

// Wrapped in a record of its own, so that ConfigMeta::Extensions becomes a two-step lookup: first
// the extension's name, then the value's name.
struct ConfigExtension : record::Methods<ConfigExtension> {
  std::map<std::string, v1::OwnedValue> Values;

  const std::map<std::string, v1::OwnedValue>& GetValues() const { return Values; }

  static constexpr std::string_view kRecordName = "ConfigExtension";
  static constexpr auto Fields() {
    using T = ConfigExtension;
    return std::tuple(record::Field("Values", "values", &T::Values, record::OmitEmpty)
                          .Tag(1)
                          .Doc("Named values of the extension, each with its owner."));
  }
  JW_RECORD_SEPARATE(ConfigExtension);
};

// The part that the configuration of instances, clusters, nodes and endpoints has in common.
// Endpoints embed it directly; the other three get it through ConfigRuntimeMeta, which adds
// limits.
struct ConfigMeta : record::Methods<ConfigMeta> {
  // A plain string without an owner, unlike the maps below. It is also separate from the Name that
  // ClusterConfig and EndpointConfig add, so code must choose which of the two names it means.
  std::string Actual;
  // This map and the three after it share one type, so passing Labels where Annotations is meant
  // would compile. Each key has one OwnedValue, so writing a key again replaces the value, owner
  // and reason held there.
  std::map<std::string, v1::OwnedValue> Labels;
  std::map<std::string, v1::OwnedValue> Annotations;
  std::map<std::string, v1::OwnedValue> Flags;
  std::map<std::string, v1::OwnedValue> Settings;
  std::map<std::string, v1::ConfigExtension> Extensions;

  const std::string& GetActual() const { return Actual; }
  const std::map<std::string, v1::OwnedValue>& GetLabels() const { return Labels; }
  const std::map<std::string, v1::OwnedValue>& GetAnnotations() const { return Annotations; }
  const std::map<std::string, v1::OwnedValue>& GetFlags() const { return Flags; }
  const std::map<std::string, v1::OwnedValue>& GetSettings() const { return Settings; }
  const std::map<std::string, v1::ConfigExtension>& GetExtensions() const { return Extensions; }

  static constexpr std::string_view kRecordName = "ConfigMeta";
  static constexpr auto Fields() {
    using T = ConfigMeta;
    // These names end up beside the fields of each record that inlines this one. A name added here
    // must therefore not clash with "limits", "name", "nodes", "endpoints", "mode", "credentials"
    // or "clusters".
    return std::tuple(
        record::Field("Actual", "actual", &T::Actual, record::OmitEmpty)
            .Tag(1)
            .Doc("Actual name of the configured object."),
        record::Field("Labels", "labels", &T::Labels, record::OmitEmpty)
            .Tag(2)
            .Doc("Labels, each with its owner."),
        record::Field("Annotations", "annotations", &T::Annotations, record::OmitEmpty)
            .Tag(3)
            .Doc("Annotations, each with its owner."),
        record::Field("Flags", "flags", &T::Flags, record::OmitEmpty)
            .Tag(4)
            .Doc("Flags, each with its owner."),
        record::Field("Settings", "settings", &T::Settings, record::OmitEmpty)
            .Tag(5)
            .Doc("Settings, each with its owner."),
        record::Field("Extensions", "extensions", &T::Extensions, record::OmitEmpty)
            .Tag(6)
            .Doc("Named extensions, each a map of owned values."));
  }
  JW_RECORD_SEPARATE(ConfigMeta);
};

// Adds limits for things that run: instances, clusters and nodes. Endpoints don't use it and so
// have no limits in their configuration.
struct ConfigRuntimeMeta : record::Methods<ConfigRuntimeMeta> {
  v1::ConfigMeta ConfigMeta;
  // Not the v1::Limits struct used in ClusterSpec: here each limit is a named JSON value with its
  // own owner, and the keys are free strings. Moving limits from one form to the other takes a
  // conversion.
  std::map<std::string, v1::OwnedValue> Limits;

  const v1::ConfigMeta& GetConfigMeta() const { return ConfigMeta; }
  const std::map<std::string, v1::OwnedValue>& GetLimits() const { return Limits; }

  static constexpr std::string_view kRecordName = "ConfigRuntimeMeta";
  static constexpr auto Fields() {
    using T = ConfigRuntimeMeta;
    // Limits has tag 2, and so does Labels in the inlined ConfigMeta. Tags need to be unique
    // within one record's own list, while inlined names must be unique across the levels.
    return std::tuple(record::Field("ConfigMeta", "", &T::ConfigMeta, record::Inline).Tag(1),
                      record::Field("Limits", "limits", &T::Limits, record::OmitEmpty)
                          .Tag(2)
                          .Doc("Resource limits, each with its owner."));
  }
  JW_RECORD_SEPARATE(ConfigRuntimeMeta);
};

// Has no Name of its own, unlike ClusterConfig and EndpointConfig. Within a cluster a node is told
// apart by its place in the Nodes list or by Actual in the nested ConfigMeta.
struct NodeConfig : record::Methods<NodeConfig> {
  v1::ConfigRuntimeMeta ConfigRuntimeMeta;

  const v1::ConfigRuntimeMeta& GetConfigRuntimeMeta() const { return ConfigRuntimeMeta; }

  static constexpr std::string_view kRecordName = "NodeConfig";
  static constexpr auto Fields() {
    using T = NodeConfig;
    // Two inlined levels lie between a node and its labels. In code the path is
    // ConfigRuntimeMeta.ConfigMeta.Labels, while in the written record "labels" stands directly in
    // the node.
    return std::tuple(
        record::Field("ConfigRuntimeMeta", "", &T::ConfigRuntimeMeta, record::Inline).Tag(1));
  }
  JW_RECORD_SEPARATE(NodeConfig);
};

// Built on ConfigMeta and not on ConfigRuntimeMeta, so code that handles limits generically can't
// treat an endpoint like a node or a cluster.
struct EndpointConfig : record::Methods<EndpointConfig> {
  v1::ConfigMeta ConfigMeta;
  std::string Name;

  const v1::ConfigMeta& GetConfigMeta() const { return ConfigMeta; }
  const std::string& GetName() const { return Name; }

  static constexpr std::string_view kRecordName = "EndpointConfig";
  static constexpr auto Fields() {
    using T = EndpointConfig;
    return std::tuple(record::Field("ConfigMeta", "", &T::ConfigMeta, record::Inline).Tag(1),
                      record::Field("Name", "name", &T::Name, record::OmitEmpty)
                          .Tag(2)
                          .Doc("Name of the endpoint."));
  }
  JW_RECORD_SEPARATE(EndpointConfig);
};

// The middle level of the tree: an instance holds clusters, and a cluster holds its nodes and
// endpoints. All are held by value, so copying a ClusterConfig copies everything below it.
struct ClusterConfig : record::Methods<ClusterConfig> {
  v1::ConfigRuntimeMeta ConfigRuntimeMeta;
  std::string Name;
  // References to elements become invalid when the vector grows. Code that keeps a NodeConfig
  // reference while adding nodes has to fetch it again afterwards.
  std::vector<v1::NodeConfig> Nodes;
  // A list, so equal names are not ruled out here, and finding an endpoint by name means scanning.
  // The endpoints in a cluster's status are different: there they form a map keyed by name.
  std::vector<v1::EndpointConfig> Endpoints;

  const v1::ConfigRuntimeMeta& GetConfigRuntimeMeta() const { return ConfigRuntimeMeta; }
  const std::string& GetName() const { return Name; }
  const std::vector<v1::NodeConfig>& GetNodes() const { return Nodes; }
  const std::vector<v1::EndpointConfig>& GetEndpoints() const { return Endpoints; }

  static constexpr std::string_view kRecordName = "ClusterConfig";
  static constexpr auto Fields() {
    using T = ClusterConfig;
    return std::tuple(
        record::Field("ConfigRuntimeMeta", "", &T::ConfigRuntimeMeta, record::Inline).Tag(1),
        record::Field("Name", "name", &T::Name, record::OmitEmpty)
            .Tag(2)
            .Doc("Name of the cluster."),
        record::Field("Nodes", "nodes", &T::Nodes, record::OmitEmpty)
            .Tag(3)
            .Doc("Configuration of the cluster's nodes."),
        record::Field("Endpoints", "endpoints", &T::Endpoints, record::OmitEmpty)
            .Tag(4)
            .Doc("Configuration of the cluster's endpoints."));
  }
  JW_RECORD_SEPARATE(ClusterConfig);
};

// The root of the configuration tree and the type of Config::Data. Its inlined meta holds the
// values for the instance itself; those of each cluster, node and endpoint sit in their own meta,
// and the structs do no merging between levels.
struct InstanceConfig : record::Methods<InstanceConfig> {
  v1::ConfigRuntimeMeta ConfigRuntimeMeta;
  ConfigMode Mode;
  // Exists at instance level only; clusters, nodes and endpoints have no such map. The values are
  // part of the record like any other field, so printing or logging a whole InstanceConfig can
  // expose them.
  std::map<std::string, v1::OwnedValue> Credentials;
  std::vector<v1::ClusterConfig> Clusters;

  const v1::ConfigRuntimeMeta& GetConfigRuntimeMeta() const { return ConfigRuntimeMeta; }
  const ConfigMode& GetMode() const { return Mode; }
  const std::map<std::string, v1::OwnedValue>& GetCredentials() const { return Credentials; }
  const std::vector<v1::ClusterConfig>& GetClusters() const { return Clusters; }

  static constexpr std::string_view kRecordName = "InstanceConfig";
  static constexpr auto Fields() {
    using T = InstanceConfig;
    return std::tuple(
        record::Field("ConfigRuntimeMeta", "", &T::ConfigRuntimeMeta, record::Inline).Tag(1),
        record::Field("Mode", "mode", &T::Mode, record::OmitEmpty)
            .Tag(2)
            .Doc("Configuration mode."),
        record::Field("Credentials", "credentials", &T::Credentials, record::OmitEmpty)
            .Tag(3)
            .Doc("Credentials, each with its owner."),
        record::Field("Clusters", "clusters", &T::Clusters, record::OmitEmpty)
            .Tag(4)
            .Doc("Configuration of the instance's clusters."));
  }
  JW_RECORD_SEPARATE(InstanceConfig);
};

// Wraps the common status without adding to it, so Config reaches the phase in one step through
// Status->CommonStatus, where Cluster needs two.
struct ConfigStatus : record::Methods<ConfigStatus> {
  v1::CommonStatus CommonStatus;

  const v1::CommonStatus& GetCommonStatus() const { return CommonStatus; }

  static constexpr std::string_view kRecordName = "ConfigStatus";
  static constexpr auto Fields() {
    using T = ConfigStatus;
    return std::tuple(record::Field("CommonStatus", "", &T::CommonStatus, record::Inline).Tag(1));
  }
  JW_RECORD_SEPARATE(ConfigStatus);
};

class Config : public kube::ObjectBase<Config, StatusObject> {
 public:
  kube::meta::TypeMeta TypeMeta;
  kube::meta::ObjectMeta ObjectMeta;
  // Named Data rather than Spec as in Cluster and Definition, so generic code that expects a Spec
  // member does not fit this class.
  std::optional<v1::InstanceConfig> Data;
  std::optional<v1::ConfigStatus> Status;

  static kube::ResourceInfo Resource();
  // Creates Status when it is missing, so the call can change the object. The returned reference
  // stays usable until Status is reset or the Config is destroyed.
  v1::CommonStatus& CommonStatus() override;
  std::string_view GetPhase() const override;
  // Null tells "no configuration present" apart from an InstanceConfig whose fields are all empty.
  const v1::InstanceConfig* GetData() const { return Data ? &*Data : nullptr; }
  const v1::ConfigStatus* GetStatus() const { return Status ? &*Status : nullptr; }

  static constexpr std::string_view kRecordName = "Config";
  static constexpr std::string_view kDescription =
      "The configuration of one service instance, each value with its owner.";
  static constexpr auto Fields() {
    using T = Config;
    return std::tuple(
        record::Field("TypeMeta", "", &T::TypeMeta, record::Inline).Tag(1),
        record::Field("ObjectMeta", "metadata", &T::ObjectMeta).Tag(2).Doc(kObjectMetaDoc),
        record::Field("Data", "data", &T::Data, record::OmitEmpty)
            .Tag(3)
            .Doc("The configuration of one instance, each value with its owner and reason."),
        record::Field("Status", "status", &T::Status, record::OmitEmpty)
            .Tag(4)
            .Doc("Where the configuration stands."));
  }
  JW_RECORD_SEPARATE(Config);
};

class ConfigList : public kube::ListBase<ConfigList, Config> {
 public:
  kube::meta::TypeMeta TypeMeta;
  kube::meta::ListMeta ListMeta;
  std::vector<v1::Config> Items;

  static constexpr std::string_view kRecordName = "ConfigList";
  static constexpr auto Fields() {
    using T = ConfigList;
    // Neither ListMeta nor Items is marked OmitEmpty, so a list without entries is not marked to
    // lose its "items" key.
    return std::tuple(record::Field("TypeMeta", "", &T::TypeMeta, record::Inline).Tag(1),
                      record::Field("ListMeta", "metadata", &T::ListMeta).Tag(2),
                      record::Field("Items", "items", &T::Items).Tag(3));
  }
  JW_RECORD_SEPARATE(ConfigList);
};

}  // namespace jw::apis::service::v1
