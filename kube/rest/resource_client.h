// Reads and writes of one kind of resource, as JSON.
//
//   ResourceClient ops(client, Resource{"service.ovix.io", "v1", "operations", true});
//   auto op = ops.Get("default", "x");            // the object as JSON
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
  // Objects of the events stay text (WatchEvent::text), for a decoder that
  // reads text.
  bool object_texts = false;
};

struct DeleteOptions {
  std::string propagation_policy = {};  // "Foreground", "Background", "Orphan"
  std::optional<int64_t> grace_period_seconds = {};
  std::string precondition_uid = {};
  std::string precondition_resource_version = {};
};

enum class PatchType { Merge, JSONPatch, StrategicMerge };

// How objects travel: JSON, or the protobuf envelope (kube/runtime/protobuf.h)
// that a server offers for its built-in kinds only. The JSON methods of
// ResourceClient always speak JSON; the wire format applies to the encoded
// ones (GetEncoded, ListEncoded, CreateText, PutText, PatchText).
enum class WireFormat { JSON, Protobuf };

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

  // The reads and writes above with the object encoded in the client's wire
  // format and the server's answer as it came, for callers that encode and
  // decode records themselves: no document is built in between. A protobuf
  // client accepts JSON answers as well (a server falls back to JSON for
  // kinds without a protobuf form); the answer's first bytes tell which it
  // is. `subresource` of PutText is "" or "status".
  Result<std::string> GetEncoded(std::string_view ns, std::string_view name,
                                 std::stop_token stop = {}) const;
  Result<std::string> ListEncoded(std::string_view ns, const ListOptions& options = {},
                                  std::stop_token stop = {}) const;
  Result<std::string> CreateText(std::string_view ns, std::string_view name,
                                 std::string_view object, std::stop_token stop = {}) const;
  Result<std::string> PutText(std::string_view ns, std::string_view name,
                              std::string_view subresource, std::string_view object,
                              std::stop_token stop = {}) const;
  Result<std::string> PatchText(std::string_view ns, std::string_view name, std::string_view patch,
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
  Result<nlohmann::json> Send(std::string_view method, std::string path, std::string_view name,
                              std::string_view body, std::string_view content_type,
                              std::stop_token stop) const;
  Result<std::string> SendText(std::string_view method, const std::string& path,
                               std::string_view name, std::string_view body,
                               std::string_view content_type, std::stop_token stop) const;
  Result<nlohmann::json> Put(const nlohmann::json& object, std::string_view subresource,
                             std::stop_token stop) const;
  // SendText in the client's wire format: its Accept, and its content type
  // for an object body (`body_type` empty) or `body_type` for other bodies.
  Result<std::string> SendEncoded(std::string_view method, const std::string& path,
                                  std::string_view name, std::string_view body,
                                  std::string_view body_type, std::stop_token stop) const;
  Result<std::string> ListPath(std::string_view ns, const ListOptions& options) const;

  std::shared_ptr<RESTClient> client_;
  Resource resource_;
  WireFormat format_ = WireFormat::JSON;
};

}  // namespace jw::kube::rest
