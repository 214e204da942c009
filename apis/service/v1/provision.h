// Provision: what was provisioned for an instance of a definition, with
// its clusters, nodes, endpoints and a tree of dependency settings.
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

// The part shared by provisioned things at several levels. Other records embed it by value and
// list it in Fields with an empty JSON key and record::Inline, so its keys sit beside theirs: an
// EndpointProvision with Actual "a" and Name "b" is {"actual":"a","name":"b"} in JSON. A key added
// here must therefore differ from those of the records that embed it, directly or through
// RuntimeProvisionMeta.
struct ProvisionMeta : record::Methods<ProvisionMeta> {
  std::string Actual;
  std::map<std::string, std::string> Labels;
  std::map<std::string, std::string> Annotations;
  // A list, unlike the maps around it, so order is kept and one key may occur twice.
  std::vector<v1::KeyValue> Flags;
  record::RawJSON Settings;
  std::map<std::string, v1::ExtensionEntry> Extensions;

  const std::string& GetActual() const { return Actual; }
  const std::map<std::string, std::string>& GetLabels() const { return Labels; }
  const std::map<std::string, std::string>& GetAnnotations() const { return Annotations; }
  const std::vector<v1::KeyValue>& GetFlags() const { return Flags; }
  const record::RawJSON& GetSettings() const { return Settings; }
  const std::map<std::string, v1::ExtensionEntry>& GetExtensions() const { return Extensions; }

  // The protobuf full name is the package, a dot and this name, here
  // "jobwarden.service.v1.ProvisionMeta". protos::Descriptor looks the message up by it, so a
  // rename must go together with the .proto file.
  static constexpr std::string_view kRecordName = "ProvisionMeta";
  // Each entry ties a member to its JSON key and its protobuf field number. Protobuf data
  // identifies a field by number alone, so a number must stay with its member, and one that has
  // been used must not pass to another field.
  static constexpr auto Fields() {
    using T = ProvisionMeta;
    return std::tuple(
        record::Field("Actual", "actual", &T::Actual, record::OmitEmpty)
            .Tag(1)
            .Doc("Actual name of the provisioned object."),
        record::Field("Labels", "labels", &T::Labels, record::OmitEmpty)
            .Tag(2)
            .Doc("Labels to put on the provisioned objects."),
        record::Field("Annotations", "annotations", &T::Annotations, record::OmitEmpty)
            .Tag(3)
            .Doc("Annotations to put on the provisioned objects."),
        record::Field("Flags", "flags", &T::Flags, record::OmitEmpty)
            .Tag(4)
            .Doc("Flags of the provisioned objects."),
        record::Field("Settings", "settings", &T::Settings, record::OmitEmpty)
            .Tag(5)
            .Doc("Settings, any JSON value."),
        record::Field("Extensions", "extensions", &T::Extensions, record::OmitEmpty)
            .Tag(6)
            .Doc("Named extensions, each a map of JSON values."));
  }
  JW_RECORD_SEPARATE(ProvisionMeta);
};

// Adds limits to ProvisionMeta for nodes, clusters and the spec; endpoints and dependencies embed
// records without them.
struct RuntimeProvisionMeta : record::Methods<RuntimeProvisionMeta> {
  // The v1:: prefix is needed because the member has the name of its own type, and C++ does not
  // let an unqualified name change its meaning within a class.
  v1::ProvisionMeta ProvisionMeta;
  // Optional, so that unset limits differ from limits that are present but empty.
  std::optional<v1::Limits> Limits;

  const v1::ProvisionMeta& GetProvisionMeta() const { return ProvisionMeta; }
  // The pointer leads into this record, so it is valid only while the record lives and Limits
  // stays set.
  const v1::Limits* GetLimits() const { return Limits ? &*Limits : nullptr; }

  static constexpr std::string_view kRecordName = "RuntimeProvisionMeta";
  static constexpr auto Fields() {
    using T = RuntimeProvisionMeta;
    return std::tuple(record::Field("ProvisionMeta", "", &T::ProvisionMeta, record::Inline).Tag(1),
                      record::Field("Limits", "limits", &T::Limits, record::OmitEmpty)
                          .Tag(2)
                          .Doc("Resource limits."));
  }
  JW_RECORD_SEPARATE(RuntimeProvisionMeta);
};

