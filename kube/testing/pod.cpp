/*
 * Registers the cut-down pod kinds and builds sample pods for tests. The shared scheme is built
 * once, on first use.
 */
#include "kube/testing/pod.h"

namespace jw::kube::testing {

Result<void> AddPodsToScheme(Scheme& scheme) {
  const GroupVersion core{"", "v1"};
  if (auto ok = scheme.AddKnownTypes<Pod, PodList>(core); !ok) return ok;
  return AddToGroupVersion(scheme, core);
}

const Scheme& PodScheme() {
  static const Scheme scheme = [] {
    Scheme s;
    (void)AddPodsToScheme(s);
    return s;
  }();
  return scheme;
}

Pod NewPod(std::string_view name, std::map<std::string, std::string> labels) {
  Pod pod;
  pod.SetGroupVersionKind(Pod::Resource().GetGroupVersionKind());
  pod.SetNamespace("default");
  pod.SetName(name);
  pod.SetLabels(std::move(labels));
  // The spec is optional, so it has to be created before a field can be set.
  pod.Spec.emplace().NodeName = "node-1";
  return pod;
}

}  // namespace jw::kube::testing
