// The platform's protobuf envelope (application/vnd.kubernetes.protobuf).
//
// An API server that speaks protobuf for a kind sends and expects the bytes
//   "k8s\0" + Unknown{typeMeta{apiVersion, kind}, raw = the object's message,
//                     contentEncoding = "", contentType = ""}
// The kind's own message has no type fields; the envelope carries them, so a
// reader learns what it holds before decoding the object.
//
//   std::string body = EncodeObject(ns, "v1", "Namespace");
//   core::Namespace back;
//   auto ok = DecodeObject(body, "Namespace", back);
//
// Only kinds compiled into the server have this form: custom resources and
// the service kinds are JSON-only on a real server.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>

#include "utils/error/error.h"
#include "utils/record/bytes.h"
#include "utils/record/proto.h"
#include "utils/record/record.h"

namespace jw::kube::runtime {

inline constexpr std::string_view kProtobufContentType = "application/vnd.kubernetes.protobuf";
inline constexpr std::string_view kProtobufMagic{"k8s\0", 4};
// Larger bodies are refused before any decoding (a real server stores
// objects of at most a few MiB).
inline constexpr std::size_t kMaxEnvelopeBytes = 32u << 20;

// A kind (or list kind) that a server serves in the protobuf form says so:
//   static constexpr bool kProtobufForm = true;
template <typename T>
concept ProtobufKind = record::Record<T> && T::kProtobufForm;

// The envelope's messages are the platform's (proto2): every scalar is
// written, empty strings included, as the platform's own encoder does.
template <record::Record T>
constexpr bool ProtoWritesZero(const T*) {
  return true;
}

// runtime.TypeMeta: note the field order differs from meta/v1's TypeMeta.
struct TypeMeta : record::Methods<TypeMeta> {
  std::string APIVersion;
  std::string Kind;

  static constexpr std::string_view kRecordName = "TypeMeta";
  static constexpr auto Fields() {
    using T = TypeMeta;
    return std::tuple(record::Field("APIVersion", "apiVersion", &T::APIVersion).Tag(1),
                      record::Field("Kind", "kind", &T::Kind).Tag(2));
  }
};

// runtime.Unknown: an object's bytes with the type that reads them.
struct Unknown : record::Methods<Unknown> {
  runtime::TypeMeta TypeMeta;
  record::Bytes Raw;
  std::string ContentEncoding;
  std::string ContentType;

  static constexpr std::string_view kRecordName = "Unknown";
  static constexpr auto Fields() {
    using T = Unknown;
    return std::tuple(
        record::Field("TypeMeta", "typeMeta", &T::TypeMeta).Tag(1),
        record::Field("Raw", "raw", &T::Raw).Tag(2),
        record::Field("ContentEncoding", "contentEncoding", &T::ContentEncoding).Tag(3),
        record::Field("ContentType", "contentType", &T::ContentType).Tag(4));
  }
};

// Whether a Content-Type or Accept entry names the protobuf form
// (parameters aside).
bool IsProtobufMediaType(std::string_view media_type);

// The magic prefix and the envelope around `raw`.
std::string EncodeEnvelope(std::string_view api_version, std::string_view kind,
                           std::string_view raw);

// The envelope of `body`: fails without the magic prefix, beyond
// kMaxEnvelopeBytes, on a malformed message, without a kind, and for a
// content encoding (the platform sends none).
Result<Unknown> DecodeEnvelope(std::string_view body);

template <record::Record T>
std::string EncodeObject(const T& object, std::string_view api_version, std::string_view kind) {
  return EncodeEnvelope(api_version, kind, record::proto::Marshal(object));
}

// Decodes an envelope that must hold `kind` into `out` (merging into it, as
// Unmarshal does).
template <record::Record T>
Result<void> DecodeObject(std::string_view body, std::string_view kind, T& out) {
  auto unknown = DecodeEnvelope(body);
  if (!unknown) return Fail(unknown.error());
  if (unknown->TypeMeta.Kind != kind) {
    return Fail(Errorf("protobuf body holds a {} of {}, not a {}", unknown->TypeMeta.Kind,
                       unknown->TypeMeta.APIVersion, kind));
  }
  if (auto ok = record::proto::Unmarshal(unknown->Raw.Data(), out); !ok) {
    return Fail(Errorf("decoding the {} of a protobuf body: {}", kind, ok.error()));
  }
  return {};
}

}  // namespace jw::kube::runtime
