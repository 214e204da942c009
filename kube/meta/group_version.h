// Group, version, kind and resource names of the API.
#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "utils/error/error.h"

namespace jw::kube {

struct GroupVersionKind;
struct GroupVersionResource;

struct GroupVersion {
  std::string Group;
  std::string Version;

  // "v1" (core group) or "group/version"; "" for an empty one.
  static Result<GroupVersion> Parse(std::string_view api_version);

  bool Empty() const { return Group.empty() && Version.empty(); }
  // The apiVersion text: "group/version", or the version alone for the core group.
  std::string String() const;
  GroupVersionKind WithKind(std::string_view kind) const;
  GroupVersionResource WithResource(std::string_view resource) const;

  friend auto operator<=>(const GroupVersion&, const GroupVersion&) = default;
};

struct GroupVersionKind {
  std::string Group;
  std::string Version;
  std::string Kind;

  // From an object's apiVersion and kind. An apiVersion that does not parse
  // leaves group and version empty (the kind is still taken).
  static GroupVersionKind FromAPIVersionAndKind(std::string_view api_version,
                                                std::string_view kind);

  bool Empty() const { return Group.empty() && Version.empty() && Kind.empty(); }
  GroupVersion GetGroupVersion() const { return {Group, Version}; }
  std::string APIVersion() const { return GetGroupVersion().String(); }
  // "group/version, Kind=kind"
  std::string String() const;

  friend auto operator<=>(const GroupVersionKind&, const GroupVersionKind&) = default;
};

struct GroupVersionResource {
  std::string Group;
  std::string Version;
  std::string Resource;  // plural, lower case: "operations"

  GroupVersion GetGroupVersion() const { return {Group, Version}; }
  // "group/version, Resource=resource"
  std::string String() const;

  friend auto operator<=>(const GroupVersionResource&, const GroupVersionResource&) = default;
};

// What the REST layer needs to address a kind.
struct ResourceInfo {
  GroupVersionResource Resource;
  std::string Kind;
  bool Namespaced = true;

  GroupVersionKind GetGroupVersionKind() const { return {Resource.Group, Resource.Version, Kind}; }
  friend bool operator==(const ResourceInfo&, const ResourceInfo&) = default;
};

}  // namespace jw::kube
