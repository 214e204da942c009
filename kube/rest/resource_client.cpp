/*
 * Turns calls on one resource into HTTP requests: a path is built, a query is added where options
 * call for one, and the shared client sends the result. Requests other than watches go through one
 * of two senders, one giving back bytes with their media type, the other insisting on a JSON
 * document; a watch builds its own request and hands over an open stream. Failures travel as
 * results, so a missing name or namespace stops a call before anything is sent. The methods are
 * const and keep nothing between calls, so they need no order.
 */
#include "kube/rest/resource_client.h"

#include <fmt/format.h>

#include "kube/runtime/protobuf.h"

namespace jw::kube::rest {
namespace {

// Collects query parameters into text that can be appended straight to a path: empty when nothing
// was added, otherwise starting with a question mark.
class Query {
 public:
  // An empty value drops the whole parameter, so callers can pass unset options without checking
  // them. Only the value is escaped; keys must be plain literals. Adding limit=3 and then
  // continue=a/b gives "?limit=3&continue=a%2Fb".
  void Add(std::string_view key, std::string_view value) {
    if (value.empty()) return;
    text_ += text_.empty() ? '?' : '&';
    text_ += key;
    text_ += '=';
    text_ += EscapeComponent(value);
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Gives an empty string when metadata is missing or not an object, or when the field is missing or
// not a string. Callers therefore have one case to test, and a malformed object does not throw
// here.
std::string MetadataField(const nlohmann::json& object, const char* key) {
  auto metadata = object.find("metadata");
  if (metadata == object.end() || !metadata->is_object()) return {};
  auto value = metadata->find(key);
  return value != metadata->end() && value->is_string() ? value->get<std::string>() : std::string();
}

// Merge and strategic merge patches are both JSON objects, so the server can tell them apart only
// by this media type.
std::string_view ContentType(PatchType type) {
  switch (type) {
    case PatchType::Merge:
      return "application/merge-patch+json";
    case PatchType::JSONPatch:
      return "application/json-patch+json";
    case PatchType::StrategicMerge:
      return "application/strategic-merge-patch+json";
  }
  // Reached only by a value outside the enumerators; it is then treated as a merge patch, the
  // default of the patch methods.
  return "application/merge-patch+json";
}

}  // namespace

std::string EscapeComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // A lower bound: each escaped byte takes three characters, so the string may still grow.
  out.reserve(text.size());
  for (char c : text) {
    // Plain char may be signed. Without the cast a byte above 127 could be negative, and the shift
    // below would index outside the digit table.
    auto u = static_cast<unsigned char>(c);
    // Explicit ASCII ranges keep the outcome independent of the locale, which isalnum would not.
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      // High four bits first, then the low four: a slash is 0x2F, giving digits 2 and F, so "a/b"
      // becomes "a%2Fb". UTF-8 text is escaped byte by byte.
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// Path("default", "op-1", "status") on operations of service.ovix.io/v1 gives
// /apis/service.ovix.io/v1/namespaces/default/operations/op-1/status. Group, version, resource and
// subresource go in as they are, so they must already be valid path text; a subresource without a
// name is ignored.
Result<std::string> ResourceClient::Path(std::string_view ns, std::string_view name,
                                         std::string_view subresource) const {
  std::string path = resource_.group.empty()
                         ? fmt::format("/api/{}", resource_.version)
                         : fmt::format("/apis/{}/{}", resource_.group, resource_.version);
  // For a namespaced resource an empty namespace leaves this segment out, which addresses the
  // collection across all namespaces. For a cluster-scoped resource a given namespace is ignored.
  if (resource_.namespaced && !ns.empty()) path += "/namespaces/" + EscapeComponent(ns);
  path += "/" + resource_.resource;
  if (!name.empty()) {
    // A single namespaced object has no address without its namespace, so this fails locally. The
    // same empty namespace is fine for a collection.
    if (resource_.namespaced && ns.empty()) {
      return Fail(fmt::format("namespace may not be empty for {} \"{}\"",
                              resource_.group_resource().String(), name));
    }
    path += "/" + EscapeComponent(name);
    if (!subresource.empty()) path += "/" + std::string(subresource);
  }
  return path;
}

// An exact comparison: a media type with parameters after it does not count. Answers from Send
// carry the constant itself, so they match.
bool Body::IsProtobuf() const {
  return content_type == runtime::kProtobufContentType;
}

namespace {

// A request without its Accept header, which each kind of answer sets.
RestRequest NewRequest(std::string_view method, const std::string& path, std::string_view body,
                       std::string_view content_type, RequestContext context,
                       std::stop_token stop) {
  RestRequest request;
  request.method = method;
  request.path = path;
  request.body = body;
  // Without a body there is nothing to describe, so the type is dropped even if the caller passed
  // one, as Delete does when no option is set.
  request.content_type = body.empty() ? std::string_view() : content_type;
  request.context = std::move(context);
  request.stop = std::move(stop);
  return request;
}

}  // namespace

Result<Body> ResourceClient::Send(std::string_view method, const std::string& path,
                                  std::string_view name, std::string_view body,
                                  std::string_view content_type, std::stop_token stop) const {
  // What kubectl sends: protobuf first, JSON for the kinds that lack it.
  static const std::string kProtobufAccept =
      fmt::format("{}, {}", runtime::kProtobufContentType, kJSONContentType);
  // The name goes into the request's context beside method and resource. It does not affect the
  // path, which the caller has already built.
  RestRequest request =
      NewRequest(method, path, body, content_type,
                 RequestContext{method, resource_.group_resource(), name}, std::move(stop));
  // The view for protobuf points into a static string, so it stays valid for as long as the
  // request needs it.
  request.accept =
      format_ == WireFormat::Protobuf ? std::string_view(kProtobufAccept) : kJSONContentType;
  Result<std::string> answer = client_->Do(request);
  if (!answer) return Fail(answer.error());
  // The bytes decide, not the format asked for, since a protobuf client may get JSON. The type
  // must be found before the answer is moved below; it views a constant, so the move does not
  // disturb it.
  std::string_view type = answer->starts_with(runtime::kProtobufMagic)
                              ? runtime::kProtobufContentType
                              : kJSONContentType;
  return Body{std::string(type), std::move(*answer)};
}

// Documents are JSON whatever the client's wire format: the request asks for
// JSON alone.
Result<nlohmann::json> ResourceClient::SendJSON(std::string_view method, const std::string& path,
                                                std::string_view name, std::string_view body,
                                                std::string_view content_type,
                                                std::stop_token stop) const {
  // Built as in Send, but format_ is left out of it, so a protobuf client can still use the
  // document methods.
  RestRequest request =
      NewRequest(method, path, body, content_type,
                 RequestContext{method, resource_.group_resource(), name}, std::move(stop));
  request.accept = kJSONContentType;
  Result<std::string> answer = client_->Do(request);
  if (!answer) return Fail(answer.error());
  // A server that ignored the Accept header.
  if (answer->starts_with(runtime::kProtobufMagic)) {
    return Fail(fmt::format("{} {}: the answer is protobuf, not a JSON document", method, path));
  }
  // With exceptions off, a parse failure yields a discarded value, which the next check turns into
  // an error. An empty answer ends up there too.
  nlohmann::json json = nlohmann::json::parse(*answer, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) {
    // At most 200 bytes of the answer are quoted, in escaped form, so a long page or control
    // characters cannot flood or garble the message.
    return Fail(fmt::format("{} {}: the answer is not valid JSON: {:?}", method, path,
                            std::string_view(*answer).substr(0, 200)));
  }
  return json;
}

// Shared by List and ListRaw so that both page and select alike. Unset strings vanish in Query,
// and a limit of zero or less is left out here. A label selector "tier in (web)" with limit 3 adds
// "?labelSelector=tier%20in%20%28web%29&limit=3".
Result<std::string> ResourceClient::ListPath(std::string_view ns,
                                             const ListOptions& options) const {
  Result<std::string> path = Path(ns);
  if (!path) return Fail(path.error());
  Query query;
  query.Add("labelSelector", options.label_selector);
  query.Add("fieldSelector", options.field_selector);
  if (options.limit > 0) query.Add("limit", std::to_string(options.limit));
  query.Add("continue", options.continue_token);
  query.Add("resourceVersion", options.resource_version);
  query.Add("resourceVersionMatch", options.resource_version_match);
  return *path + query.text();
}

// Path accepts an empty namespace for a collection, since listing across namespaces is valid. An
// object must be created in one namespace, so that case is refused here first.
Result<std::string> ResourceClient::CreatePath(std::string_view ns) const {
  if (resource_.namespaced && ns.empty()) {
    return Fail(fmt::format("namespace may not be empty for creating {}",
                            resource_.group_resource().String()));
  }
  return Path(ns);
}

Result<nlohmann::json> ResourceClient::Get(std::string_view ns, std::string_view name,
                                           std::stop_token stop) const {
  // Path treats an empty name as the collection, so without this check a read of one object would
  // become a list.
  if (name.empty()) return Fail("resource name may not be empty");
  Result<std::string> path = Path(ns, name);
  if (!path) return Fail(path.error());
  return SendJSON("GET", *path, name, {}, {}, std::move(stop));
}

Result<Body> ResourceClient::GetRaw(std::string_view ns, std::string_view name,
                                    std::stop_token stop) const {
  if (name.empty()) return Fail("resource name may not be empty");
  Result<std::string> path = Path(ns, name);
  if (!path) return Fail(path.error());
  return Send("GET", *path, name, {}, {}, std::move(stop));
}

Result<nlohmann::json> ResourceClient::List(std::string_view ns, const ListOptions& options,
                                            std::stop_token stop) const {
  Result<std::string> path = ListPath(ns, options);
  if (!path) return Fail(path.error());
  Result<nlohmann::json> list = SendJSON("GET", *path, {}, {}, {}, std::move(stop));
  // A failed request skips this check and is returned unchanged below. On success, callers may
  // rely on an object with an items key.
  if (list && (!list->is_object() || !list->contains("items"))) {
    return Fail(fmt::format("GET {}: the answer is not a list", *path));
  }
  return list;
}

Result<Body> ResourceClient::ListRaw(std::string_view ns, const ListOptions& options,
                                     std::stop_token stop) const {
  Result<std::string> path = ListPath(ns, options);
  if (!path) return Fail(path.error());
  return Send("GET", *path, {}, {}, {}, std::move(stop));
}

// A successful result means the stream was opened; events, including errors the server reports
// later, are read from the stream afterwards.
Result<WatchStream> ResourceClient::Watch(std::string_view ns, const WatchOptions& options,
                                          std::stop_token stop) const {
  Result<std::string> path = Path(ns);
  if (!path) return Fail(path.error());
  Query query;
  // This parameter turns a list of the collection into a watch of it.
  query.Add("watch", "true");
  query.Add("resourceVersion", options.resource_version);
  if (options.allow_watch_bookmarks) query.Add("allowWatchBookmarks", "true");
  // The same number sets two limits: 60 asks the server to end after 60 seconds and gives the
  // request 90. Zero sends no parameter and sets the request's timeout to 0.
  if (options.timeout_seconds > 0)
    query.Add("timeoutSeconds", std::to_string(options.timeout_seconds));
  query.Add("labelSelector", options.label_selector);
  query.Add("fieldSelector", options.field_selector);

  RestRequest request;
  request.path = *path + query.text();
  request.context = RequestContext{"GET", resource_.group_resource(), {}};
  request.stop = std::move(stop);
  // The server ends the watch; the client only guards against a server that
  // never does.
  request.timeout =
      options.timeout_seconds > 0
          ? std::chrono::milliseconds(std::chrono::seconds(options.timeout_seconds + 30))
          : std::chrono::milliseconds(0);
  Result<std::unique_ptr<BodyStream>> body = client_->Stream(request);
  if (!body) return Fail(body.error());
  // The open body moves into the stream, which owns it from here on.
  return WatchStream(std::move(*body),
                     fmt::format("watch {}", resource_.group_resource().String()));
}

Result<nlohmann::json> ResourceClient::Create(std::string_view ns, const nlohmann::json& object,
                                              std::stop_token stop) const {
  // Kept in a named string because the view chosen in the next line points into it. An explicit
  // namespace wins over this one, and the object itself is sent unchanged either way.
  std::string from_object = MetadataField(object, "namespace");
  Result<std::string> path = CreatePath(ns.empty() ? std::string_view(from_object) : ns);
  if (!path) return Fail(path.error());
  // The name only fills the request's context, as the path is the collection's; it may be empty.
  // The dumped text is a temporary that lives until the call returns.
  return SendJSON("POST", *path, MetadataField(object, "name"), object.dump(), kJSONContentType,
                  std::move(stop));
}

// The bytes are not parsed, so the caller supplies the namespace, and the name for the request's
// context; neither is taken from the object.
Result<Body> ResourceClient::CreateRaw(std::string_view ns, std::string_view name,
                                       const Body& object, std::stop_token stop) const {
  Result<std::string> path = CreatePath(ns);
  if (!path) return Fail(path.error());
  return Send("POST", *path, name, object.bytes, object.content_type, std::move(stop));
}

// Common to Update and UpdateStatus, which differ only in the subresource. The object must carry
// its own name and, if the resource is namespaced, its namespace; otherwise no request is made.
Result<nlohmann::json> ResourceClient::PutJSON(const nlohmann::json& object,
                                               std::string_view subresource,
                                               std::stop_token stop) const {
  std::string name = MetadataField(object, "name");
  if (name.empty()) return Fail("resource name may not be empty");
  Result<std::string> path = Path(MetadataField(object, "namespace"), name, subresource);
  if (!path) return Fail(path.error());
  return SendJSON("PUT", *path, name, object.dump(), kJSONContentType, std::move(stop));
}

// The byte-level counterpart of PutJSON: the address comes from the arguments because the body
// stays opaque, and the body's own media type is passed on.
Result<Body> ResourceClient::Put(std::string_view ns, std::string_view name,
                                 std::string_view subresource, const Body& object,
                                 std::stop_token stop) const {
  if (name.empty()) return Fail("resource name may not be empty");
  Result<std::string> path = Path(ns, name, subresource);
  if (!path) return Fail(path.error());
  return Send("PUT", *path, name, object.bytes, object.content_type, std::move(stop));
}

Result<nlohmann::json> ResourceClient::Update(const nlohmann::json& object,
                                              std::stop_token stop) const {
  return PutJSON(object, {}, std::move(stop));
}

Result<nlohmann::json> ResourceClient::UpdateStatus(const nlohmann::json& object,
                                                    std::stop_token stop) const {
  return PutJSON(object, "status", std::move(stop));
}

Result<Body> ResourceClient::UpdateRaw(std::string_view ns, std::string_view name,
                                       const Body& object, std::stop_token stop) const {
  return Put(ns, name, {}, object, std::move(stop));
}

Result<Body> ResourceClient::UpdateStatusRaw(std::string_view ns, std::string_view name,
                                             const Body& object, std::stop_token stop) const {
  return Put(ns, name, "status", object, std::move(stop));
}

// The type only selects the media type; the patch is not checked against it. A JSON patch has to
// be an array of operations, a merge patch normally an object.
Result<nlohmann::json> ResourceClient::Patch(std::string_view ns, std::string_view name,
                                             const nlohmann::json& patch, PatchType type,
                                             std::stop_token stop) const {
  if (name.empty()) return Fail("resource name may not be empty");
  Result<std::string> path = Path(ns, name);
  if (!path) return Fail(path.error());
  return SendJSON("PATCH", *path, name, patch.dump(), ContentType(type), std::move(stop));
}

Result<Body> ResourceClient::PatchRaw(std::string_view ns, std::string_view name,
                                      std::string_view patch, PatchType type,
                                      std::stop_token stop) const {
  if (name.empty()) return Fail("resource name may not be empty");
  Result<std::string> path = Path(ns, name);
  if (!path) return Fail(path.error());
  return Send("PATCH", *path, name, patch, ContentType(type), std::move(stop));
}

Result<> ResourceClient::Delete(std::string_view ns, std::string_view name,
                                const DeleteOptions& options, std::stop_token stop) const {
  // The important guard here: with an empty name the path would be the collection's, and the
  // DELETE would apply to all its objects.
  if (name.empty()) return Fail("resource name may not be empty");
  Result<std::string> path = Path(ns, name);
  if (!path) return Fail(path.error());
  nlohmann::json body = nlohmann::json::object();
  if (!options.propagation_policy.empty()) body["propagationPolicy"] = options.propagation_policy;
  // Tests presence, not value: a grace period of 0 is a real setting and is sent, while an unset
  // one leaves the choice to the server.
  if (options.grace_period_seconds) body["gracePeriodSeconds"] = *options.grace_period_seconds;
  if (!options.precondition_uid.empty()) body["preconditions"]["uid"] = options.precondition_uid;
  if (!options.precondition_resource_version.empty()) {
    // Joins a uid set above in the same nested object, or creates that object if no uid was given.
    body["preconditions"]["resourceVersion"] = options.precondition_resource_version;
  }
  std::string text;
  // Kind and version are added only once some option is set. With no options the text stays empty
  // and the request goes out without body or media type; a grace period of 0 gives
  // {"apiVersion":"v1","gracePeriodSeconds":0,"kind":"DeleteOptions"}.
  if (!body.empty()) {
    body["kind"] = "DeleteOptions";
    body["apiVersion"] = "v1";
    text = body.dump();
  }
  // Only success matters; the answer (the object or a Status) is not read.
  Result<Body> answer = Send("DELETE", *path, name, text, kJSONContentType, std::move(stop));
  if (!answer) return Fail(answer.error());
  return {};
}

// With both selectors empty the request covers the whole collection, and with an empty namespace
// that of all namespaces, so callers must mean it.
Result<> ResourceClient::DeleteCollection(std::string_view ns, const ListOptions& options,
                                          std::stop_token stop) const {
  Result<std::string> path = Path(ns);
  if (!path) return Fail(path.error());
  Query query;
  query.Add("labelSelector", options.label_selector);
  query.Add("fieldSelector", options.field_selector);
  Result<Body> answer = Send("DELETE", *path + query.text(), {}, {}, {}, std::move(stop));
  if (!answer) return Fail(answer.error());
  return {};
}

}  // namespace jw::kube::rest
