/*
 * Wraps an object's encoded bytes in the protobuf envelope and takes them out again.
 * EncodeEnvelope writes the magic prefix and then an Unknown message with the type and the raw
 * bytes; DecodeEnvelope reverses this and checks the result, leaving the raw bytes undecoded for
 * the caller.
 */
#include "kube/runtime/protobuf.h"

#include <fmt/format.h>

namespace jw::kube::runtime {

bool IsProtobufMediaType(std::string_view media_type) {
  // Without a ';' find returns npos, and substr then keeps the whole text.
  media_type = media_type.substr(0, media_type.find(';'));
  while (!media_type.empty() && (media_type.front() == ' ' || media_type.front() == '\t'))
    media_type.remove_prefix(1);
  while (!media_type.empty() && (media_type.back() == ' ' || media_type.back() == '\t'))
    media_type.remove_suffix(1);
  return media_type == kProtobufContentType;
}

std::string EncodeEnvelope(std::string_view api_version, std::string_view kind,
                           std::string_view raw) {
  Unknown unknown;
  unknown.TypeMeta.APIVersion = api_version;
  unknown.TypeMeta.Kind = kind;
  // The envelope's copy of raw is the price of the record form; objects are
  // small next to the network round trip that carries them.
  unknown.Raw = record::Bytes(std::string(raw));
  // The size is known before writing, so one allocation holds everything: a 25-byte message needs
  // 29 bytes with the 4-byte prefix.
  const std::size_t size = record::proto::Size(unknown);
  std::string out(kProtobufMagic.size() + size, '\0');
  out.replace(0, kProtobufMagic.size(), kProtobufMagic);
  (void)record::proto::MarshalToSizedBuffer(unknown, out);
  return out;
}

Result<Unknown> DecodeEnvelope(std::string_view body) {
  // Checked ahead of the prefix and the decoding. The limit includes the prefix, and a body of
  // exactly that size passes this check.
  if (body.size() > kMaxEnvelopeBytes) {
    return Fail(Errorf("protobuf body of {} bytes is larger than the limit of {}", body.size(),
                       kMaxEnvelopeBytes));
  }
  if (!body.starts_with(kProtobufMagic)) {
    // The platform's own words, so that logs read the same against either.
    return Fail(Error(
        "provided data does not appear to be a protobuf message, expected prefix [107 56 115 0]"));
  }
  Unknown unknown;
  if (auto ok = record::proto::Unmarshal(body.substr(kProtobufMagic.size()), unknown); !ok) {
    return Fail(Errorf("decoding the protobuf envelope: {}", ok.error()));
  }
  if (unknown.TypeMeta.Kind.empty()) {
    return Fail(Error("Object 'Kind' is missing in the protobuf envelope"));
  }
  if (!unknown.ContentEncoding.empty()) {
    return Fail(Errorf("unsupported content encoding {:?} in the protobuf envelope",
                       unknown.ContentEncoding));
  }
  return unknown;
}

}  // namespace jw::kube::runtime
