/*
 * Converts between JSON documents and protobuf envelopes by way of typed records. WithRecords
 * turns a run-time Kind into a pair of compile-time types, and the converters pass it a template
 * lambda that does the work with the type it needs. They set their result to the unsupported-media
 * error first, so that error stands whenever the lambda is never called. StatusToProtobuf takes no
 * Kind and skips that dispatch.
 */
#include "tools/apiserver/protobuf.h"

#include <fmt/format.h>

#include "kube/core/objects.h"
#include "kube/meta/status.h"
#include "kube/runtime/protobuf.h"

namespace jw::apiserver {

using nlohmann::json;

namespace {

// Calls fn.template operator()<Object, List>() with the records of `kind`;
// false when the kind has none.
template <typename Fn>
bool WithRecords(const Kind& kind, Fn&& fn) {
  // The core API group is the empty string, so a ConfigMap of any other group or version has no
  // records here. A kind added below is picked up by HasProtobufForm and the converters together.
  if (!kind.group.empty() || kind.version != "v1") return false;
  if (kind.kind == "Namespace") {
    fn.template operator()<kube::core::Namespace, kube::core::NamespaceList>();
    return true;
  }
  if (kind.kind == "ConfigMap") {
    fn.template operator()<kube::core::ConfigMap, kube::core::ConfigMapList>();
    return true;
  }
  return false;
}

ApiError NoProtobufForm() {
  // Only the message is replaced; the rest of the error stays as UnsupportedMediaType builds it.
  // The list leaves out protobuf, since this kind can't be read from it.
  ApiError err = UnsupportedMediaType();
  err.message =
      "the body of the request was in an unknown format - accepted media types include: "
      "application/json, application/yaml";
  return err;
}

// The record R of a stored JSON object or list, in the envelope.
template <typename R>
ApiResult<std::string> Encode(const json& doc, std::string_view api_version,
                              std::string_view kind) {
  R rec;
  if (auto ok = rec.FromJson(doc); !ok) {
    // The document comes from storage and not from the client, so a failure is an internal error,
    // not a bad request.
    return std::unexpected(InternalError(
        fmt::format("the stored {} has no protobuf form: {}", kind, ok.error().Message())));
  }
  return kube::runtime::EncodeObject(rec, api_version, kind);
}

}  // namespace

bool HasProtobufForm(const Kind& kind) {
  // The lambda does nothing; only the lookup's return value matters.
  return WithRecords(kind, []<typename, typename>() {});
}

ApiResult<json> ProtobufToJson(const Kind& kind, std::string_view body) {
  ApiResult<json> out = std::unexpected(NoProtobufForm());
  WithRecords(kind, [&]<typename T, typename>() {
    auto unknown = kube::runtime::DecodeEnvelope(body);
    if (!unknown) {
      out = std::unexpected(BadRequest(unknown.error().Message()));
      return;
    }
    // Protobuf bytes don't name their message type, so the kind must be checked before Raw is
    // decoded as a T.
    if (unknown->TypeMeta.Kind != kind.kind) {
      out = std::unexpected(
          BadRequest(fmt::format("the kind in the data ({}) does not match the expected kind ({})",
                                 unknown->TypeMeta.Kind, kind.kind)));
      return;
    }
    T rec;
    if (auto ok = record::proto::Unmarshal(unknown->Raw.Data(), rec); !ok) {
      out = std::unexpected(BadRequest(fmt::format("the {} in the request body is malformed: {}",
                                                   kind.kind, ok.error().Message())));
      return;
    }
    json doc = rec.ToJson();
    // The type fields are set from the envelope, replacing anything the record's JSON holds under
    // these keys.
    doc["apiVersion"] = unknown->TypeMeta.APIVersion;
    doc["kind"] = unknown->TypeMeta.Kind;
    out = std::move(doc);
  });
  return out;
}

ApiResult<std::string> ObjectToProtobuf(const Kind& kind, const json& object) {
  ApiResult<std::string> out = std::unexpected(NoProtobufForm());
  WithRecords(
      kind, [&]<typename T, typename>() { out = Encode<T>(object, kind.APIVersion(), kind.kind); });
  return out;
}

ApiResult<std::string> ListToProtobuf(const Kind& kind, const json& list) {
  ApiResult<std::string> out = std::unexpected(NoProtobufForm());
  WithRecords(kind, [&]<typename, typename L>() {
    // Uses the second record type together with the list kind's name, so the envelope describes
    // the list and not its items.
    out = Encode<L>(list, kind.APIVersion(), kind.ListKind());
  });
  return out;
}

std::optional<std::string> StatusToProtobuf(std::string_view status) {
  kube::meta::Status rec;
  // Text that can't be read into the record and an object of another kind both give nullopt.
  if (!rec.FromJsonText(status) || rec.TypeMeta.Kind != "Status") return std::nullopt;
  return kube::runtime::EncodeObject(rec, "v1", "Status");
}

}  // namespace jw::apiserver
