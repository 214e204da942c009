// Standard Kubernetes metadata records: type, object and list metadata.
//
// Declared with the record machinery, so their JSON, debug text, equality
// and difference lines follow the same rules as every resource. Field
// order, Go-style names, JSON keys and protobuf numbers are the platform's.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kube/meta/time.h"
#include "utils/record/record.h"

namespace jw::kube::meta {

using record::Field;
using record::Inline;
using record::OmitEmpty;

// The platform's messages write every scalar, zero included (see
// utils/record/proto.h).
template <record::Record T>
constexpr bool ProtoWritesZero(const T*) {
  return true;
}

// apiVersion and kind; embedded inline in every object and list.
struct TypeMeta : record::Methods<TypeMeta> {
  std::string Kind;
  std::string APIVersion;

  static constexpr std::string_view kRecordName = "TypeMeta";
  static constexpr auto Fields() {
    return std::tuple(Field("Kind", "kind", &TypeMeta::Kind, OmitEmpty)
                          .Tag(1)
                          .Doc("Kind of the object, the name of its schema in upper camel case."),
                      Field("APIVersion", "apiVersion", &TypeMeta::APIVersion, OmitEmpty)
                          .Tag(2)
                          .Doc("Group and version of the object's schema, group/version."));
  }
};

struct OwnerReference : record::Methods<OwnerReference> {
  std::string APIVersion;
  std::string Kind;
  std::string Name;
  std::string UID;
  std::optional<bool> Controller;
  std::optional<bool> BlockOwnerDeletion;

  static constexpr std::string_view kRecordName = "OwnerReference";
  static constexpr auto Fields() {
    using T = OwnerReference;
    return std::tuple(
        Field("APIVersion", "apiVersion", &T::APIVersion).Tag(5),
        Field("Kind", "kind", &T::Kind).Tag(1), Field("Name", "name", &T::Name).Tag(3),
        Field("UID", "uid", &T::UID).Tag(4),
        Field("Controller", "controller", &T::Controller, OmitEmpty).Tag(6),
        Field("BlockOwnerDeletion", "blockOwnerDeletion", &T::BlockOwnerDeletion, OmitEmpty)
            .Tag(7));
  }
};

struct ManagedFieldsEntry : record::Methods<ManagedFieldsEntry> {
  std::string Manager;
  std::string Operation;
  std::string APIVersion;
  std::optional<meta::Time> Time;
  std::string FieldsType;
  record::RawJSON FieldsV1;
  std::string Subresource;

  static constexpr std::string_view kRecordName = "ManagedFieldsEntry";
  static constexpr auto Fields() {
    using T = ManagedFieldsEntry;
    return std::tuple(Field("Manager", "manager", &T::Manager, OmitEmpty).Tag(1),
                      Field("Operation", "operation", &T::Operation, OmitEmpty).Tag(2),
                      Field("APIVersion", "apiVersion", &T::APIVersion, OmitEmpty).Tag(3),
                      Field("Time", "time", &T::Time, OmitEmpty).Tag(4),
                      Field("FieldsType", "fieldsType", &T::FieldsType, OmitEmpty).Tag(6),
                      Field("FieldsV1", "fieldsV1", &T::FieldsV1, OmitEmpty).Tag(7),
                      Field("Subresource", "subresource", &T::Subresource, OmitEmpty).Tag(8));
  }
};

// Object metadata. Members the record does not declare (for example fields
// of a newer server) are kept in Extra and written back, so an update never
// drops them.
struct ObjectMeta : record::Methods<ObjectMeta> {
  std::string Name;
  std::string GenerateName;
  std::string Namespace;
  std::string SelfLink;
  std::string UID;
  std::string ResourceVersion;
  std::int64_t Generation = 0;
  Time CreationTimestamp;
  std::optional<Time> DeletionTimestamp;
  std::optional<std::int64_t> DeletionGracePeriodSeconds;
  std::map<std::string, std::string> Labels;
  std::map<std::string, std::string> Annotations;
  std::vector<OwnerReference> OwnerReferences;
  std::vector<std::string> Finalizers;
  std::vector<ManagedFieldsEntry> ManagedFields;
  nlohmann::json Extra;  // undeclared members, verbatim

  // The cluster name is no longer a declared field of the platform; old
  // servers may still send it, and it travels in Extra.
  std::string GetClusterName() const;
  void SetClusterName(std::string_view name);

  static constexpr std::string_view kRecordName = "ObjectMeta";
  static constexpr auto Fields() {
    using T = ObjectMeta;
    return std::tuple(
        Field("Name", "name", &T::Name, OmitEmpty).Tag(1),
        Field("GenerateName", "generateName", &T::GenerateName, OmitEmpty).Tag(2),
        Field("Namespace", "namespace", &T::Namespace, OmitEmpty).Tag(3),
        Field("SelfLink", "selfLink", &T::SelfLink, OmitEmpty).Tag(4),
        Field("UID", "uid", &T::UID, OmitEmpty).Tag(5),
        Field("ResourceVersion", "resourceVersion", &T::ResourceVersion, OmitEmpty).Tag(6),
        Field("Generation", "generation", &T::Generation, OmitEmpty).Tag(7),
        Field("CreationTimestamp", "creationTimestamp", &T::CreationTimestamp, OmitEmpty).Tag(8),
        Field("DeletionTimestamp", "deletionTimestamp", &T::DeletionTimestamp, OmitEmpty).Tag(9),
        Field("DeletionGracePeriodSeconds", "deletionGracePeriodSeconds",
              &T::DeletionGracePeriodSeconds, OmitEmpty)
            .Tag(10),
        Field("Labels", "labels", &T::Labels, OmitEmpty).Tag(11),
        Field("Annotations", "annotations", &T::Annotations, OmitEmpty).Tag(12),
        Field("OwnerReferences", "ownerReferences", &T::OwnerReferences, OmitEmpty).Tag(13),
        Field("Finalizers", "finalizers", &T::Finalizers, OmitEmpty).Tag(14),
        Field("ManagedFields", "managedFields", &T::ManagedFields, OmitEmpty).Tag(17),
        Field("Extra", "", &T::Extra));
  }
};

// Which shard of a collection a list answer holds.
struct ShardInfo : record::Methods<ShardInfo> {
  std::string Selector;

  static constexpr std::string_view kRecordName = "ShardInfo";
  static constexpr auto Fields() {
    return std::tuple(Field("Selector", "selector", &ShardInfo::Selector).Tag(1));
  }
};

// List metadata.
struct ListMeta : record::Methods<ListMeta> {
  std::string SelfLink;
  std::string ResourceVersion;
  std::string Continue;
  std::optional<std::int64_t> RemainingItemCount;
  std::optional<meta::ShardInfo> ShardInfo;

  static constexpr std::string_view kRecordName = "ListMeta";
  static constexpr auto Fields() {
    using T = ListMeta;
    return std::tuple(
        Field("SelfLink", "selfLink", &T::SelfLink, OmitEmpty).Tag(1),
        Field("ResourceVersion", "resourceVersion", &T::ResourceVersion, OmitEmpty).Tag(2),
        Field("Continue", "continue", &T::Continue, OmitEmpty).Tag(3),
        Field("RemainingItemCount", "remainingItemCount", &T::RemainingItemCount, OmitEmpty).Tag(4),
        Field("ShardInfo", "shardInfo", &T::ShardInfo, OmitEmpty).Tag(5));
  }
};

}  // namespace jw::kube::meta
