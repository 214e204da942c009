/*
 * Describes each kind's API resource; the last value is false for cluster-wide Namespace, true for
 * namespaced ConfigMap.
 */
#include "kube/core/objects.h"

namespace jw::kube::core {

ResourceInfo Namespace::Resource() {
  return {GroupVersionResource{"", "v1", "namespaces"}, std::string(kRecordName), false};
}

ResourceInfo ConfigMap::Resource() {
  return {GroupVersionResource{"", "v1", "configmaps"}, std::string(kRecordName), true};
}

}  // namespace jw::kube::core
