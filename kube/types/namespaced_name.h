// The name of a resource within the cluster: namespace and name.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>

namespace jw::kube {

struct NamespacedName {
  std::string Namespace;
  std::string Name;

  // "namespace/name", or the name alone for cluster-scoped resources.
  std::string String() const { return Namespace.empty() ? Name : Namespace + "/" + Name; }

  friend auto operator<=>(const NamespacedName&, const NamespacedName&) = default;
};

}  // namespace jw::kube

template <>
struct std::hash<jw::kube::NamespacedName> {
  std::size_t operator()(const jw::kube::NamespacedName& n) const noexcept {
    std::size_t h = std::hash<std::string>{}(n.Namespace);
    return h ^ (std::hash<std::string>{}(n.Name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};
