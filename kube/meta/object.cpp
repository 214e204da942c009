/*
 * Holds the non-template parts of the object interfaces: translating type metadata to and from a
 * GroupVersionKind, the one-line diff texts, and a cluster name stored among the undeclared JSON
 * members in Extra.
 */
#include "kube/meta/object.h"

namespace jw::kube {

GroupVersionKind RuntimeObject::GetGroupVersionKind() const {
  const meta::TypeMeta& tm = GetTypeMeta();
  return GroupVersionKind::FromAPIVersionAndKind(tm.APIVersion, tm.Kind);
}

void RuntimeObject::SetGroupVersionKind(const GroupVersionKind& gvk) {
  meta::TypeMeta& tm = GetTypeMeta();
  tm.APIVersion = gvk.APIVersion();
  tm.Kind = gvk.Kind;
}

std::string RuntimeObject::ContentsLine() const {
  return String() + " != <nil pointer>";
}

namespace detail {
std::vector<std::string> MismatchDiff(const RuntimeObject& newer, const RuntimeObject& older) {
  return {newer.String() + " != " + older.String()};
}
}  // namespace detail

}  // namespace jw::kube

namespace jw::kube::meta {

namespace {
constexpr std::string_view kClusterNameKey = "clusterName";
}

std::string ObjectMeta::GetClusterName() const {
  if (!Extra.is_object()) return {};
  auto it = Extra.find(kClusterNameKey);
  // A value that is not a string reads as no name, since get would throw on it.
  if (it == Extra.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

void ObjectMeta::SetClusterName(std::string_view name) {
  if (name.empty()) {
    if (Extra.is_object()) Extra.erase(std::string(kClusterNameKey));
    return;
  }
  // Indexing by key throws on arrays and scalars, so anything but an object is replaced first.
  if (!Extra.is_object()) Extra = nlohmann::json::object();
  Extra[std::string(kClusterNameKey)] = std::string(name);
}

}  // namespace jw::kube::meta
