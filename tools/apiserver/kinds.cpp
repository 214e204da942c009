/*
 * Holds the one fixed table of resource kinds and the lookups on it. The table is built on the
 * first call of Kinds() and not changed afterwards, so spans and pointers into it stay valid while
 * the program runs. FindKind searches that same table, and discovery walks it to decide what to
 * announce. Each entry carries its own position, which lets other code keep per-kind data in an
 * array.
 */
#include "tools/apiserver/kinds.h"

#include <vector>

namespace jw::apiserver {
namespace {

std::vector<Kind> BuildTable() {
  const std::string g(kServiceGroup);
  // The flags at the end of a row are namespaced, has_status and create_only, in that order. Rows
  // that stop after two flags have create_only false; the review kinds set it and leave the
  // singular empty.
  std::vector<Kind> kinds = {
      {g, "v1", "Cluster", "clusters", "cluster", true, true},
      {g, "v1", "Config", "configs", "config", true, true},
      {g, "v1", "Definition", "definitions", "definition", true, true},
      {g, "v1", "Endpoint", "endpoints", "endpoint", true, true},
      {g, "v1", "Environment", "environments", "environment", true, false},
      {g, "v1", "Instance", "instances", "instance", true, true},
      {g, "v1", "Node", "nodes", "node", true, true},
      {g, "v1", "Operation", "operations", "operation", true, true},
      {g, "v1", "Provision", "provisions", "provision", true, true},
      {g, "v1", "Settings", "settings", "settings", true, true},
      {g, "v1", "State", "states", "state", true, true},
      {"apiextensions.k8s.io", "v1", "CustomResourceDefinition", "customresourcedefinitions",
       "customresourcedefinition", false, true},
      {"", "v1", "Namespace", "namespaces", "namespace", false, true},
      // What deploy/ creates beside the service kinds, so that kubectl can apply it.
      {"", "v1", "ConfigMap", "configmaps", "configmap", true, false},
      {"", "v1", "ServiceAccount", "serviceaccounts", "serviceaccount", true, false},
      {"apps", "v1", "Deployment", "deployments", "deployment", true, true},
      {"apps", "v1", "StatefulSet", "statefulsets", "statefulset", true, true},
      {"", "v1", "Service", "services", "service", true, true},
      {"rbac.authorization.k8s.io", "v1", "Role", "roles", "role", true, false},
      {"rbac.authorization.k8s.io", "v1", "RoleBinding", "rolebindings", "rolebinding", true,
       false},
      {"rbac.authorization.k8s.io", "v1", "ClusterRole", "clusterroles", "clusterrole", false,
       false},
      {"rbac.authorization.k8s.io", "v1", "ClusterRoleBinding", "clusterrolebindings",
       "clusterrolebinding", false, false},
      // What the agent writes beside operations: its lease, and events on operations.
      {"coordination.k8s.io", "v1", "Lease", "leases", "lease", true, false},
      {"events.k8s.io", "v1", "Event", "events", "event", true, false},
      // Stored as given, never run: the kind the client runtime's own tests use.
      {"", "v1", "Pod", "pods", "pod", true, true},
      // Questions a client asks about itself (kubectl auth can-i, kubectl auth whoami).
      {"authorization.k8s.io", "v1", "SelfSubjectAccessReview", "selfsubjectaccessreviews", "",
       false, false, true},
      {"authorization.k8s.io", "v1", "SelfSubjectRulesReview", "selfsubjectrulesreviews", "", false,
       false, true},
      {"authentication.k8s.io", "v1", "SelfSubjectReview", "selfsubjectreviews", "", false, false,
       true},
  };
  // Numbered from the final order, so a row can be added or moved without touching any number by
  // hand.
  for (size_t i = 0; i < kinds.size(); ++i) kinds[i].index = static_cast<int>(i);
  return kinds;
}

}  // namespace

std::span<const Kind> Kinds() {
  // Initialization of a local static is thread-safe, so the first requests may arrive at the same
  // time.
  static const std::vector<Kind> table = BuildTable();
  return table;
}

// All three parts must match exactly: "events" is found under events.k8s.io, but under the core
// group the result is nullptr. The search covers the whole table and does not ask whether the kind
// is currently served.
const Kind* FindKind(std::string_view group, std::string_view version, std::string_view plural) {
  for (const Kind& k : Kinds()) {
    if (k.group == group && k.version == version && k.plural == plural) return &k;
  }
  return nullptr;
}

}  // namespace jw::apiserver
