// Cluster: one cluster of an instance, its topology queries, node flags,
// limits and pod spec; its status carries the grouped endpoints.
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

namespace jw::apis::service::v1 {

// Members that share a type's name, such as Limits and PodSpec, are declared with the type
// qualified, as in v1::Limits, because the member name hides the plain type name inside the
// struct.
struct ClusterSpec : record::Methods<ClusterSpec> {
  std::string Instance;
  std::string Name;
  std::vector<v1::TopologyQuery> TopologyQueries;
  std::vector<v1::NodeFlag> Flags;
  // Absence has two levels: no Limits at all, or Limits present with some of its quantities unset.
  // Check this optional before looking at CPU, RAM or RootFS.
  std::optional<v1::Limits> Limits;
  std::optional<kube::core::PodSpec> PodSpec;

  const std::string& GetInstance() const { return Instance; }
  const std::string& GetName() const { return Name; }
  const std::vector<v1::TopologyQuery>& GetTopologyQueries() const { return TopologyQueries; }
  const std::vector<v1::NodeFlag>& GetFlags() const { return Flags; }
  // Null means the optional is unset. The pointer leads into this object, so it must not outlive
  // the object or a reset of Limits.
  const v1::Limits* GetLimits() const { return Limits ? &*Limits : nullptr; }
  const kube::core::PodSpec* GetPodSpec() const { return PodSpec ? &*PodSpec : nullptr; }

  static constexpr std::string_view kRecordName = "ClusterSpec";
  static constexpr auto Fields() {
    using T = ClusterSpec;
    // Each entry ties a member pointer to its written name and tag. Tags are set by hand and don't
    // follow from position, so a new field needs an unused number, and existing numbers should
    // stay as they are for data already encoded with them.
    return std::tuple(
        record::Field("Instance", "instance", &T::Instance, record::OmitEmpty)
            .Tag(1)
            .Doc("Name of the instance the cluster belongs to."),
        record::Field("Name", "name", &T::Name, record::OmitEmpty)
            .Tag(2)
            .Doc("Name of the cluster."),
        record::Field("TopologyQueries", "topologyqueries", &T::TopologyQueries, record::OmitEmpty)
            .Tag(3)
            .Doc("Topology queries of the cluster."),
        record::Field("Flags", "flags", &T::Flags, record::OmitEmpty)
            .Tag(4)
            .Doc("Node flags of the cluster."),
        record::Field("Limits", "limits", &T::Limits, record::OmitEmpty)
            .Tag(5)
            .Doc("Resource limits of the cluster's nodes."),
        record::Field("PodSpec", "podspec", &T::PodSpec, record::OmitEmpty)
            .Tag(6)
            .Doc("Kubernetes pod spec of the cluster's pods."));
  }
  // Pairs with the JW_RECORD_DEFINE line for the same type in the source file; a new record of
  // this style needs both.
  JW_RECORD_SEPARATE(ClusterSpec);
};

struct ClusterStatus : record::Methods<ClusterStatus> {
  v1::CommonStatus CommonStatus;

  const v1::CommonStatus& GetCommonStatus() const { return CommonStatus; }

  static constexpr std::string_view kRecordName = "ClusterStatus";
  static constexpr auto Fields() {
    using T = ClusterStatus;
    // The empty name goes with Inline: the common status fields appear directly in this record,
    // with no key wrapped around them.
    return std::tuple(record::Field("CommonStatus", "", &T::CommonStatus, record::Inline).Tag(1));
  }
  JW_RECORD_SEPARATE(ClusterStatus);
};

struct ClusterStatusWithEndpoints : record::Methods<ClusterStatusWithEndpoints> {
  v1::ClusterStatus ClusterStatus;
  // A map, so each endpoint name has one group, and iteration runs in name order, not in order of
  // insertion.
  std::map<std::string, v1::EndpointsGrouped> Endpoints;

  const v1::ClusterStatus& GetClusterStatus() const { return ClusterStatus; }
  const std::map<std::string, v1::EndpointsGrouped>& GetEndpoints() const { return Endpoints; }

  static constexpr std::string_view kRecordName = "ClusterStatusWithEndpoints";
  static constexpr auto Fields() {
    using T = ClusterStatusWithEndpoints;
    // Endpoints lacks OmitEmpty, so an empty map is not marked for leaving out. It sits beside the
    // inlined status fields, so its written name must differ from all of theirs.
    return std::tuple(
        record::Field("ClusterStatus", "", &T::ClusterStatus, record::Inline).Tag(1),
        record::Field("Endpoints", "endpoints", &T::Endpoints)
            .Tag(2)
            .Doc("Ports and addresses of the cluster's endpoints, by endpoint name."));
  }
  JW_RECORD_SEPARATE(ClusterStatusWithEndpoints);
};

class Cluster : public kube::ObjectBase<Cluster, StatusObject> {
 public:
  kube::meta::TypeMeta TypeMeta;
  kube::meta::ObjectMeta ObjectMeta;
  // Both optionals start out unset, so a newly made Cluster has neither spec nor status.
  std::optional<v1::ClusterSpec> Spec;
  std::optional<v1::ClusterStatusWithEndpoints> Status;

  static kube::ResourceInfo Resource();
  // Not a plain getter: on a cluster without Status it creates one, and GetStatus is non-null from
  // then on. To look without changing the object, use GetStatus or GetPhase.
  v1::CommonStatus& CommonStatus() override;
  std::string_view GetPhase() const override;
  const v1::ClusterSpec* GetSpec() const { return Spec ? &*Spec : nullptr; }
  const v1::ClusterStatusWithEndpoints* GetStatus() const { return Status ? &*Status : nullptr; }

  // Resource() passes this text on too, so a change here alters the resource info as well as the
  // record name.
  static constexpr std::string_view kRecordName = "Cluster";
  static constexpr std::string_view kDescription = "A cluster of nodes of a service instance.";
  static constexpr auto Fields() {
    using T = Cluster;
    return std::tuple(
        record::Field("TypeMeta", "", &T::TypeMeta, record::Inline).Tag(1),
        record::Field("ObjectMeta", "metadata", &T::ObjectMeta).Tag(2).Doc(kObjectMetaDoc),
        record::Field("Spec", "spec", &T::Spec, record::OmitEmpty)
            .Tag(3)
            .Doc("The cluster's instance, topology queries, node flags, limits and pod spec."),
        record::Field("Status", "status", &T::Status, record::OmitEmpty)
            .Tag(4)
            .Doc("Where the cluster stands, and its endpoints."));
  }
  JW_RECORD_SEPARATE(Cluster);
};

class ClusterList : public kube::ListBase<ClusterList, Cluster> {
 public:
  kube::meta::TypeMeta TypeMeta;
  kube::meta::ListMeta ListMeta;
  std::vector<v1::Cluster> Items;

  static constexpr std::string_view kRecordName = "ClusterList";
  static constexpr auto Fields() {
    using T = ClusterList;
    return std::tuple(record::Field("TypeMeta", "", &T::TypeMeta, record::Inline).Tag(1),
                      record::Field("ListMeta", "metadata", &T::ListMeta).Tag(2),
                      record::Field("Items", "items", &T::Items).Tag(3));
  }
  JW_RECORD_SEPARATE(ClusterList);
};

}  // namespace jw::apis::service::v1
