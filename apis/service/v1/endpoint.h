// Endpoint: one network endpoint of a cluster, with its service spec; its
// status carries addresses, ports, backends and their texts for display.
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

// Describes an endpoint as plain data: EndpointSpec holds what is asked of it, and the status
// types hold where it stands. The status is layered, with CommonStatus inside EndpointStatus
// inside EndpointStatusWithVo, and inlining flattens the layers into one JSON object. Endpoint
// joins spec and status to the object metadata, and EndpointList holds endpoints by value. Each
// type lists its members in Fields(), a table the record base works from, so a new member needs a
// row there to appear in the JSON.
struct EndpointSpec : record::Methods<EndpointSpec> {
  std::string Cluster;
  std::string Name;
  std::vector<v1::NodeFlag> Flags;
  NetworkMode Network;
  std::vector<v1::KeyValue> Filter;
  std::optional<kube::core::ServiceSpec> ServiceSpec;
  std::string DNSEndpoint;

  const std::string& GetCluster() const { return Cluster; }
  const std::string& GetName() const { return Name; }
  const std::vector<v1::NodeFlag>& GetFlags() const { return Flags; }
  const NetworkMode& GetNetwork() const { return Network; }
  const std::vector<v1::KeyValue>& GetFilter() const { return Filter; }
  // The pointer leads into the optional member, so it is good only while this spec lives and
  // ServiceSpec is not reset. Test it for null, or read through record::Get, which kinds_test uses
  // to read absent records as zero values.
  const kube::core::ServiceSpec* GetServiceSpec() const {
    return ServiceSpec ? &*ServiceSpec : nullptr;
  }
  const std::string& GetDNSEndpoint() const { return DNSEndpoint; }

  static constexpr std::string_view kRecordName = "EndpointSpec";
  static constexpr auto Fields() {
    using T = EndpointSpec;
    // In each row the first name appears in debug text and Diff paths, and the second is the JSON
    // key. The keys follow no single rule: ServiceSpec is "servicespec", all lower case, while
    // DNSEndpoint is "dnsEndpoint", so copy them exactly.
    return std::tuple(
        record::Field("Cluster", "cluster", &T::Cluster, record::OmitEmpty)
            .Tag(1)
            .Doc("Name of the cluster the endpoint belongs to."),
        record::Field("Name", "name", &T::Name, record::OmitEmpty)
            .Tag(2)
            .Doc("Name of the endpoint."),
        record::Field("Flags", "flags", &T::Flags, record::OmitEmpty)
            .Tag(3)
            .Doc("Node flags of the endpoint."),
        record::Field("Network", "network", &T::Network, record::OmitEmpty)
            .Tag(4)
            .Doc("Network mode of the endpoint."),
        record::Field("Filter", "filter", &T::Filter, record::OmitEmpty)
            .Tag(5)
            .Doc("Key-value pairs that select the endpoint's nodes."),
        record::Field("ServiceSpec", "servicespec", &T::ServiceSpec, record::OmitEmpty)
            .Tag(6)
            .Doc("Kubernetes service spec of the endpoint's service."),
        record::Field("DNSEndpoint", "dnsEndpoint", &T::DNSEndpoint, record::OmitEmpty)
            .Tag(7)
            .Doc("DNS name of the endpoint."));
  }
  JW_RECORD_SEPARATE(EndpointSpec);
};

struct EndpointBackend : record::Methods<EndpointBackend> {
  std::string Node;
  // Without the initializer a default-made backend would hold an indeterminate bool.
  bool Ready = false;

  const std::string& GetNode() const { return Node; }
  bool GetReady() const { return Ready; }

  static constexpr std::string_view kRecordName = "EndpointBackend";
  static constexpr auto Fields() {
    using T = EndpointBackend;
    // Ready has no OmitEmpty, so a backend that is not ready is still written as {"ready":false},
    // while an empty Node leaves no key.
    return std::tuple(record::Field("Node", "node", &T::Node, record::OmitEmpty)
                          .Tag(1)
                          .Doc("Name of the backend node."),
                      record::Field("Ready", "ready", &T::Ready)
                          .Tag(2)
                          .Doc("Whether the backend node is ready."));
  }
  JW_RECORD_SEPARATE(EndpointBackend);
};

struct EndpointStatus : record::Methods<EndpointStatus> {
  // The type is spelled with v1:: because the member takes the same name; after this line a bare
  // CommonStatus inside the struct means the member.
  v1::CommonStatus CommonStatus;
  std::vector<v1::EndpointAddress> Addresses;
  std::vector<v1::ProtoPort> Ports;
  std::vector<v1::EndpointBackend> Backends;

  const v1::CommonStatus& GetCommonStatus() const { return CommonStatus; }
  const std::vector<v1::EndpointAddress>& GetAddresses() const { return Addresses; }
  const std::vector<v1::ProtoPort>& GetPorts() const { return Ports; }
  const std::vector<v1::EndpointBackend>& GetBackends() const { return Backends; }

