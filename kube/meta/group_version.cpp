/*
 * Converts between the apiVersion text and its group and version parts. Parse splits the text and
 * String joins it again, while the With methods and FromAPIVersionAndKind add a kind or resource
 * name to the pair.
 */
#include "kube/meta/group_version.h"

#include <fmt/format.h>

namespace jw::kube {

Result<GroupVersion> GroupVersion::Parse(std::string_view api_version) {
  // A lone "/" counts as empty, so String gives back "" for it.
  if (api_version.empty() || api_version == "/") return GroupVersion{};
  auto slash = api_version.find('/');
  if (slash == std::string_view::npos) return GroupVersion{"", std::string(api_version)};
  // One slash at most: "a/b/c" fails, while "a/" passes with group "a" and an empty version.
  if (api_version.find('/', slash + 1) != std::string_view::npos) {
    return Fail(Errorf("unexpected GroupVersion string: {}", api_version));
  }
  return GroupVersion{std::string(api_version.substr(0, slash)),
                      std::string(api_version.substr(slash + 1))};
}

std::string GroupVersion::String() const {
  if (Group.empty()) return Version;
  return Group + "/" + Version;
}

GroupVersionKind GroupVersion::WithKind(std::string_view kind) const {
  return {Group, Version, std::string(kind)};
}

GroupVersionResource GroupVersion::WithResource(std::string_view resource) const {
  return {Group, Version, std::string(resource)};
}

GroupVersionKind GroupVersionKind::FromAPIVersionAndKind(std::string_view api_version,
                                                         std::string_view kind) {
  auto gv = GroupVersion::Parse(api_version);
  // The parse error is dropped here, so callers cannot tell a malformed apiVersion from an empty
  // one.
  if (!gv) return {"", "", std::string(kind)};
  return gv->WithKind(kind);
}

std::string GroupVersionKind::String() const {
  return fmt::format("{}/{}, Kind={}", Group, Version, Kind);
}

std::string GroupVersionResource::String() const {
  return fmt::format("{}/{}, Resource={}", Group, Version, Resource);
}

}  // namespace jw::kube
