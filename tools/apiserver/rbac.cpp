/*
 * Decides whether a user may make a request, from the RBAC roles and bindings in the store, and
 * lists the rules a user holds. ForEachGrant walks from bindings to matching subjects to role
 * rules and hands each rule to a visitor. Authorize stops at the first rule that allows the
 * request, while RulesFor gathers them all from the same walk. Rules only ever add permission, so
 * a malformed or unmatched rule is passed over and the default answer is a refusal. Forbidden
 * builds the 403 answer for a refused request.
 */
#include "tools/apiserver/rbac.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace jw::apiserver {

using nlohmann::json;

namespace {

constexpr std::string_view kRbacGroup = "rbac.authorization.k8s.io";

// Anything but an array counts as an empty list, and elements that aren't strings are skipped, so
// malformed role data grants nothing.
bool Contains(const json& list, std::string_view value) {
  if (!list.is_array()) return false;
  for (const json& v : list) {
    if (v.is_string() && v.get_ref<const std::string&>() == value) return true;
  }
  return false;
}

// A missing key allows nothing, and "*" allows every value. Used for verbs and API groups;
// resources, names and URLs have matching rules of their own.
bool ListAllows(const json& rule, const char* key, std::string_view value) {
  auto it = rule.find(key);
  return it != rule.end() && (Contains(*it, "*") || Contains(*it, value));
}

bool ResourceMatches(const json& rule, const RequestInfo& r) {
  auto resources = rule.find("resources");
  if (resources == rule.end() || !resources->is_array()) return false;
  std::string combined = r.subresource.empty() ? r.resource : r.resource + "/" + r.subresource;
  for (const json& v : *resources) {
    if (!v.is_string()) continue;
    const std::string& s = v.get_ref<const std::string&>();
    if (s == "*" || s == combined) return true;
    if (!r.subresource.empty() && s == "*/" + r.subresource) return true;
  }
  return false;
}

bool NameMatches(const json& rule, std::string_view name) {
  auto names = rule.find("resourceNames");
  // No names means no restriction. With names present, a request without a name, such as a list,
  // has the empty string looked up and normally fails. "*" is no wildcard here.
  if (names == rule.end() || !names->is_array() || names->empty()) return true;
  return Contains(*names, name);
}

bool NonResourceMatches(const json& rule, std::string_view path) {
  auto urls = rule.find("nonResourceURLs");
  if (urls == rule.end() || !urls->is_array()) return false;
  for (const json& v : *urls) {
    if (!v.is_string()) continue;
    std::string_view u = v.get_ref<const std::string&>();
    if (u == "*" || u == path) return true;
    if (u.ends_with('*') && path.starts_with(u.substr(0, u.size() - 1))) return true;
  }
  return false;
}

// The verb is needed in both cases; after that a rule is tested either by path or by group,
// resource and name, all of which must match. The namespace isn't looked at here: the caller must
// pass only rules whose binding applies to the request's namespace.
bool RuleAllows(const json& rule, const RequestInfo& r) {
  if (!rule.is_object() || !ListAllows(rule, "verbs", r.verb)) return false;
  if (!r.resource_request) return NonResourceMatches(rule, r.path);
  return ListAllows(rule, "apiGroups", r.api_group) && ResourceMatches(rule, r) &&
         NameMatches(rule, r.name);
}

// The rules of the bootstrap roles every authenticated user is bound to.
const json& AuthenticatedRules() {
  // Parsed once on first use and then shared, so callers get a reference that stays valid.
  static const json rules = json::parse(R"([
    {"verbs": ["get"], "nonResourceURLs": ["/api", "/api/*", "/apis", "/apis/*", "/healthz",
      "/livez", "/openapi", "/openapi/*", "/readyz", "/version", "/version/"]},
    {"verbs": ["create"], "apiGroups": ["authorization.k8s.io"],
      "resources": ["selfsubjectaccessreviews", "selfsubjectrulesreviews"]},
    {"verbs": ["create"], "apiGroups": ["authentication.k8s.io"],
      "resources": ["selfsubjectreviews"]}
  ])");
  return rules;
}