  static constexpr std::string_view kRecordName = "EndpointStatus";
  static constexpr auto Fields() {
    using T = EndpointStatus;
    // Inline goes with an empty JSON name: the keys of CommonStatus, such as "phase", land beside
    // "addresses" and "ports". A key added here must therefore differ from every key of
    // CommonStatus.
    return std::tuple(record::Field("CommonStatus", "", &T::CommonStatus, record::Inline).Tag(1),
                      record::Field("Addresses", "addresses", &T::Addresses, record::OmitEmpty)
                          .Tag(2)
                          .Doc("Addresses of the endpoint."),
                      record::Field("Ports", "ports", &T::Ports, record::OmitEmpty)
                          .Tag(3)
                          .Doc("Ports of the endpoint."),
                      record::Field("Backends", "backends", &T::Backends, record::OmitEmpty)
                          .Tag(4)
                          .Doc("Nodes behind the endpoint."));
  }
  JW_RECORD_SEPARATE(EndpointStatus);
};

struct EndpointStatusWithVo : record::Methods<EndpointStatusWithVo> {
  v1::EndpointStatus EndpointStatus;
  // These four texts are stored, not computed by their getters, so code that changes Addresses,
  // Ports or Backends has to refresh them itself.
  std::string PortsVO;
  std::string FQDNsVO;
  std::string IPsVO;
  std::string BackendsVO;

  const v1::EndpointStatus& GetEndpointStatus() const { return EndpointStatus; }
  const std::string& GetPortsVO() const { return PortsVO; }
  const std::string& GetFQDNsVO() const { return FQDNsVO; }
  const std::string& GetIPsVO() const { return IPsVO; }
  const std::string& GetBackendsVO() const { return BackendsVO; }

  static constexpr std::string_view kRecordName = "EndpointStatusWithVo";
  static constexpr auto Fields() {
    using T = EndpointStatusWithVo;
    // Inlining nests: EndpointStatus is merged here and itself merges CommonStatus, so "phase",
    // "addresses" and "portsVo" all stand directly under "status".
    return std::tuple(
        record::Field("EndpointStatus", "", &T::EndpointStatus, record::Inline).Tag(1),
        record::Field("PortsVO", "portsVo", &T::PortsVO, record::OmitEmpty)
            .Tag(2)
            .Doc("Ports of the endpoint as one text."),
        record::Field("FQDNsVO", "fqdnsVo", &T::FQDNsVO, record::OmitEmpty)
            .Tag(3)
            .Doc("Domain names of the endpoint as one text."),
        record::Field("IPsVO", "ipsVo", &T::IPsVO, record::OmitEmpty)
            .Tag(4)
            .Doc("IP addresses of the endpoint as one text."),
        record::Field("BackendsVO", "backendsVo", &T::BackendsVO, record::OmitEmpty)
            .Tag(5)
            .Doc("Backends of the endpoint as one text."));
  }
  JW_RECORD_SEPARATE(EndpointStatusWithVo);
};

// StatusObject as the second base argument lets generic code reach this kind's status through
// CommonStatus() and GetPhase() without knowing its layers.
class Endpoint : public kube::ObjectBase<Endpoint, StatusObject> {
 public:
  kube::meta::TypeMeta TypeMeta;
  kube::meta::ObjectMeta ObjectMeta;
  std::optional<v1::EndpointSpec> Spec;
  std::optional<v1::EndpointStatusWithVo> Status;

  static kube::ResourceInfo Resource();
  // Attaches an empty Status if there is none, then gives the record two levels down, at
  // Status->EndpointStatus.CommonStatus. Since the call can change the object, code that only
  // reads should use GetPhase() or GetStatus().
  v1::CommonStatus& CommonStatus() override;
  std::string_view GetPhase() const override;
  const v1::EndpointSpec* GetSpec() const { return Spec ? &*Spec : nullptr; }
  const v1::EndpointStatusWithVo* GetStatus() const { return Status ? &*Status : nullptr; }

  static constexpr std::string_view kRecordName = "Endpoint";
  static constexpr std::string_view kDescription =
      "An endpoint of a cluster: a network service in front of its nodes.";
  static constexpr auto Fields() {
    using T = Endpoint;
    // The "metadata" row has no OmitEmpty, so a blank endpoint still writes "metadata":{}, while
    // "spec" and "status" are left out until they are set.
    return std::tuple(
        record::Field("TypeMeta", "", &T::TypeMeta, record::Inline).Tag(1),
        record::Field("ObjectMeta", "metadata", &T::ObjectMeta).Tag(2).Doc(kObjectMetaDoc),
        record::Field("Spec", "spec", &T::Spec, record::OmitEmpty)
            .Tag(3)
            .Doc("The endpoint's cluster, flags, network mode, filter and service spec."),
        record::Field("Status", "status", &T::Status, record::OmitEmpty)
            .Tag(4)
            .Doc("Where the endpoint stands: addresses, ports and backends."));
  }
  JW_RECORD_SEPARATE(Endpoint);
};

class EndpointList : public kube::ListBase<EndpointList, Endpoint> {
 public:
  kube::meta::TypeMeta TypeMeta;
  kube::meta::ListMeta ListMeta;
  // Items are values, so copying the list copies each endpoint, and growing the vector can
  // invalidate pointers taken earlier from an item's GetSpec() or GetStatus().
  std::vector<v1::Endpoint> Items;

  static constexpr std::string_view kRecordName = "EndpointList";
  static constexpr auto Fields() {
    using T = EndpointList;
    return std::tuple(record::Field("TypeMeta", "", &T::TypeMeta, record::Inline).Tag(1),
                      record::Field("ListMeta", "metadata", &T::ListMeta).Tag(2),
                      record::Field("Items", "items", &T::Items).Tag(3));
  }
  JW_RECORD_SEPARATE(EndpointList);
};

}  // namespace jw::apis::service::v1
