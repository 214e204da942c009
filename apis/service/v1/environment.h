// Environment: free JSON data of an environment; it has no status.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "apis/service/v1/status.h"
#include "kube/meta/object.h"
#include "kube/meta/types.h"
#include "utils/record/record.h"

namespace jw::apis::service::v1 {

// Carries one raw JSON value per object, next to the usual type and object metadata. The base is
// given no StatusObject, so there is no CommonStatus() or phase, and generic status code cannot
// take this kind. EnvironmentList holds such objects by value.
class Environment : public kube::ObjectBase<Environment> {
 public:
  kube::meta::TypeMeta TypeMeta;
  kube::meta::ObjectMeta ObjectMeta;
  // Absent and empty are different states: after RawJSON("") is assigned IsPresent() is true, in a
  // new Environment it is false, and DeepCopy() keeps the difference.
  record::RawJSON Data;

  static kube::ResourceInfo Resource();
  const record::RawJSON& GetData() const { return Data; }

  static constexpr std::string_view kRecordName = "Environment";
  static constexpr std::string_view kDescription = "Environment data of a service, kept as given.";
  static constexpr auto Fields() {
    using T = Environment;
    // Only "metadata" is written for a blank object, giving {"metadata":{}}; "data" is left out
    // while there is none.
    return std::tuple(
        record::Field("TypeMeta", "", &T::TypeMeta, record::Inline).Tag(1),
        record::Field("ObjectMeta", "metadata", &T::ObjectMeta).Tag(2).Doc(kObjectMetaDoc),
        record::Field("Data", "data", &T::Data, record::OmitEmpty)
            .Tag(3)
            .Doc("Environment data, any JSON value, kept as given."));
  }
  JW_RECORD_SEPARATE(Environment);
};

class EnvironmentList : public kube::ListBase<EnvironmentList, Environment> {
 public:
  kube::meta::TypeMeta TypeMeta;
  kube::meta::ListMeta ListMeta;
  std::vector<v1::Environment> Items;

  static constexpr std::string_view kRecordName = "EnvironmentList";
  static constexpr auto Fields() {
    using T = EnvironmentList;
    return std::tuple(record::Field("TypeMeta", "", &T::TypeMeta, record::Inline).Tag(1),
                      record::Field("ListMeta", "metadata", &T::ListMeta).Tag(2),
                      record::Field("Items", "items", &T::Items).Tag(3));
  }
  JW_RECORD_SEPARATE(EnvironmentList);
};

}  // namespace jw::apis::service::v1
