// State: the recorded state of an instance, its clusters, nodes,
// endpoints and dependencies, each merging the status of its kind.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "apis/service/v1/cluster.h"
#include "apis/service/v1/endpoint.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"
#include "apis/service/v1/status.h"
#include "kube/meta/object.h"
#include "kube/meta/types.h"
#include "utils/record/record.h"

namespace jw::apis::service::v1 {

// Names one recorded object. Every other state struct here holds one as an inlined first field, so
// "actual" and "uid" appear beside that struct's own keys rather than in a nested object. A key
// added here must therefore not clash with a key of any status or state it is inlined next to.
struct StateMeta : record::Methods<StateMeta> {
  std::string Actual;
  std::string UID;

  const std::string& GetActual() const { return Actual; }
  const std::string& GetUID() const { return UID; }

  static constexpr std::string_view kRecordName = "StateMeta";
  static constexpr auto Fields() {
    using T = StateMeta;
    // Both fields are marked OmitEmpty, so an unset name or UID is left out instead of being
    // written as an empty string.
    return std::tuple(record::Field("Actual", "actual", &T::Actual, record::OmitEmpty)
                          .Tag(1)
                          .Doc("Actual name of the recorded object."),
                      record::Field("UID", "uid", &T::UID, record::OmitEmpty)
                          .Tag(2)
                          .Doc("UID of the recorded object."));
  }
  // CommonStatus uses the same macro in its header and pairs it with JW_RECORD_DEFINE in
  // status.cpp.
  JW_RECORD_SEPARATE(StateMeta);
};

// One node, written as a single flat object: both fields are inlined and have no key of their own.
// It adds no name, so StateMeta is what this struct itself offers to tell nodes apart.
struct NodeState : record::Methods<NodeState> {
  // The member has the same name as its type and hides it inside the struct, which is why the type
  // is written with v1:: here and in the getters.
  v1::StateMeta StateMeta;
  v1::NodeStatus NodeStatus;

  const v1::StateMeta& GetStateMeta() const { return StateMeta; }
  const v1::NodeStatus& GetNodeStatus() const { return NodeStatus; }

  static constexpr std::string_view kRecordName = "NodeState";
  static constexpr auto Fields() {
    using T = NodeState;
    return std::tuple(record::Field("StateMeta", "", &T::StateMeta, record::Inline).Tag(1),
                      record::Field("NodeStatus", "", &T::NodeStatus, record::Inline).Tag(2));
  }
  JW_RECORD_SEPARATE(NodeState);
};

// One endpoint, flattened like a node but with a "name" key of its own. That name is separate from
// the "actual" key that comes from StateMeta, and the two may differ.
struct EndpointState : record::Methods<EndpointState> {
  v1::StateMeta StateMeta;
  v1::EndpointStatus EndpointStatus;
  std::string Name;

  const v1::StateMeta& GetStateMeta() const { return StateMeta; }
  const v1::EndpointStatus& GetEndpointStatus() const { return EndpointStatus; }
  const std::string& GetName() const { return Name; }

  static constexpr std::string_view kRecordName = "EndpointState";
  static constexpr auto Fields() {
    using T = EndpointState;
    return std::tuple(
        record::Field("StateMeta", "", &T::StateMeta, record::Inline).Tag(1),
        record::Field("EndpointStatus", "", &T::EndpointStatus, record::Inline).Tag(2),
        record::Field("Name", "name", &T::Name, record::OmitEmpty)
            .Tag(3)
            .Doc("Name of the endpoint."));
  }
  JW_RECORD_SEPARATE(EndpointState);
};

// One cluster with everything recorded below it. Nodes and endpoints are held by value, so copying
// a ClusterState copies them all, and both element types have to be complete before this point.
struct ClusterState : record::Methods<ClusterState> {
  v1::StateMeta StateMeta;
  v1::ClusterStatus ClusterStatus;
  std::string Name;
  std::vector<v1::NodeState> Nodes;
  std::vector<v1::EndpointState> Endpoints;

