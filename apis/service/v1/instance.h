// Instance: one running service, its named dependencies, node flags and
// credentials.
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

// Describes a service instance as plain data. InstanceSpec maps dependency names to
// InstanceDependency values, which say which instance fills each one; InstanceStatus wraps the
// common status; Instance joins both to the object metadata. Each type lists its members once in
// Fields(), and the record base, which takes the type as its template argument, works from that
// table. Spec and Status are optional and are read through pointers that are null while they are
// absent.
struct InstanceDependency : record::Methods<InstanceDependency> {
  std::string Actual;
  std::string Namespace;

  const std::string& GetActual() const { return Actual; }
  const std::string& GetNamespace() const { return Namespace; }

  static constexpr std::string_view kRecordName = "InstanceDependency";
  static constexpr auto Fields() {
    using T = InstanceDependency;
    return std::tuple(record::Field("Actual", "actual", &T::Actual, record::OmitEmpty)
                          .Tag(1)
                          .Doc("Actual name of the instance that serves the dependency."),
                      record::Field("Namespace", "namespace", &T::Namespace, record::OmitEmpty)
                          .Tag(2)
                          .Doc("Namespace of that instance."));
  }
  JW_RECORD_SEPARATE(InstanceDependency);
};

struct InstanceSpec : record::Methods<InstanceSpec> {
  // The key is the dependency's own name, and the instance that serves it is in the value's
  // Actual. std::map iterates in key order, whatever order the entries were added in.
  std::map<std::string, v1::InstanceDependency> Dependencies;
  std::vector<v1::NodeFlag> Flags;
  std::map<std::string, std::string> Credentials;

  const std::map<std::string, v1::InstanceDependency>& GetDependencies() const {
    return Dependencies;
  }
  const std::vector<v1::NodeFlag>& GetFlags() const { return Flags; }
  const std::map<std::string, std::string>& GetCredentials() const { return Credentials; }

  static constexpr std::string_view kRecordName = "InstanceSpec";
  static constexpr auto Fields() {
    using T = InstanceSpec;
    // Each of these containers loses its key when empty, so JSON read back cannot tell an empty
    // map from one that was never filled.
    return std::tuple(
        record::Field("Dependencies", "dependencies", &T::Dependencies, record::OmitEmpty)
            .Tag(1)
            .Doc("Named dependencies on other instances."),
        record::Field("Flags", "flags", &T::Flags, record::OmitEmpty)
            .Tag(2)
            .Doc("Node flags of the instance."),
        record::Field("Credentials", "credentials", &T::Credentials, record::OmitEmpty)
            .Tag(3)
            .Doc("Credentials by name."));
  }
  JW_RECORD_SEPARATE(InstanceSpec);
};

struct InstanceStatus : record::Methods<InstanceStatus> {
  v1::CommonStatus CommonStatus;

  const v1::CommonStatus& GetCommonStatus() const { return CommonStatus; }

  static constexpr std::string_view kRecordName = "InstanceStatus";
  static constexpr auto Fields() {
    using T = InstanceStatus;
    // With Inline and an empty JSON name the phase of an instance is written as "phase" directly
    // under "status", with no level for CommonStatus.
    return std::tuple(record::Field("CommonStatus", "", &T::CommonStatus, record::Inline).Tag(1));
  }
  JW_RECORD_SEPARATE(InstanceStatus);
};

// StatusObject as the second base argument is what lets generic code take an instance and set its
// phase through CommonStatus().
class Instance : public kube::ObjectBase<Instance, StatusObject> {
 public:
  kube::meta::TypeMeta TypeMeta;
  kube::meta::ObjectMeta ObjectMeta;
  std::optional<v1::InstanceSpec> Spec;
  // Stays unset until it is decoded, assigned, or attached by CommonStatus(); being set, even with
  // blank content, is a state of its own.
  std::optional<v1::InstanceStatus> Status;

  static kube::ResourceInfo Resource();
  v1::CommonStatus& CommonStatus() override;
  // Gives an empty view while Status is absent and attaches nothing. Otherwise the view points
  // into the stored phase, so it must not be kept past a change to the phase or the end of the
  // object.
  std::string_view GetPhase() const override;
  // This pointer and the one from GetStatus() lead into the optionals, so resetting the member or
  // destroying the instance leaves them dangling.
  const v1::InstanceSpec* GetSpec() const { return Spec ? &*Spec : nullptr; }
  const v1::InstanceStatus* GetStatus() const { return Status ? &*Status : nullptr; }

  static constexpr std::string_view kRecordName = "Instance";
  static constexpr std::string_view kDescription = "A running service instance.";
  static constexpr auto Fields() {
    using T = Instance;
    return std::tuple(
        record::Field("TypeMeta", "", &T::TypeMeta, record::Inline).Tag(1),
        record::Field("ObjectMeta", "metadata", &T::ObjectMeta).Tag(2).Doc(kObjectMetaDoc),
        record::Field("Spec", "spec", &T::Spec, record::OmitEmpty)
            .Tag(3)
            .Doc("The instance's dependencies, node flags and credentials."),
        record::Field("Status", "status", &T::Status, record::OmitEmpty)
            .Tag(4)
            .Doc("Where the instance stands."));
  }
  JW_RECORD_SEPARATE(Instance);
};

class InstanceList : public kube::ListBase<InstanceList, Instance> {
 public:
  // This is the list's own kind and version; every item carries a TypeMeta of its own.
  kube::meta::TypeMeta TypeMeta;
  kube::meta::ListMeta ListMeta;
  std::vector<v1::Instance> Items;

  static constexpr std::string_view kRecordName = "InstanceList";
  static constexpr auto Fields() {
    using T = InstanceList;
    return std::tuple(record::Field("TypeMeta", "", &T::TypeMeta, record::Inline).Tag(1),
                      record::Field("ListMeta", "metadata", &T::ListMeta).Tag(2),
                      record::Field("Items", "items", &T::Items).Tag(3));
  }
  JW_RECORD_SEPARATE(InstanceList);
};

}  // namespace jw::apis::service::v1
