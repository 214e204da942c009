// Built-in kinds of the core group that the platform also serves in its
// protobuf form (kube/runtime/protobuf.h): Namespace and ConfigMap with
// their lists. Field order, JSON keys and protobuf numbers are the
// platform's; the type metadata travels in the protobuf envelope, so it has
// no field number here.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kube/core/types.h"
#include "kube/meta/object.h"
#include "kube/meta/time.h"
#include "kube/meta/types.h"
#include "utils/record/bytes.h"
#include "utils/record/record.h"

namespace jw::kube::core {

struct NamespaceSpec : record::Methods<NamespaceSpec> {
  std::vector<std::string> Finalizers;

  static constexpr std::string_view kRecordName = "NamespaceSpec";
  // Each entry ties a member to its JSON key and, through Tag, to its protobuf number. Stored and
  // sent data depend on both, so neither may change once in use.
  static constexpr auto Fields() {
    return std::tuple(
        record::Field("Finalizers", "finalizers", &NamespaceSpec::Finalizers, record::OmitEmpty)
            .Tag(1));
  }
};

struct NamespaceCondition : record::Methods<NamespaceCondition> {
  std::string Type;
  std::string Status;
  // Optional, so that a time never set differs from any real time and is left out of the output.
  std::optional<meta::Time> LastTransitionTime;
  std::string Reason;
  std::string Message;

  static constexpr std::string_view kRecordName = "NamespaceCondition";
  static constexpr auto Fields() {
    using T = NamespaceCondition;
    // Type and Status lack OmitEmpty, so they are written even when empty. The numbers go from 2
    // to 4: 3 is not used here and must not be given to another field.
    return std::tuple(record::Field("Type", "type", &T::Type).Tag(1),
                      record::Field("Status", "status", &T::Status).Tag(2),
                      record::Field("LastTransitionTime", "lastTransitionTime",
                                    &T::LastTransitionTime, record::OmitEmpty)
                          .Tag(4),
                      record::Field("Reason", "reason", &T::Reason, record::OmitEmpty).Tag(5),
                      record::Field("Message", "message", &T::Message, record::OmitEmpty).Tag(6));
  }
};

struct NamespaceStatus : record::Methods<NamespaceStatus> {
  std::string Phase;
  // One entry for each condition, nested as a message of its own with the numbers of
  // NamespaceCondition.
  std::vector<NamespaceCondition> Conditions;

  static constexpr std::string_view kRecordName = "NamespaceStatus";
  static constexpr auto Fields() {
    using T = NamespaceStatus;
    return std::tuple(
        record::Field("Phase", "phase", &T::Phase, record::OmitEmpty).Tag(1),
        record::Field("Conditions", "conditions", &T::Conditions, record::OmitEmpty).Tag(2));
  }
};

// Passes itself to ObjectBase as a template argument, so the base can reach the static members
// below, such as Resource and Fields, without virtual calls.
class Namespace : public ObjectBase<Namespace> {
 public:
  meta::TypeMeta TypeMeta;
  meta::ObjectMeta ObjectMeta;
  NamespaceSpec Spec;
  NamespaceStatus Status;

  static ResourceInfo Resource();

  static constexpr std::string_view kRecordName = "Namespace";
  // Declares that this kind has a protobuf form; the Tag numbers in Fields belong to that form.
  static constexpr bool kProtobufForm = true;
  static constexpr auto Fields() {
    using T = Namespace;
    // Inline with an empty key puts the members of TypeMeta beside "metadata" and not in an object
    // of their own. It is the one field here without a Tag.
    return std::tuple(record::Field("TypeMeta", "", &T::TypeMeta, record::Inline),
                      record::Field("ObjectMeta", "metadata", &T::ObjectMeta).Tag(1),
                      record::Field("Spec", "spec", &T::Spec, record::OmitEmpty).Tag(2),
                      record::Field("Status", "status", &T::Status, record::OmitEmpty).Tag(3));
  }
};

// The list names its item type to the base as well, and has no Resource of its own.
class NamespaceList : public ListBase<NamespaceList, Namespace> {
 public:
  meta::TypeMeta TypeMeta;
  meta::ListMeta ListMeta;
  std::vector<Namespace> Items;

  static constexpr std::string_view kRecordName = "NamespaceList";
  static constexpr bool kProtobufForm = true;
  static constexpr auto Fields() {
    using T = NamespaceList;
    // Items has no OmitEmpty, so an empty list still shows its "items" key.
    return std::tuple(record::Field("TypeMeta", "", &T::TypeMeta, record::Inline),
                      record::Field("ListMeta", "metadata", &T::ListMeta).Tag(1),
                      record::Field("Items", "items", &T::Items).Tag(2));
  }
};

class ConfigMap : public ObjectBase<ConfigMap> {
 public:
  meta::TypeMeta TypeMeta;
  meta::ObjectMeta ObjectMeta;
  // Three states: not set, false and true. A plain bool could not tell a missing key from an
  // explicit false.
  std::optional<bool> Immutable;
  std::map<std::string, std::string> Data;
  // For values that need not be valid UTF-8, which Data requires; in JSON the platform carries
  // them as base64 text.
  std::map<std::string, record::Bytes> BinaryData;

  static ResourceInfo Resource();

  static constexpr std::string_view kRecordName = "ConfigMap";
  static constexpr bool kProtobufForm = true;
  static constexpr auto Fields() {
    using T = ConfigMap;
    // The entries follow the order of the fields and not of their numbers: Immutable comes before
    // Data but has number 4, after 2 and 3. Keep each number with its field when moving entries.
    return std::tuple(
        record::Field("TypeMeta", "", &T::TypeMeta, record::Inline),
        record::Field("ObjectMeta", "metadata", &T::ObjectMeta).Tag(1),
        record::Field("Immutable", "immutable", &T::Immutable, record::OmitEmpty).Tag(4),
        record::Field("Data", "data", &T::Data, record::OmitEmpty).Tag(2),
        record::Field("BinaryData", "binaryData", &T::BinaryData, record::OmitEmpty).Tag(3));
  }
};

// Built like NamespaceList, with the same numbers: 1 for the metadata and 2 for the items.
class ConfigMapList : public ListBase<ConfigMapList, ConfigMap> {
 public:
  meta::TypeMeta TypeMeta;
  meta::ListMeta ListMeta;
  std::vector<ConfigMap> Items;

  static constexpr std::string_view kRecordName = "ConfigMapList";
  static constexpr bool kProtobufForm = true;
  static constexpr auto Fields() {
    using T = ConfigMapList;
    return std::tuple(record::Field("TypeMeta", "", &T::TypeMeta, record::Inline),
                      record::Field("ListMeta", "metadata", &T::ListMeta).Tag(1),
                      record::Field("Items", "items", &T::Items).Tag(2));
  }
};

}  // namespace jw::kube::core