// Inlining goes through two levels here: RuntimeProvisionMeta.ProvisionMeta.Actual is plain
// "actual" in the node's JSON, beside "dnsName" and "minion". Protobuf keeps the nesting, so there
// the same value is field 1 of field 1 of field 1.
struct NodeProvision : record::Methods<NodeProvision> {
  v1::RuntimeProvisionMeta RuntimeProvisionMeta;
  std::string DNSName;
  std::string Minion;

  const v1::RuntimeProvisionMeta& GetRuntimeProvisionMeta() const { return RuntimeProvisionMeta; }
  const std::string& GetDNSName() const { return DNSName; }
  const std::string& GetMinion() const { return Minion; }

  static constexpr std::string_view kRecordName = "NodeProvision";
  static constexpr auto Fields() {
    using T = NodeProvision;
    return std::tuple(
        record::Field("RuntimeProvisionMeta", "", &T::RuntimeProvisionMeta, record::Inline).Tag(1),
        record::Field("DNSName", "dnsName", &T::DNSName, record::OmitEmpty)
            .Tag(2)
            .Doc("DNS name of the node."),
        record::Field("Minion", "minion", &T::Minion, record::OmitEmpty)
            .Tag(3)
            .Doc("Name of the node's minion."));
  }
  JW_RECORD_SEPARATE(NodeProvision);
};

// Embeds ProvisionMeta directly, so an endpoint has no "limits" key, unlike a node or a cluster.
struct EndpointProvision : record::Methods<EndpointProvision> {
  v1::ProvisionMeta ProvisionMeta;
  std::string Name;
  std::string DNSName;

  const v1::ProvisionMeta& GetProvisionMeta() const { return ProvisionMeta; }
  const std::string& GetName() const { return Name; }
  const std::string& GetDNSName() const { return DNSName; }

  static constexpr std::string_view kRecordName = "EndpointProvision";
  static constexpr auto Fields() {
    using T = EndpointProvision;
    return std::tuple(record::Field("ProvisionMeta", "", &T::ProvisionMeta, record::Inline).Tag(1),
                      record::Field("Name", "name", &T::Name, record::OmitEmpty)
                          .Tag(2)
                          .Doc("Name of the endpoint."),
                      record::Field("DNSName", "dnsName", &T::DNSName, record::OmitEmpty)
                          .Tag(3)
                          .Doc("DNS name of the endpoint."));
  }
  JW_RECORD_SEPARATE(EndpointProvision);
};

// Labels, limits and the like can be given for the cluster and again for each entry of Nodes. The
// record stores both side by side and merges nothing; a reader has to decide which one counts.
struct ClusterProvision : record::Methods<ClusterProvision> {
  v1::RuntimeProvisionMeta RuntimeProvisionMeta;
  std::string Name;
  std::string Target;
  std::vector<v1::NodeProvision> Nodes;
  // A list and not a map by Name, so the order is kept and the type itself allows two endpoints of
  // one name.
  std::vector<v1::EndpointProvision> Endpoints;

  const v1::RuntimeProvisionMeta& GetRuntimeProvisionMeta() const { return RuntimeProvisionMeta; }
  const std::string& GetName() const { return Name; }
  const std::string& GetTarget() const { return Target; }
  const std::vector<v1::NodeProvision>& GetNodes() const { return Nodes; }
  const std::vector<v1::EndpointProvision>& GetEndpoints() const { return Endpoints; }

  static constexpr std::string_view kRecordName = "ClusterProvision";
  static constexpr auto Fields() {
    using T = ClusterProvision;
    return std::tuple(
        record::Field("RuntimeProvisionMeta", "", &T::RuntimeProvisionMeta, record::Inline).Tag(1),
        record::Field("Name", "name", &T::Name, record::OmitEmpty)
            .Tag(2)
            .Doc("Name of the cluster."),
        record::Field("Target", "target", &T::Target, record::OmitEmpty)
            .Tag(3)
            .Doc("Where the cluster is provisioned."),
        record::Field("Nodes", "nodes", &T::Nodes, record::OmitEmpty)
            .Tag(4)
            .Doc("Provisioning of the cluster's nodes."),
        record::Field("Endpoints", "endpoints", &T::Endpoints, record::OmitEmpty)
            .Tag(5)
            .Doc("Provisioning of the cluster's endpoints."));
  }
  JW_RECORD_SEPARATE(ClusterProvision);
};

