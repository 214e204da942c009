// Node: one node of a cluster, with its pod spec and DNS endpoint; its
// status carries the pod phase, readiness, address and ports.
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

struct NodeSpec : record::Methods<NodeSpec> {
  std::string Cluster;
  std::vector<v1::NodeFlag> Flags;
  // The type is written v1::Limits because the member takes the same name and would hide the plain
  // one inside the struct.
  std::optional<v1::Limits> Limits;
  std::optional<kube::core::PodSpec> PodSpec;
  std::string DNSEndpoint;
  std::string Minion;

  const std::string& GetCluster() const { return Cluster; }
  const std::vector<v1::NodeFlag>& GetFlags() const { return Flags; }
  // Gives nullptr for an absent value, otherwise a pointer into this spec; it dangles once the
  // optional is reset or the spec is destroyed.
  const v1::Limits* GetLimits() const { return Limits ? &*Limits : nullptr; }
  const kube::core::PodSpec* GetPodSpec() const { return PodSpec ? &*PodSpec : nullptr; }
  const std::string& GetDNSEndpoint() const { return DNSEndpoint; }
  const std::string& GetMinion() const { return Minion; }

  static constexpr std::string_view kRecordName = "NodeSpec";
  // Each entry ties a member to its JSON name and its tag through a pointer to member. A member
  // that is added to the struct needs an entry here too, with a tag that the others do not use.
  static constexpr auto Fields() {
    using T = NodeSpec;
    // With OmitEmpty, an empty member is left out of the JSON, so a spec with just Minion set to
    // m1 gives {"minion":"m1"}.
    return std::tuple(
        record::Field("Cluster", "cluster", &T::Cluster, record::OmitEmpty)
            .Tag(1)
            .Doc("Name of the cluster the node belongs to."),
        record::Field("Flags", "flags", &T::Flags, record::OmitEmpty)
            .Tag(2)
            .Doc("Flags of the node."),
        record::Field("Limits", "limits", &T::Limits, record::OmitEmpty)
            .Tag(3)
            .Doc("Resource limits of the node."),
        record::Field("PodSpec", "podspec", &T::PodSpec, record::OmitEmpty)
            .Tag(4)
            .Doc("Kubernetes pod spec of the node's pod."),
        record::Field("DNSEndpoint", "dnsEndpoint", &T::DNSEndpoint, record::OmitEmpty)
            .Tag(5)
            .Doc("DNS name of the node."),
        record::Field("Minion", "minion", &T::Minion, record::OmitEmpty)
            .Tag(6)
            .Doc("Name of the node's minion."));
  }
  JW_RECORD_SEPARATE(NodeSpec);
};

// Holds two phases side by side: CommonStatus.Phase, which Node::GetPhase() returns, and PodPhase,
// which that method does not read.
struct NodeStatus : record::Methods<NodeStatus> {
  v1::CommonStatus CommonStatus;
  kube::core::PodPhase PodPhase;
  // False is also what OmitEmpty drops, so a node that is not ready has no ready member in its
  // JSON, and a reader cannot tell false from unset.
  bool Ready = false;
  std::string Minion;
  v1::EndpointAddress EndpointAddress;
  std::vector<v1::ProtoPort> Ports;

  const v1::CommonStatus& GetCommonStatus() const { return CommonStatus; }
  const kube::core::PodPhase& GetPodPhase() const { return PodPhase; }
  bool GetReady() const { return Ready; }
  const std::string& GetMinion() const { return Minion; }
  const v1::EndpointAddress& GetEndpointAddress() const { return EndpointAddress; }
  const std::vector<v1::ProtoPort>& GetPorts() const { return Ports; }

  static constexpr std::string_view kRecordName = "NodeStatus";
  static constexpr auto Fields() {
    using T = NodeStatus;
    // Inline puts the members of CommonStatus and EndpointAddress straight into the status object:
    // a phase of done comes out as {"phase":"done"}, with no nested object. Their JSON names must
    // therefore not clash with those of the other entries.
    return std::tuple(
        record::Field("CommonStatus", "", &T::CommonStatus, record::Inline).Tag(1),
        record::Field("PodPhase", "podPhase", &T::PodPhase, record::OmitEmpty)
            .Tag(2)
            .Doc("Phase of the node's pod."),
        record::Field("Ready", "ready", &T::Ready, record::OmitEmpty)
            .Tag(3)
            .Doc("Whether the node is ready."),
        record::Field("Minion", "minion", &T::Minion, record::OmitEmpty)
            .Tag(4)
            .Doc("Name of the node's minion."),
        record::Field("EndpointAddress", "", &T::EndpointAddress, record::Inline).Tag(5),
        record::Field("Ports", "ports", &T::Ports, record::OmitEmpty)
            .Tag(6)
            .Doc("Ports of the node."));
  }
  JW_RECORD_SEPARATE(NodeStatus);
};

class Node : public kube::ObjectBase<Node, StatusObject> {
 public:
  kube::meta::TypeMeta TypeMeta;
  kube::meta::ObjectMeta ObjectMeta;
  std::optional<v1::NodeSpec> Spec;
  std::optional<v1::NodeStatus> Status;

  static kube::ResourceInfo Resource();
  // Changes the node when it has no status: it attaches an empty one, so the JSON gains a status
  // member. GetStatus() and GetPhase() look without that effect.
  v1::CommonStatus& CommonStatus() override;
  std::string_view GetPhase() const override;
  const v1::NodeSpec* GetSpec() const { return Spec ? &*Spec : nullptr; }
  const v1::NodeStatus* GetStatus() const { return Status ? &*Status : nullptr; }

  static constexpr std::string_view kRecordName = "Node";
  static constexpr std::string_view kDescription = "One node of a cluster.";
  static constexpr auto Fields() {
    using T = Node;
    // ObjectMeta has no OmitEmpty, so metadata is written even when empty, as {"metadata":{}},
    // while an absent Spec or Status is left out.
    return std::tuple(
        record::Field("TypeMeta", "", &T::TypeMeta, record::Inline).Tag(1),
        record::Field("ObjectMeta", "metadata", &T::ObjectMeta).Tag(2).Doc(kObjectMetaDoc),
        record::Field("Spec", "spec", &T::Spec, record::OmitEmpty)
            .Tag(3)
            .Doc("The node's cluster, flags, limits, pod spec and DNS endpoint."),
        record::Field("Status", "status", &T::Status, record::OmitEmpty)
            .Tag(4)
            .Doc("Where the node stands: phase, pod phase, readiness, address and ports."));
  }
  JW_RECORD_SEPARATE(Node);
};

class NodeList : public kube::ListBase<NodeList, Node> {
 public:
  kube::meta::TypeMeta TypeMeta;
  kube::meta::ListMeta ListMeta;
  std::vector<v1::Node> Items;

  static constexpr std::string_view kRecordName = "NodeList";
  static constexpr auto Fields() {
    using T = NodeList;
    // Items has no OmitEmpty: a list without nodes writes "items":[] rather than dropping the
    // member, so clients find an array there in both cases.
    return std::tuple(record::Field("TypeMeta", "", &T::TypeMeta, record::Inline).Tag(1),
                      record::Field("ListMeta", "metadata", &T::ListMeta).Tag(2),
                      record::Field("Items", "items", &T::Items).Tag(3));
  }
  JW_RECORD_SEPARATE(NodeList);
};

}  // namespace jw::apis::service::v1