  const v1::StateMeta& GetStateMeta() const { return StateMeta; }
  const v1::ClusterStatus& GetClusterStatus() const { return ClusterStatus; }
  const std::string& GetName() const { return Name; }
  const std::vector<v1::NodeState>& GetNodes() const { return Nodes; }
  const std::vector<v1::EndpointState>& GetEndpoints() const { return Endpoints; }

  static constexpr std::string_view kRecordName = "ClusterState";
  static constexpr auto Fields() {
    using T = ClusterState;
    // Tags are distinct within a record and start again at 1 in each one. The inlined parts need
    // tags too, although they have no key.
    return std::tuple(record::Field("StateMeta", "", &T::StateMeta, record::Inline).Tag(1),
                      record::Field("ClusterStatus", "", &T::ClusterStatus, record::Inline).Tag(2),
                      record::Field("Name", "name", &T::Name, record::OmitEmpty)
                          .Tag(3)
                          .Doc("Name of the cluster."),
                      record::Field("Nodes", "nodes", &T::Nodes, record::OmitEmpty)
                          .Tag(4)
                          .Doc("Recorded state of the cluster's nodes."),
                      record::Field("Endpoints", "endpoints", &T::Endpoints, record::OmitEmpty)
                          .Tag(5)
                          .Doc("Recorded state of the cluster's endpoints."));
  }
  JW_RECORD_SEPARATE(ClusterState);
};

// A dependency is itself an instance, hence the InstanceStatus. It holds neither clusters nor
// further dependencies, so the record goes one level deep and cannot recurse. Its name is not a
// field: it is the key under which InstanceState::Dependencies stores it.
struct DependencyState : record::Methods<DependencyState> {
  v1::StateMeta StateMeta;
  v1::InstanceStatus InstanceStatus;
  std::string Namespace;

  const v1::StateMeta& GetStateMeta() const { return StateMeta; }
  const v1::InstanceStatus& GetInstanceStatus() const { return InstanceStatus; }
  const std::string& GetNamespace() const { return Namespace; }

  static constexpr std::string_view kRecordName = "DependencyState";
  static constexpr auto Fields() {
    using T = DependencyState;
    return std::tuple(
        record::Field("StateMeta", "", &T::StateMeta, record::Inline).Tag(1),
        record::Field("InstanceStatus", "", &T::InstanceStatus, record::Inline).Tag(2),
        record::Field("Namespace", "namespace", &T::Namespace, record::OmitEmpty)
            .Tag(3)
            .Doc("Namespace of the dependency's instance."));
  }
  JW_RECORD_SEPARATE(DependencyState);
};

// Root of the recorded tree. Clusters form a list and keep the order in which they were added,
// while dependencies are looked up by name.
struct InstanceState : record::Methods<InstanceState> {
  v1::StateMeta StateMeta;
  v1::InstanceStatus InstanceStatus;
  std::vector<v1::ClusterState> Clusters;
  // Keyed by dependency name, so a name occurs at most once and iteration runs in sorted order,
  // whatever the order of insertion.
  std::map<std::string, v1::DependencyState> Dependencies;

  const v1::StateMeta& GetStateMeta() const { return StateMeta; }
  const v1::InstanceStatus& GetInstanceStatus() const { return InstanceStatus; }
  const std::vector<v1::ClusterState>& GetClusters() const { return Clusters; }
  const std::map<std::string, v1::DependencyState>& GetDependencies() const { return Dependencies; }

