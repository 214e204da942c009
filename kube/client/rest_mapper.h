// Kinds to resources and back, as the API server's discovery documents say.
//
//   RESTMapper mapper(rest);
//   auto info = mapper.RESTMapping({"service.ovix.io", "v1", "Operation"});
//   // info->Resource.Resource == "operations", info->Namespaced == true
//   auto gvk = mapper.KindFor({"", "v1", "namespaces"});   // v1, Kind=Namespace
//
// Discovery is read on the first lookup and kept. A lookup that finds nothing
// reads it again once before it fails, so kinds that were added since (a
// CustomResourceDefinition applied meanwhile) are found; the failure wraps
// ErrNoMatch.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "kube/meta/group_version.h"
#include "kube/rest/rest_client.h"
#include "utils/error/error.h"

namespace jw::kube::client {

// The served resources name no such kind or resource.
inline const Error ErrNoMatch = Error::Sentinel("no matches");

class RESTMapper {
 public:
  explicit RESTMapper(std::shared_ptr<rest::RESTClient> rest);

  // The resource that serves `gvk`, with its scope.
  Result<ResourceInfo> RESTMapping(const GroupVersionKind& gvk);
  // The kind that `gvr` serves.
  Result<GroupVersionKind> KindFor(const GroupVersionResource& gvr);
  // Forgets what discovery said; the next lookup reads it again.
  void Reset();

 private:
  // Answers the first resource that `match` accepts, reading discovery when
  // nothing is cached or (once) when nothing matches.
  template <typename Match>
  Result<ResourceInfo> Find(const Match& match);
  Result<std::vector<ResourceInfo>> Discover() const;

  std::shared_ptr<rest::RESTClient> rest_;
  std::mutex mu_;
  bool loaded_ = false;
  std::vector<ResourceInfo> resources_;
};

}  // namespace jw::kube::client