// A node of a tree: each dependency holds its own dependencies by name, to any depth, and an empty
// map ends a branch. The children are held by value, so copying a node copies its whole subtree
// and a cycle cannot arise. Code that walks the tree recurses as deep as the data goes.
struct MetaDependencyProvision : record::Methods<MetaDependencyProvision> {
  record::RawJSON Settings;
  std::map<std::string, v1::MetaDependencyProvision> Dependencies;

  const record::RawJSON& GetSettings() const { return Settings; }
  const std::map<std::string, v1::MetaDependencyProvision>& GetDependencies() const {
    return Dependencies;
  }

  static constexpr std::string_view kRecordName = "MetaDependencyProvision";
  static constexpr auto Fields() {
    using T = MetaDependencyProvision;
    return std::tuple(
        record::Field("Settings", "settings", &T::Settings, record::OmitEmpty)
            .Tag(1)
            .Doc("Settings of the dependency, any JSON value."),
        record::Field("Dependencies", "dependencies", &T::Dependencies, record::OmitEmpty)
            .Tag(2)
            .Doc("The dependency's own named dependencies."));
  }
  JW_RECORD_SEPARATE(MetaDependencyProvision);
};

// The top level of a dependency tree, as held by ProvisionSpec. Only this level says which
// instance serves the dependency, through Namespace and Actual; the entries below it are plain
// MetaDependencyProvision records with settings and further children.
struct PrimaryDependencyProvision : record::Methods<PrimaryDependencyProvision> {
  v1::MetaDependencyProvision MetaDependencyProvision;
  std::string Namespace;
  std::string Actual;

  const v1::MetaDependencyProvision& GetMetaDependencyProvision() const {
    return MetaDependencyProvision;
  }
  const std::string& GetNamespace() const { return Namespace; }
  const std::string& GetActual() const { return Actual; }

  static constexpr std::string_view kRecordName = "PrimaryDependencyProvision";
  static constexpr auto Fields() {
    using T = PrimaryDependencyProvision;
    // The numbers go 1, 3, 4, and the gap must stay. If they were closed up to 1, 2, 3, a
    // namespace already written under 3 would be read back as Actual.
    return std::tuple(
        record::Field("MetaDependencyProvision", "", &T::MetaDependencyProvision, record::Inline)
            .Tag(1),
        record::Field("Namespace", "namespace", &T::Namespace, record::OmitEmpty)
            .Tag(3)
            .Doc("Namespace of the instance that serves the dependency."),
        record::Field("Actual", "actual", &T::Actual, record::OmitEmpty)
            .Tag(4)
            .Doc("Actual name of that instance."));
  }
  JW_RECORD_SEPARATE(PrimaryDependencyProvision);
};

// The keys of RuntimeProvisionMeta, of the ProvisionMeta within it and of DefinitionReference all
// land in one JSON object with "clusters" and "dependencies", so they must be distinct.
// RuntimeProvisionMeta.ProvisionMeta.Labels, for example, is found at spec.labels of a Provision.
struct ProvisionSpec : record::Methods<ProvisionSpec> {
  v1::RuntimeProvisionMeta RuntimeProvisionMeta;
  v1::DefinitionReference DefinitionReference;
  std::vector<v1::ClusterProvision> Clusters;
  // Keyed by dependency name, so a name occurs once and iteration follows the order of the names,
  // not that of the input.
  std::map<std::string, v1::PrimaryDependencyProvision> Dependencies;

  const v1::RuntimeProvisionMeta& GetRuntimeProvisionMeta() const { return RuntimeProvisionMeta; }
  const std::vector<v1::ClusterProvision>& GetClusters() const { return Clusters; }
  const std::map<std::string, v1::PrimaryDependencyProvision>& GetDependencies() const {
    return Dependencies;
  }

  // The embedded reference's texts and the reference itself.
  std::string Pretty() const { return DefinitionReference.Pretty(); }
  std::string Self() const { return DefinitionReference.Self(); }
  const v1::DefinitionReference& GetDefinitionReference() const { return DefinitionReference; }

  static constexpr std::string_view kRecordName = "ProvisionSpec";
  static constexpr auto Fields() {
    using T = ProvisionSpec;
    return std::tuple(
        record::Field("RuntimeProvisionMeta", "", &T::RuntimeProvisionMeta, record::Inline).Tag(1),
        record::Field("DefinitionReference", "", &T::DefinitionReference, record::Inline).Tag(2),
        record::Field("Clusters", "clusters", &T::Clusters, record::OmitEmpty)
            .Tag(3)
            .Doc("Provisioning of the service's clusters."),
        record::Field("Dependencies", "dependencies", &T::Dependencies, record::OmitEmpty)
            .Tag(4)
            .Doc("Named dependencies to provision."));
  }
  JW_RECORD_SEPARATE(ProvisionSpec);
};