std::string DescribeSubject(const json& subject, std::string_view binding_ns) {
  std::string kind = subject.value("kind", "");
  std::string name = subject.value("name", "");
  if (kind == "ServiceAccount") {
    std::string ns = subject.value("namespace", "");
    // The namespace follows the name: account "builder" in "ci" is shown as "builder/ci". Without
    // a namespace of its own the subject takes the binding's.
    name += "/" + (ns.empty() ? std::string(binding_ns) : ns);
  }
  return fmt::format("{} \"{}\"", kind, name);
}

// The subject of `binding` that names `user`, or null.
const json* MatchingSubject(const json& binding, const UserInfo& user,
                            std::string_view binding_ns) {
  // The pointer returned leads into the binding's JSON, so the binding must outlive it.
  auto subjects = binding.find("subjects");
  if (subjects == binding.end() || !subjects->is_array()) return nullptr;
  for (const json& s : *subjects) {
    if (!s.is_object()) continue;
    std::string kind = s.value("kind", "");
    std::string name = s.value("name", "");
    if (kind == "User" && name == user.name) return &s;
    if (kind == "Group" && user.InGroup(name)) return &s;
    if (kind == "ServiceAccount") {
      std::string ns = s.value("namespace", "");
      if (ns.empty()) ns = binding_ns;
      // Service accounts are compared by the full user name built from namespace and name, so
      // accounts of the same name in different namespaces stay distinct.
      if (ServiceAccountUser(ns, name, "").name == user.name) return &s;
    }
  }
  return nullptr;
}

const Kind& RbacKind(std::string_view plural) {
  // The lookup result is dereferenced without a check, so the plural must be a registered kind of
  // this group; callers here pass four fixed names.
  return *FindKind(kRbacGroup, "v1", plural);
}

// Calls `visit` with the bound role's rules of every binding of `user` in `ns` ("" for
// cluster bindings) until it answers true.
template <typename Visit>
void ForEachGrant(const Store& store, const UserInfo& user, std::string_view ns, Visit visit) {
  const bool cluster = ns.empty();
  const Kind& bindings = RbacKind(cluster ? "clusterrolebindings" : "rolebindings");
  for (const ObjectPtr& b : store.List(bindings, ns, {}, 0, "").items) {
    const json* subject = MatchingSubject(b->object, user, b->ns);
    if (subject == nullptr) continue;
    // A binding without a roleRef yields empty names, finds no role and is skipped below.
    json ref = b->object.value("roleRef", json::object());
    std::string role_kind = ref.value("kind", "");
    std::string role_name = ref.value("name", "");
    ObjectPtr role;
    if (role_kind == "ClusterRole") {
      // A ClusterRole can also be referenced from a RoleBinding. Its rules are then visited only
      // when that namespace is walked, which limits the grant to it.
      role = store.Get(RbacKind("clusterroles"), "", role_name);
    } else if (role_kind == "Role" && !cluster) {
      // A Role is looked up in the namespace being walked, and a cluster binding can't refer to
      // one.
      role = store.Get(RbacKind("roles"), ns, role_name);
    }
    // A binding may name a role that doesn't exist; it then grants nothing.
    if (!role) continue;
    auto rules = role->object.find("rules");
    if (rules == role->object.end() || !rules->is_array()) continue;
    // The text is built only if the visitor asks for it, so rules that don't match cost no
    // formatting. It captures locals by reference and must be called during the visit, not kept.
    auto describe = [&] {
      std::string binding_name = cluster ? b->name : b->name + "/" + b->ns;
      return fmt::format("{} \"{}\" of {} \"{}\" to {}",
                         cluster ? "ClusterRoleBinding" : "RoleBinding", binding_name, role_kind,
                         role_name, DescribeSubject(*subject, b->ns));
    };
    for (const json& rule : *rules) {
      // A true answer ends the whole walk, including the remaining bindings.
      if (visit(rule, describe)) return;
    }
  }
}

// Whether a binding of `user` in `ns` ("" for cluster bindings) grants the request; the
// reason when it does.
std::optional<std::string> Granted(const Store& store, const UserInfo& user, const RequestInfo& r,
                                   std::string_view ns) {
  std::optional<std::string> reason;
  ForEachGrant(store, user, ns, [&](const json& rule, const auto& describe) {
    if (!RuleAllows(rule, r)) return false;
    reason = "RBAC: allowed by " + describe();
    return true;
  });
  return reason;
}

}  // namespace

