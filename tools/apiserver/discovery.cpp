// Discovery (/api, /apis and their group-versions) and the OpenAPI v3 documents that
// kubectl consults before it writes.
#include <fmt/format.h>

#include <algorithm>

#include "tools/apiserver/schema.h"
#include "tools/apiserver/server_impl.h"

namespace jw::apiserver {

using nlohmann::json;

namespace {

// Aliases are looked up by plural alone, whatever the group. An empty result makes the caller
// leave "shortNames" out of the entry.
std::vector<std::string> ShortNames(const Kind& kind) {
  if (kind.plural == "customresourcedefinitions") return {"crd", "crds"};
  if (kind.plural == "namespaces") return {"ns"};
  if (kind.plural == "configmaps") return {"cm"};
  if (kind.plural == "serviceaccounts") return {"sa"};
  if (kind.plural == "deployments") return {"deploy"};
  if (kind.plural == "statefulsets") return {"sts"};
  if (kind.plural == "services") return {"svc"};
  if (kind.plural == "events") return {"ev"};
  return {};
}

}  // namespace

// Matches the split request path against the discovery routes. Returns true once a 200 reply is
// written, and false, with `res` untouched, when no route fits, so the caller still has to answer.
bool Server::Impl::ServeDiscovery(const std::vector<std::string_view>& parts,
                                  httplib::Response& res) {
  // The single version is listed and also named as preferred. The entry carries no kind or
  // apiVersion: the /apis list uses it as it is, and the route for one group adds both.
  auto group_json = [](std::string_view group, std::string_view version) {
    json gv = {{"groupVersion", fmt::format("{}/{}", group, version)}, {"version", version}};
    return json{{"name", group}, {"versions", json::array({gv})}, {"preferredVersion", gv}};
  };
  auto resource_list = [this](std::string_view group, std::string_view version) {
    json resources = json::array();
    for (const Kind& k : Kinds()) {
      // Kinds that Served turns down are left out of the list, so kubectl reports them as unknown
      // resource types.
      if (k.group != group || k.version != version || !Served(k)) continue;
      json verbs =
          k.create_only ? json{"create"} : json{"create", "delete", "deletecollection", "get",
                                                "list",   "patch",  "update",           "watch"};
      json r = {{"name", k.plural},
                {"singularName", k.singular},
                {"namespaced", k.namespaced},
                {"kind", k.kind},
                {"verbs", verbs}};
      if (auto s = ShortNames(k); !s.empty()) r["shortNames"] = s;
      resources.push_back(r);
      // TokenRequest belongs to another group than the list it appears in, so this entry has to
      // state its own group and version. The other entries take theirs from the list's
      // groupVersion.
      if (k.plural == "serviceaccounts") {
        resources.push_back({{"name", "serviceaccounts/token"},
                             {"singularName", ""},
                             {"namespaced", true},
                             {"group", "authentication.k8s.io"},
                             {"version", "v1"},
                             {"kind", "TokenRequest"},
                             {"verbs", {"create"}}});
      }
      // The status subresource is an entry of its own, for example "deployments/status", with just
      // the verbs that make sense on an existing object.
      if (k.has_status) {
        resources.push_back({{"name", k.plural + "/status"},
                             {"singularName", ""},
                             {"namespaced", k.namespaced},
                             {"kind", k.kind},
                             {"verbs", {"get", "patch", "update"}}});
      }
    }
    // The core group has no name, so its list says "v1", while another says for example "apps/v1".
    std::string gv = group.empty() ? std::string(version) : fmt::format("{}/{}", group, version);
    return json{{"kind", "APIResourceList"},
                {"apiVersion", "v1"},
                {"groupVersion", gv},
                {"resources", resources}};
  };
  // Named groups with at least one served kind, without duplicates and in table order. The list is
  // rebuilt for each request, so it follows the answers Served gives at that moment. The core
  // group is left out because it lives under /api.
  std::vector<std::string> groups;
  for (const Kind& k : Kinds()) {
    if (!k.group.empty() && Served(k) &&
        std::find(groups.begin(), groups.end(), k.group) == groups.end()) {
      groups.push_back(k.group);
    }
  }
  json body;
  if (parts.size() == 1 && parts[0] == "api") {
    // The CIDR covers every IPv4 client, so all of them are pointed at the address and port this
    // server listens on.
    body = {{"kind", "APIVersions"},
            {"versions", {"v1"}},
            {"serverAddressByClientCIDRs",
             json::array({{{"clientCIDR", "0.0.0.0/0"},
                           {"serverAddress", fmt::format("{}:{}", options_.address, port_)}}})}};
  } else if (parts.size() == 2 && parts[0] == "api" && parts[1] == "v1") {
    body = resource_list("", "v1");
  } else if (parts.size() == 1 && parts[0] == "apis") {
    json list = json::array();
    for (const std::string& g : groups) list.push_back(group_json(g, "v1"));
    body = {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", list}};
  } else if (parts.size() == 2 && parts[0] == "apis" &&
             std::find(groups.begin(), groups.end(), parts[1]) != groups.end()) {
    // A group queried by itself is a whole document, so it needs the kind and apiVersion that the
    // entries of the list lack.
    body = group_json(parts[1], "v1");
    body["kind"] = "APIGroup";
    body["apiVersion"] = "v1";
  } else if (parts.size() == 3 && parts[0] == "apis" && parts[2] == "v1" &&
             std::find(groups.begin(), groups.end(), parts[1]) != groups.end()) {
    body = resource_list(parts[1], "v1");
  } else if (parts.size() == 2 && parts[0] == "openapi" && parts[1] == "v3") {
    // The index maps each group-version to the URL of its document. The keys have no leading
    // slash, the URLs do, and both lead back to the branch below.
    json paths = json::object();
    paths["api/v1"] = {{"serverRelativeURL", "/openapi/v3/api/v1?hash=0"}};
    for (const std::string& g : groups) {
      paths["apis/" + g + "/v1"] = {{"serverRelativeURL", "/openapi/v3/apis/" + g + "/v1?hash=0"}};
    }
    body = {{"paths", paths}};
  } else if (parts.size() >= 4 && parts[0] == "openapi" && parts[1] == "v3") {
    // "/openapi/v3/api/v1" has four parts and gives the empty core group, while
    // "/openapi/v3/apis/apps/v1" has five and gives "apps". The version is the last part in both.
    // A shortened "/openapi/v3/apis/apps" is read as core version "apps", which matches no kind
    // and ends in the null check.
    std::string group = parts[2] == "apis" && parts.size() == 5 ? std::string(parts[3]) : "";
    std::string version(parts.back());
    body = OpenAPIDocument(group, version);
    if (body.is_null()) return false;
  } else {
    return false;
  }
  Reply(res, 200, body.dump());
  return true;
}

// A minimal OpenAPI v3 document for one group-version: only what kubectl consults before
// it writes (the PATCH operations, the patch types they take and the fieldValidation
// parameter that lets the server validate instead of kubectl). There are no schemas.
json Server::Impl::OpenAPIDocument(const std::string& group, const std::string& version) const {
  json paths = json::object();
  for (const Kind& k : Kinds()) {
    // Create-only kinds have no stored object that a PATCH could address, so they get no path.
    if (k.group != group || k.version != version || k.create_only || !Served(k)) continue;
    // Gives for example "/apis/apps/v1/namespaces/{namespace}/deployments/{name}", or
    // "/api/v1/namespaces/{name}" for a cluster-wide kind. The braces are literal OpenAPI path
    // parameters.
    std::string path =
        k.PathPrefix() + (k.namespaced ? "/namespaces/{namespace}/" : "/") + k.plural + "/{name}";
    json gvk = {{"group", k.group}, {"version", k.version}, {"kind", k.kind}};
    json content = json::object();
    for (std::string type : {"application/json-patch+json", "application/merge-patch+json",
                             "application/apply-patch+yaml"}) {
      content[type] = {{"schema", {{"type", "object"}}}};
    }
    // kubectl finds the operation of a kind through the group-version-kind extension and then
    // looks for the fieldValidation parameter among its parameters.
    json patch = {
        {"x-kubernetes-group-version-kind", gvk},
        {"x-kubernetes-action", "patch"},
        {"parameters",
         json::array(
             {{{"name", "fieldValidation"}, {"in", "query"}, {"schema", {{"type", "string"}}}},
              {{"name", "dryRun"}, {"in", "query"}, {"schema", {{"type", "string"}}}}})},
        {"requestBody", {{"content", content}, {"required", true}}},
        {"responses", {{"200", {{"description", "OK"}}}}}};
    paths[path] = {{"patch", patch}};
  }
  // Null tells ServeDiscovery that there is nothing to describe under this group and version, and
  // the request is then left unhandled.
  if (paths.empty()) return nullptr;
  // The schemas of the kinds whose definitions carry one, named as a real
  // server names them, so that kubectl explain can describe them.
  json schemas = json::object();
  for (const Kind& k : Kinds()) {
    if (k.group != group || k.version != version) continue;
    const SchemaPtr stored = StoredSchema(k);
    if (!stored) continue;
    // Work on a copy: the extension added next belongs in this document and must not end up in the
    // stored schema.
    json schema = *stored;
    schema["x-kubernetes-group-version-kind"] =
        json::array({{{"group", k.group}, {"version", k.version}, {"kind", k.kind}}});
    std::string name;
    // Reverses the dotted group by putting each label in front of what is built so far:
    // "service.ovix.io" goes through "service" and "ovix.service" to "io.ovix.service". The last
    // label has no dot after it, so the end of the string stands in for one, and start then passes
    // the size and ends the loop. An Operation is thus filed under "io.ovix.service.v1.Operation".
    for (size_t start = 0, dot; start <= k.group.size(); start = dot + 1) {
      dot = k.group.find('.', start);
      if (dot == std::string::npos) dot = k.group.size();
      name = k.group.substr(start, dot - start) + (name.empty() ? "" : "." + name);
    }
    schemas[name + "." + k.version + "." + k.kind] = std::move(schema);
  }
  json doc = {{"openapi", "3.0.0"},
              {"info", {{"title", "jobwarden apiserver"}, {"version", "v1.32.0"}}},
              {"paths", paths}};
  if (!schemas.empty()) doc["components"] = {{"schemas", schemas}};
  return doc;
}
}  // namespace jw::apiserver