struct ProvisionStatus : record::Methods<ProvisionStatus> {
  v1::CommonStatus CommonStatus;
  // False by default and left out by OmitEmpty when false, so in JSON a missing key and false mean
  // the same.
  bool InitComplete = false;
  std::string Progress;

  const v1::CommonStatus& GetCommonStatus() const { return CommonStatus; }
  bool GetInitComplete() const { return InitComplete; }
  const std::string& GetProgress() const { return Progress; }

  static constexpr std::string_view kRecordName = "ProvisionStatus";
  static constexpr auto Fields() {
    using T = ProvisionStatus;
    return std::tuple(
        record::Field("CommonStatus", "", &T::CommonStatus, record::Inline).Tag(1),
        record::Field("InitComplete", "initComplete", &T::InitComplete, record::OmitEmpty)
            .Tag(2)
            .Doc("Whether the initial provisioning is complete."),
        record::Field("Progress", "progress", &T::Progress, record::OmitEmpty)
            .Tag(3)
            .Doc("How far the provisioning has come."));
  }
  JW_RECORD_SEPARATE(ProvisionStatus);
};

// Code that knows only the base class reaches the status through the two overrides, CommonStatus
// and GetPhase. CommonStatus fills in a missing Status and so changes the object; to look without
// changing it, use GetPhase or GetStatus.
class Provision : public kube::ObjectBase<Provision, StatusObject> {
 public:
  kube::meta::TypeMeta TypeMeta;
  kube::meta::ObjectMeta ObjectMeta;
  // Optional, so an object can exist without a spec; GetSpec then returns null, and callers must
  // test for that.
  std::optional<v1::ProvisionSpec> Spec;
  std::optional<v1::ProvisionStatus> Status;

  static kube::ResourceInfo Resource();
  v1::CommonStatus& CommonStatus() override;
  std::string_view GetPhase() const override;
  const v1::ProvisionSpec* GetSpec() const { return Spec ? &*Spec : nullptr; }
  const v1::ProvisionStatus* GetStatus() const { return Status ? &*Status : nullptr; }

  // The namespace of the instance this provision is for: its own.
  const std::string& GetInstanceNamespace() const { return GetNamespace(); }

  static constexpr std::string_view kRecordName = "Provision";
  static constexpr std::string_view kDescription =
      "The provisioning of one service instance from a definition.";
  static constexpr auto Fields() {
    using T = Provision;
    // The metadata entry has no OmitEmpty, unlike spec and status, so its key is written even when
    // it holds nothing.
    return std::tuple(
        record::Field("TypeMeta", "", &T::TypeMeta, record::Inline).Tag(1),
        record::Field("ObjectMeta", "metadata", &T::ObjectMeta).Tag(2).Doc(kObjectMetaDoc),
        record::Field("Spec", "spec", &T::Spec, record::OmitEmpty)
            .Tag(3)
            .Doc("How one instance of a definition is provisioned."),
        record::Field("Status", "status", &T::Status, record::OmitEmpty)
            .Tag(4)
            .Doc("Where the provisioning stands and how far it has come."));
  }
  JW_RECORD_SEPARATE(Provision);
};

// The objects are stored by value, so a pointer taken from an item's GetSpec or GetStatus dangles
// once Items grows and moves its elements.
class ProvisionList : public kube::ListBase<ProvisionList, Provision> {
 public:
  kube::meta::TypeMeta TypeMeta;
  kube::meta::ListMeta ListMeta;
  std::vector<v1::Provision> Items;

  static constexpr std::string_view kRecordName = "ProvisionList";
  static constexpr auto Fields() {
    using T = ProvisionList;
    // The items entry has no OmitEmpty, so an empty list still carries the key.
    return std::tuple(record::Field("TypeMeta", "", &T::TypeMeta, record::Inline).Tag(1),
                      record::Field("ListMeta", "metadata", &T::ListMeta).Tag(2),
                      record::Field("Items", "items", &T::Items).Tag(3));
  }
  JW_RECORD_SEPARATE(ProvisionList);
};

}  // namespace jw::apis::service::v1