  static constexpr std::string_view kRecordName = "InstanceState";
  static constexpr auto Fields() {
    using T = InstanceState;
    return std::tuple(
        record::Field("StateMeta", "", &T::StateMeta, record::Inline).Tag(1),
        record::Field("InstanceStatus", "", &T::InstanceStatus, record::Inline).Tag(2),
        record::Field("Clusters", "clusters", &T::Clusters, record::OmitEmpty)
            .Tag(3)
            .Doc("Recorded state of the instance's clusters."),
        record::Field("Dependencies", "dependencies", &T::Dependencies, record::OmitEmpty)
            .Tag(4)
            .Doc("Recorded state of the instance's dependencies, by name."));
  }
  JW_RECORD_SEPARATE(InstanceState);
};

// Status of the State object itself, not of the instance it records. CommonStatus is inlined, so
// "phase" and "reason" sit directly under the object's "status" key.
struct StateStatus : record::Methods<StateStatus> {
  v1::CommonStatus CommonStatus;

  const v1::CommonStatus& GetCommonStatus() const { return CommonStatus; }

  static constexpr std::string_view kRecordName = "StateStatus";
  static constexpr auto Fields() {
    using T = StateStatus;
    return std::tuple(record::Field("CommonStatus", "", &T::CommonStatus, record::Inline).Tag(1));
  }
  JW_RECORD_SEPARATE(StateStatus);
};

// The resource that carries the record. It has two kinds of status that must not be mixed up:
// Status tells how the recording stands, while Instance holds the statuses that were recorded. The
// phase used by StatusObject::IsTerminalPhase() comes from GetPhase().
class State : public kube::ObjectBase<State, StatusObject> {
 public:
  kube::meta::TypeMeta TypeMeta;
  kube::meta::ObjectMeta ObjectMeta;
  // Unset means that nothing has been recorded, which differs from a recorded instance whose
  // fields are all empty.
  std::optional<v1::InstanceState> Instance;
  std::optional<v1::StateStatus> Status;

  static kube::ResourceInfo Resource();
  // Under the StatusObject contract this attaches an empty status when there is none, so calling
  // it can change the object. Use GetPhase() or GetStatus() only to look.
  v1::CommonStatus& CommonStatus() override;
  std::string_view GetPhase() const override;
  // Null when nothing is recorded. Otherwise the pointer leads into this object and is valid only
  // while Instance stays set and the State lives.
  const v1::InstanceState* GetInstance() const { return Instance ? &*Instance : nullptr; }
  const v1::StateStatus* GetStatus() const { return Status ? &*Status : nullptr; }

  // Has to equal the "kind" in the JSON: ForEachFixture picks the record type by comparing the
  // two.
  static constexpr std::string_view kRecordName = "State";
  static constexpr std::string_view kDescription = "The recorded state of a service instance.";
  static constexpr auto Fields() {
    using T = State;
    // TypeMeta is inlined to put the object's kind at the top level, while ObjectMeta is nested
    // under "metadata" and is not marked OmitEmpty.
    return std::tuple(
        record::Field("TypeMeta", "", &T::TypeMeta, record::Inline).Tag(1),
        record::Field("ObjectMeta", "metadata", &T::ObjectMeta).Tag(2).Doc(kObjectMetaDoc),
        record::Field("Instance", "instance", &T::Instance, record::OmitEmpty)
            .Tag(3)
            .Doc("The recorded state of the instance, its clusters and its dependencies."),
        record::Field("Status", "status", &T::Status, record::OmitEmpty)
            .Tag(4)
            .Doc("Where the state record stands."));
  }
  JW_RECORD_SEPARATE(State);
};

class StateList : public kube::ListBase<StateList, State> {
 public:
  kube::meta::TypeMeta TypeMeta;
  kube::meta::ListMeta ListMeta;
  std::vector<v1::State> Items;

  static constexpr std::string_view kRecordName = "StateList";
  static constexpr auto Fields() {
    using T = StateList;
    // Items lacks OmitEmpty, unlike the lists inside InstanceState and ClusterState, so an empty
    // result still carries its "items" key.
    return std::tuple(record::Field("TypeMeta", "", &T::TypeMeta, record::Inline).Tag(1),
                      record::Field("ListMeta", "metadata", &T::ListMeta).Tag(2),
                      record::Field("Items", "items", &T::Items).Tag(3));
  }
  JW_RECORD_SEPARATE(StateList);
};

}  // namespace jw::apis::service::v1
