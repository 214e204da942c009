#include "kube/core/intstr.h"

namespace jw::kube::core {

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

}  // namespace jw::record