Decision Authorize(const Store& store, const UserInfo& user, const RequestInfo& request) {
  // Members of this group are allowed before any rule or binding is read, so no stored object can
  // lock them out.
  if (user.InGroup("system:masters")) return {true, ""};
  if (user.InGroup("system:authenticated")) {
    for (const json& rule : AuthenticatedRules()) {
      if (!RuleAllows(rule, request)) continue;
      return {true,
              "RBAC: allowed by ClusterRoleBinding \"system:basic-user\" of ClusterRole "
              "\"system:basic-user\" to Group \"system:authenticated\""};
    }
  }
  // Cluster bindings apply to every request, namespaced or not, and so are tried before those of
  // the namespace.
  if (auto reason = Granted(store, user, request, "")) return {true, std::move(*reason)};
  // Only namespaced requests are granted by the bindings of their namespace; a
  // request for a namespace itself is one of those.
  if (request.resource_request && !request.ns.empty()) {
    if (auto reason = Granted(store, user, request, request.ns)) {
      return {true, std::move(*reason)};
    }
  }
  return {false, ""};
}

json RulesFor(const Store& store, const UserInfo& user, std::string_view ns) {
  json resource_rules = json::array();
  json non_resource_rules = json::array();
  // Sorts a rule into one of the two lists by whether it has nonResourceURLs; such a rule goes to
  // the second list only.
  auto add = [&](const json& rule) {
    if (!rule.is_object()) return;
    if (rule.contains("nonResourceURLs")) {
      non_resource_rules.push_back({{"verbs", rule.value("verbs", json::array())},
                                    {"nonResourceURLs", rule["nonResourceURLs"]}});
      return;
    }
    json out = {{"verbs", rule.value("verbs", json::array())},
                {"apiGroups", rule.value("apiGroups", json::array())},
                {"resources", rule.value("resources", json::array())}};
    // An empty name list is left out, since it restricts nothing, just as in NameMatches.
    if (auto names = rule.find("resourceNames"); names != rule.end() && !names->empty()) {
      out["resourceNames"] = *names;
    }
    resource_rules.push_back(std::move(out));
  };
  if (user.InGroup("system:masters")) {
    add(json{{"verbs", {"*"}}, {"apiGroups", {"*"}}, {"resources", {"*"}}});
    add(json{{"verbs", {"*"}}, {"nonResourceURLs", {"*"}}});
  }
  if (user.InGroup("system:authenticated")) {
    for (const json& rule : AuthenticatedRules()) add(rule);
  }
  auto collect = [&](const json& rule, const auto&) {
    add(rule);
    // Answering false keeps the walk going, so every granted rule is collected. The same rule
    // reached through two bindings appears twice.
    return false;
  };
  ForEachGrant(store, user, "", collect);
  if (!ns.empty()) ForEachGrant(store, user, ns, collect);
  return {{"resourceRules", resource_rules}, {"nonResourceRules", non_resource_rules}};
}

ApiError Forbidden(const UserInfo& user, const RequestInfo& r) {
  if (!r.resource_request) {
    return {403, "Forbidden",
            fmt::format("forbidden: User {} cannot {} path {}", Quote(user.name), r.verb,
                        Quote(r.path)),
            json::object()};
  }
  std::string resource = r.subresource.empty() ? r.resource : r.resource + "/" + r.subresource;
  std::string why = fmt::format("User {} cannot {} resource {} in API group {}", Quote(user.name),
                                r.verb, Quote(resource), Quote(r.api_group));
  why += r.ns.empty() ? " at the cluster scope" : fmt::format(" in the namespace {}", Quote(r.ns));
  // The group is appended to the resource, so deployments in group apps read "deployments.apps",
  // while core resources keep the bare name. The subresource appears only in the reason.
  std::string qualified = r.api_group.empty() ? r.resource : r.resource + "." + r.api_group;
  std::string message = r.name.empty()
                            ? fmt::format("{} is forbidden: {}", qualified, why)
                            : fmt::format("{} {} is forbidden: {}", qualified, Quote(r.name), why);
  // The details' kind holds the plural resource name from the request, not the object's kind; name
  // and group are added only when set.
  json details = {{"kind", r.resource}};
  if (!r.name.empty()) details["name"] = r.name;
  if (!r.api_group.empty()) details["group"] = r.api_group;
  return {403, "Forbidden", std::move(message), std::move(details)};
}

}  // namespace jw::apiserver
