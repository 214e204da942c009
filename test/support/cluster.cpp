/*
 * Turns a freshly started emulator into one an agent can log in to. StartAgentCluster starts the
 * server and passes it to PrepareAgentAccess, which as administrator creates the namespace, posts
 * the RBAC documents one by one and then requests the token. The manifest goes from YAML to JSON,
 * and each object's own apiVersion and kind pick the URL it is posted to. Errors travel back as
 * Result values, and the first one ends the set-up.
 */
#include "test/support/cluster.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include "kube/rest/rest_client.h"
#include "kube/testing/emulator.h"
#include "tools/apiserver/kinds.h"

namespace jw::test {

using nlohmann::json;

namespace {

// The shipped RBAC documents hold maps, lists and strings only.
json ToJson(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      json out = json::object();
      for (const auto& entry : node) out[entry.first.as<std::string>()] = ToJson(entry.second);
      return out;
    }
    case YAML::NodeType::Sequence: {
      json out = json::array();
      for (const auto& item : node) out.push_back(ToJson(item));
      return out;
    }
    // Quoted or not, a scalar becomes a JSON string: true would be sent as "true" and 5 as "5".
    // This works only while no field of the manifest needs another type.
    case YAML::NodeType::Scalar:
      return node.as<std::string>();
    default:
      return nullptr;
  }
}

Result<std::vector<json>> ReadManifest(const std::string& path) {
  try {
    std::vector<json> docs;
    for (const YAML::Node& doc : YAML::LoadAllFromFile(path)) {
      // Skips documents without content, such as the one a trailing "---" leaves.
      if (doc.IsMap()) docs.push_back(ToJson(doc));
    }
    return docs;
  } catch (const YAML::Exception& e) {
    return Fail(Errorf("read {}: {}", path, e.what()));
  }
}

// The collection path of an object of the manifest.
Result<std::string> CollectionOf(const json& object) {
  std::string api_version = object.value("apiVersion", "");
  // An apiVersion without a slash belongs to the core group: "v1" gives group "" and version "v1",
  // while "rbac.authorization.k8s.io/v1" splits into "rbac.authorization.k8s.io" and "v1".
  size_t slash = api_version.find('/');
  std::string group = slash == std::string::npos ? "" : api_version.substr(0, slash);
  std::string version = api_version.substr(slash == std::string::npos ? 0 : slash + 1);
  std::string kind = object.value("kind", "");
  for (const apiserver::Kind& k : apiserver::Kinds()) {
    if (k.group != group || k.version != version || k.kind != kind) continue;
    std::string ns = object["metadata"].value("namespace", "");
    return k.PathPrefix() + (k.namespaced ? "/namespaces/" + ns : "") + "/" + k.plural;
  }
  return Fail(Errorf("the emulator serves no kind {} in {}", kind, api_version));
}

}  // namespace

kube::rest::Config AgentCluster::AgentConfig() const {
  kube::rest::Config config = kube::testing::ConfigFor(*server);
  config.bearer_token = agent_token;
  return config;
}

Result<void> AgentCluster::WriteAgentKubeconfig(const std::string& path) const {
  return WriteKubeconfig(*server, agent_token, path);
}

Result<void> WriteKubeconfig(const apiserver::Server& server, const std::string& token,
                             const std::string& path) {
  std::string text = apiserver::KubeconfigText(server.URL(), server.CAPem(), token);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoError(errno, "open " + path));
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Saved first because close may overwrite errno.
  int saved = errno;
  ::close(fd);
  if (!ok) return Fail(ErrnoError(saved, "write " + path));
  return {};
}

Result<std::string> PrepareAgentAccess(const apiserver::Server& server) {
  auto admin = kube::testing::ClientFor(server);
  if (!admin) return Fail("no client for the emulator");
  if (auto created = kube::testing::CreateNamespace(server, kAgentNamespace); !created) {
    return Fail(created.error());
  }
  auto docs = ReadManifest(JW_RBAC_MANIFEST);
  if (!docs) return Fail(docs.error());
  for (const json& doc : *docs) {
    auto path = CollectionOf(doc);
    if (!path) return Fail(path.error());
    std::string body = doc.dump();
    if (auto created = admin->Do(
            {.method = "POST", .path = *path, .body = body, .content_type = "application/json"});
        !created) {
      return Fail(Errorf("apply {} {}: {}", doc.value("kind", ""),
                         doc["metadata"].value("name", ""), created.error()));
    }
  }
  // 24 * 3600 = 86400 seconds replaces the hour that CreateToken grants by default and lies within
  // its bounds. No audiences are named, so the token gets the server's own, which Authenticate
  // looks for.
  json request = {{"apiVersion", "authentication.k8s.io/v1"},
                  {"kind", "TokenRequest"},
                  {"spec", {{"expirationSeconds", 24 * 3600}}}};
  auto answer = admin->Do({.method = "POST",
                           .path = fmt::format("/api/v1/namespaces/{}/serviceaccounts/{}/token",
                                               kAgentNamespace, kAgentServiceAccount),
                           .body = request.dump(),
                           .content_type = "application/json"});
  if (!answer) return Fail(Errorf("request a token: {}", answer.error()));
  // Parsing without exceptions yields a non-object for a malformed answer, so that case and a
  // missing /status/token both end as empty text and share the error below.
  json token = json::parse(*answer, nullptr, false);
  std::string text =
      token.is_object() ? token.value(json::json_pointer("/status/token"), "") : std::string();
  if (text.empty()) return Fail("the token request answered no token");
  return text;
}

Result<AgentCluster> StartAgentCluster(apiserver::Options options) {
  auto server = apiserver::Server::Start(std::move(options));
  if (!server) return Fail(server.error());
  auto token = PrepareAgentAccess(**server);
  if (!token) return Fail(token.error());
  // Ownership leaves this function only on success; after a failed preparation the local pointer
  // destroys the server.
  return AgentCluster{std::move(*server), std::move(*token)};
}

}  // namespace jw::test
