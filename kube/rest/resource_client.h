// Reads and writes of one kind of resource, as JSON documents or as bytes.
//
//   ResourceClient ops(client, Resource{"service.ovix.io", "v1", "operations", true});
//   auto op = ops.Get("default", "x");            // the object as JSON
//   auto raw = ops.GetRaw("default", "x");        // its media type and bytes
//   auto page = ops.List("", {.limit = 100});     // all namespaces, first page
//   auto watch = ops.Watch("default", {.resource_version = rv});
//
// Paths follow the API's layout: /api/v1 for the core group, otherwise
// /apis/<group>/<version>; then /namespaces/<ns> for namespaced resources,
// /<resource>, /<name> and /status. Names and selectors are percent-encoded.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "kube/errors/status.h"
#include "kube/meta/group_version.h"
#include "kube/rest/rest_client.h"
#include "kube/rest/watch.h"
#include "utils/error/error.h"

namespace jw::kube::rest {

struct Resource {
  std::string group = {};  // empty for the core group
  std::string version = {};
  std::string resource = {};  // plural, lower case: "operations"
  bool namespaced = true;

  GroupResource group_resource() const { return GroupResource{group, resource}; }
};

// The REST address of a kind as the type registry describes it.
inline Resource ResourceOf(const ResourceInfo& info) {
  return Resource{info.Resource.Group, info.Resource.Version, info.Resource.Resource,
                  info.Namespaced};
}

struct ListOptions {
  std::string label_selector = {};
  std::string field_selector = {};
  int64_t limit = 0;  // page size; 0: everything at once
  std::string continue_token = {};
  std::string resource_version = {};
  std::string resource_version_match = {};  // "Exact", "NotOlderThan"
};

struct WatchOptions {
  std::string resource_version = {};
  bool allow_watch_bookmarks = false;
  int64_t timeout_seconds = 0;  // the server ends the watch after this; 0: its default
  std::string label_selector = {};
  std::string field_selector = {};
};

struct DeleteOptions {
  std::string propagation_policy = {};  // "Foreground", "Background", "Orphan"
  std::optional<int64_t> grace_period_seconds = {};
  std::string precondition_uid = {};
  std::string precondition_resource_version = {};
};

enum class PatchType { Merge, JSONPatch, StrategicMerge };

// How objects travel: JSON, or the protobuf envelope (kube/runtime/protobuf.h)
// that a server offers for its built-in kinds only. A client's wire format is
// fixed when it is made and applies to every byte-level request: it is the
// answer it asks for first (a protobuf client accepts JSON as well, which a
// server sends for kinds without a protobuf form). Documents and watches are
// JSON in either.
enum class WireFormat { JSON, Protobuf };

inline constexpr std::string_view kJSONContentType = "application/json";

// The body of a request or an answer: its media type and its bytes. An
// answer's media type is read from its first bytes: the protobuf envelope
// starts with its magic, anything else a server sends here is JSON.
struct Body {
  std::string content_type = {};
  std::string bytes = {};

  bool IsProtobuf() const;
};

// Percent-encoding of a path segment or query value (RFC 3986 unreserved
// characters stay as they are).
std::string EscapeComponent(std::string_view text);

class ResourceClient {
 public:
  ResourceClient(std::shared_ptr<RESTClient> client, Resource resource,
                 WireFormat format = WireFormat::JSON)
      : client_(std::move(client)), resource_(std::move(resource)), format_(format) {}

  const Resource& resource() const { return resource_; }
  const std::shared_ptr<RESTClient>& client() const { return client_; }
  WireFormat format() const { return format_; }

  // Reads and writes of documents: JSON both ways, whatever the client's wire
  // format (they ask for JSON alone).
  Result<nlohmann::json> Get(std::string_view ns, std::string_view name,
                             std::stop_token stop = {}) const;
  // One page: items, metadata.resourceVersion and metadata.continue. An empty
  // namespace lists all namespaces.
  Result<nlohmann::json> List(std::string_view ns, const ListOptions& options = {},
                              std::stop_token stop = {}) const;
  Result<WatchStream> Watch(std::string_view ns, const WatchOptions& options = {},
                            std::stop_token stop = {}) const;
  // An empty namespace takes the one in the object's metadata.
  Result<nlohmann::json> Create(std::string_view ns, const nlohmann::json& object,
                                std::stop_token stop = {}) const;
  // Namespace and name come from the object's metadata.
  Result<nlohmann::json> Update(const nlohmann::json& object, std::stop_token stop = {}) const;
  Result<nlohmann::json> UpdateStatus(const nlohmann::json& object,
                                      std::stop_token stop = {}) const;
  Result<nlohmann::json> Patch(std::string_view ns, std::string_view name,
                               const nlohmann::json& patch, PatchType type = PatchType::Merge,
                               std::stop_token stop = {}) const;
  Result<> Delete(std::string_view ns, std::string_view name, const DeleteOptions& options = {},
                  std::stop_token stop = {}) const;

  // The reads and writes above at the byte level, for callers that encode
  // and decode records themselves: the object goes as given, the answer comes
  // as the server sent it, and no document is built in between.
  Result<Body> GetRaw(std::string_view ns, std::string_view name, std::stop_token stop = {}) const;
  Result<Body> ListRaw(std::string_view ns, const ListOptions& options = {},
                       std::stop_token stop = {}) const;
  Result<Body> CreateRaw(std::string_view ns, std::string_view name, const Body& object,
                         std::stop_token stop = {}) const;
  Result<Body> UpdateRaw(std::string_view ns, std::string_view name, const Body& object,
                         std::stop_token stop = {}) const;
  Result<Body> UpdateStatusRaw(std::string_view ns, std::string_view name, const Body& object,
                               std::stop_token stop = {}) const;
  // The patch is JSON of the patch type's form in either wire format.
  Result<Body> PatchRaw(std::string_view ns, std::string_view name, std::string_view patch,
                        PatchType type = PatchType::Merge, std::stop_token stop = {}) const;

  // Deletes every object of the collection that the selectors of `options`
  // match (its paging and version fields are not used). An empty namespace is
  // the whole cluster.
  Result<> DeleteCollection(std::string_view ns, const ListOptions& options = {},
                            std::stop_token stop = {}) const;

  // The path of the collection, an object or an object's subresource.
  Result<std::string> Path(std::string_view ns, std::string_view name = {},
                           std::string_view subresource = {}) const;

 private:
  // Sends a request in the client's wire format (its Accept header) and
  // gives the answer's body.
  Result<Body> Send(std::string_view method, const std::string& path, std::string_view name,
                    std::string_view body, std::string_view content_type,
                    std::stop_token stop) const;
  // The answer of Send read as a JSON document.
  Result<nlohmann::json> SendJSON(std::string_view method, const std::string& path,
                                  std::string_view name, std::string_view body,
                                  std::string_view content_type, std::stop_token stop) const;
  Result<Body> Put(std::string_view ns, std::string_view name, std::string_view subresource,
                   const Body& object, std::stop_token stop) const;
  Result<nlohmann::json> PutJSON(const nlohmann::json& object, std::string_view subresource,
                                 std::stop_token stop) const;
  Result<std::string> ListPath(std::string_view ns, const ListOptions& options) const;
  Result<std::string> CreatePath(std::string_view ns) const;

  std::shared_ptr<RESTClient> client_;
  Resource resource_;
  WireFormat format_ = WireFormat::JSON;
};

}  // namespace jw::kube::rest
