/*
 * Converts IntOrString to and from JSON and protobuf. JSON keeps the value's own kind, while
 * protobuf goes through IntOrStringMessage, which carries a type number beside both possible
 * values.
 */
#include "kube/core/intstr.h"

#include "utils/record/proto.h"

namespace jw::kube::core {

// Returns a reference, so a number needs an empty string that lives as long as the program.
const std::string& IntOrString::StrValue() const {
  static const std::string kNone;
  return IsString() ? std::get<std::string>(value_) : kNone;
}

std::string IntOrString::String() const {
  return IsString() ? std::get<std::string>(value_) : std::to_string(IntValue());
}

}  // namespace jw::kube::core

namespace jw::record {

void Codec<kube::core::IntOrString>::Write(Writer& w, const kube::core::IntOrString& v) {
  if (v.IsString()) {
    w.String(v.StrValue());
  } else {
    w.Int(v.IntValue());
  }
}

// The kind of the next token picks the form, so "80" in quotes stays text. On an error v is left
// unchanged.
Result<void> Codec<kube::core::IntOrString>::Read(Reader& r, kube::core::IntOrString& v) {
  if (r.Peek() == JsonKind::kString) {
    std::string text;
    if (auto ok = r.ReadString(text); !ok) return ok;
    v = kube::core::IntOrString(std::move(text));
    return {};
  }
  std::int32_t n = 0;
  if (auto ok = Codec<std::int32_t>::Read(r, n); !ok) return ok;
  v = kube::core::IntOrString(n);
  return {};
}

namespace {

// The platform's protobuf form: a type (0 number, 1 text) and both values.
struct IntOrStringMessage {
  std::int64_t Type = 0;
  std::int32_t IntVal = 0;
  std::string StrVal;

  static constexpr std::string_view kRecordName = "IntOrString";
  static constexpr auto Fields() {
    using T = IntOrStringMessage;
    return std::tuple(Field("Type", "type", &T::Type).Tag(1),
                      Field("IntVal", "intVal", &T::IntVal).Tag(2),
                      Field("StrVal", "strVal", &T::StrVal).Tag(3));
  }
};
constexpr bool ProtoWritesZero(const IntOrStringMessage*) {
  return true;
}

// The text "http" becomes {1, 0, "http"} and the number 8080 becomes {0, 8080, ""}.
IntOrStringMessage ToMessage(const kube::core::IntOrString& v) {
  return v.IsString() ? IntOrStringMessage{1, 0, v.StrValue()}
                      : IntOrStringMessage{0, v.IntValue(), {}};
}

}  // namespace

// Size and write both build their message with ToMessage, so they describe the same bytes.
std::size_t Codec<kube::core::IntOrString>::ProtoSize(const IntOrString& v) {
  return proto::Size(ToMessage(v));
}

char* Codec<kube::core::IntOrString>::ProtoWrite(char* end, const IntOrString& v) {
  return proto::detail::WriteBody(end, ToMessage(v));
}

Result<void> Codec<kube::core::IntOrString>::ProtoRead(std::string_view body, IntOrString& v,
                                                       int depth) {
  // Starts from the present value, so fields the body leaves out keep it.
  IntOrStringMessage m = ToMessage(v);
  if (auto ok = proto::detail::ReadBody(body, m, depth); !ok) return ok;
  // Any type other than 1 is read as a number, and the value of the other kind is dropped.
  v = m.Type == 1 ? IntOrString(std::move(m.StrVal)) : IntOrString(m.IntVal);
  return {};
}

}  // namespace jw::record
