// Authorization as a real server's RBAC authorizer decides it: members of
// system:masters may do anything; every authenticated user may read discovery, the
// version and the OpenAPI documents and ask what it may do itself (the bootstrap roles
// system:discovery, system:basic-user and system:public-info-viewer, built in rather
// than stored); everything else is what the Roles, ClusterRoles and their bindings in
// the store grant. Access is the union of the matching rules; nothing denies.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tools/apiserver/authn.h"
#include "tools/apiserver/request_info.h"
#include "tools/apiserver/status.h"
#include "tools/apiserver/store.h"

namespace jw::apiserver {

struct Decision {
  bool allowed = false;
  // Which binding allowed it ("RBAC: allowed by ClusterRoleBinding ..."); empty otherwise.
  std::string reason;
};

Decision Authorize(const Store& store, const UserInfo& user, const RequestInfo& request);

// The rules that apply to `user` in `ns` (the cluster-wide ones included), as a
// SelfSubjectRulesReview reports them: {"resourceRules": [...], "nonResourceRules": [...]}.
nlohmann::json RulesFor(const Store& store, const UserInfo& user, std::string_view ns);

// The 403 answer for a request the user may not make, worded as a real server words it.
ApiError Forbidden(const UserInfo& user, const RequestInfo& request);

}  // namespace jw::apiserver
