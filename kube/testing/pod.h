// A cut-down core Pod: the kind the runtime's own tests and benchmarks read
// and write, so that kube/ is tested without any kind of the product. It has
// a few of a Pod's real fields; the emulator stores whatever it is given.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kube/meta/group_version.h"
#include "kube/meta/object.h"
#include "kube/meta/types.h"
#include "kube/scheme/scheme.h"
#include "utils/record/record.h"

namespace jw::kube::testing {

struct PodSpec : record::Methods<PodSpec> {
  std::string NodeName;
  std::string RestartPolicy;
  bool HostNetwork = false;

  static constexpr std::string_view kRecordName = "PodSpec";
  static constexpr auto Fields() {
    using T = PodSpec;
    return std::tuple(
        record::Field("NodeName", "nodeName", &T::NodeName, record::OmitEmpty).Tag(1),
        record::Field("RestartPolicy", "restartPolicy", &T::RestartPolicy, record::OmitEmpty)
            .Tag(2),
        record::Field("HostNetwork", "hostNetwork", &T::HostNetwork, record::OmitEmpty).Tag(3));
  }
};

struct PodStatus : record::Methods<PodStatus> {
  std::string Phase;
  std::string Reason;
  std::string Message;

  static constexpr std::string_view kRecordName = "PodStatus";
  static constexpr auto Fields() {
    using T = PodStatus;
    return std::tuple(record::Field("Phase", "phase", &T::Phase, record::OmitEmpty).Tag(1),
                      record::Field("Reason", "reason", &T::Reason, record::OmitEmpty).Tag(2),
                      record::Field("Message", "message", &T::Message, record::OmitEmpty).Tag(3));
  }
};

class Pod : public ObjectBase<Pod> {
 public:
  meta::TypeMeta TypeMeta;
  meta::ObjectMeta ObjectMeta;
  std::optional<PodSpec> Spec;
  std::optional<PodStatus> Status;

  static ResourceInfo Resource() { return {{"", "v1", "pods"}, std::string(kRecordName), true}; }

  // The status, made when absent.
  PodStatus& MutableStatus() { return Status ? *Status : Status.emplace(); }
  std::string_view GetPhase() const { return Status ? std::string_view(Status->Phase) : ""; }
  std::string_view GetReason() const { return Status ? std::string_view(Status->Reason) : ""; }

  static constexpr std::string_view kRecordName = "Pod";
  static constexpr auto Fields() {
    using T = Pod;
    return std::tuple(record::Field("TypeMeta", "", &T::TypeMeta, record::Inline),
                      record::Field("ObjectMeta", "metadata", &T::ObjectMeta).Tag(1),
                      record::Field("Spec", "spec", &T::Spec, record::OmitEmpty).Tag(2),
                      record::Field("Status", "status", &T::Status, record::OmitEmpty).Tag(3));
  }
};

class PodList : public ListBase<PodList, Pod> {
 public:
  meta::TypeMeta TypeMeta;
  meta::ListMeta ListMeta;
  std::vector<Pod> Items;

  static constexpr std::string_view kRecordName = "PodList";
  static constexpr auto Fields() {
    using T = PodList;
    return std::tuple(record::Field("TypeMeta", "", &T::TypeMeta, record::Inline),
                      record::Field("ListMeta", "metadata", &T::ListMeta).Tag(1),
                      record::Field("Items", "items", &T::Items).Tag(2));
  }
};

// Registers Pod and PodList in the core group "v1".
Result<void> AddPodsToScheme(Scheme& scheme);

// A scheme with the pods and the meta kinds of their group.
const Scheme& PodScheme();

// A Pod named `name` in "default" with these labels and a node name.
Pod NewPod(std::string_view name, std::map<std::string, std::string> labels = {});

}  // namespace jw::kube::testing
