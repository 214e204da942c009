/*
 * Reads an API server's discovery documents into a flat list and answers lookups from kind to
 * resource and back by scanning it. Both lookups hand a match to Find, which fills the list
 * through Discover when needed; Discover collects the served group versions first and then the
 * resources of each. The list and its loaded flag share one lock, and a lookup replaces the list
 * only after a whole pass has succeeded.
 */
#include "kube/client/rest_mapper.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

namespace jw::kube::client {

namespace {

Result<nlohmann::json> GetJSON(rest::RESTClient& rest, std::string path) {
  rest::RestRequest request;
  // The path is moved into the request, so the error below has to take it from there.
  request.path = std::move(path);
  auto body = rest.Do(request);
  if (!body) return Fail(body.error());
  auto json = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  // A parse failure yields a discarded value, which is no object either, so this check covers
  // broken text too.
  if (!json.is_object())
    return Fail(Errorf("GET {}: the answer is not a JSON object", request.path));
  return json;
}

// The resources of one APIResourceList; subresources ("operations/status") are
// not kinds of their own.
void AddResources(const GroupVersion& gv, const nlohmann::json& list,
                  std::vector<ResourceInfo>& out) {
  auto resources = list.find("resources");
  if (resources == list.end() || !resources->is_array()) return;
  for (const nlohmann::json& r : *resources) {
    if (!r.is_object()) continue;
    std::string name = r.value("name", "");
    std::string kind = r.value("kind", "");
    if (name.empty() || kind.empty() || name.find('/') != std::string::npos) continue;
    // Group and version come from the list that was asked for, not from the entry; without a
    // "namespaced" member the resource counts as cluster-scoped.
    out.push_back(ResourceInfo{gv.WithResource(name), kind, r.value("namespaced", false)});
  }
}

}  // namespace

RESTMapper::RESTMapper(std::shared_ptr<rest::RESTClient> rest) : rest_(std::move(rest)) {}

Result<std::vector<ResourceInfo>> RESTMapper::Discover() const {
  std::vector<GroupVersion> versions;
  auto core = GetJSON(*rest_, "/api");
  if (!core) return Fail(Errorf("discovery: {}", core.error()));
  for (const nlohmann::json& v : core->value("versions", nlohmann::json::array())) {
    if (v.is_string()) versions.push_back({"", v.get<std::string>()});
  }
  auto groups = GetJSON(*rest_, "/apis");
  if (!groups) return Fail(Errorf("discovery: {}", groups.error()));
  for (const nlohmann::json& g : groups->value("groups", nlohmann::json::array())) {
    if (!g.is_object()) continue;
    for (const nlohmann::json& v : g.value("versions", nlohmann::json::array())) {
      if (!v.is_object()) continue;
      if (auto gv = GroupVersion::Parse(v.value("groupVersion", "")); gv && !gv->Empty()) {
        versions.push_back(*gv);
      }
    }
  }
  std::vector<ResourceInfo> found;
  for (const GroupVersion& gv : versions) {
    // Core "v1" has an empty group and gives /api/v1, while "apps/v1" gives /apis/apps/v1.
    std::string path = gv.Group.empty() ? "/api/" + gv.Version : "/apis/" + gv.String();
    auto list = GetJSON(*rest_, path);
    // One unreadable group version fails the pass, since a partial list would make served kinds
    // look unknown.
    if (!list) return Fail(Errorf("discovery: {}", list.error()));
    AddResources(gv, *list, found);
  }
  return found;
}

template <typename Match>
Result<ResourceInfo> RESTMapper::Find(const Match& match) {
  // Held during the discovery requests too: lookups on other threads wait and then use the list
  // just read. A match runs under it, so it must not call the mapper.
  std::lock_guard lock(mu_);
  auto cached = [&]() -> std::optional<ResourceInfo> {
    for (const ResourceInfo& info : resources_) {
      if (match(info)) return info;
    }
    return std::nullopt;
  };
  if (loaded_) {
    if (auto hit = cached()) return *hit;
  }
  // Misses are not remembered: asking twice for an unknown kind costs two passes.
  auto discovered = Discover();
  if (!discovered) return Fail(discovered.error());
  resources_ = std::move(*discovered);
  loaded_ = true;
  if (auto hit = cached()) return *hit;
  return Fail(ErrNoMatch);
}

Result<ResourceInfo> RESTMapper::RESTMapping(const GroupVersionKind& gvk) {
  auto info = Find([&gvk](const ResourceInfo& r) { return r.GetGroupVersionKind() == gvk; });
  // Only a miss gets new text, with ErrNoMatch wrapped inside; a failed discovery passes
  // unchanged, so callers can tell the two apart.
  if (!info && Is(info.error(), ErrNoMatch)) {
    return Fail(Error::Wrap(
        fmt::format("no matches for kind \"{}\" in version \"{}\"", gvk.Kind, gvk.APIVersion()),
        {info.error()}));
  }
  return info;
}

Result<GroupVersionKind> RESTMapper::KindFor(const GroupVersionResource& gvr) {
  auto info = Find([&gvr](const ResourceInfo& r) { return r.Resource == gvr; });
  if (!info) {
    if (!Is(info.error(), ErrNoMatch)) return Fail(info.error());
    return Fail(Error::Wrap(fmt::format("no matches for {}", gvr.String()), {info.error()}));
  }
  return info->GetGroupVersionKind();
}

void RESTMapper::Reset() {
  std::lock_guard lock(mu_);
  loaded_ = false;
  resources_.clear();
}

}  // namespace jw::kube::client
