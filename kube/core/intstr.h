// IntOrString: a value that is either a whole number or a text, such as a
// port given by number (8080) or by name ("http").
//
// JSON form: a JSON number or a JSON string, as given.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "utils/error/error.h"
#include "utils/record/record.h"

namespace jw::kube::core {

class IntOrString {
 public:
  IntOrString() = default;  // the number 0
  explicit IntOrString(std::int32_t v) : value_(v) {}
  explicit IntOrString(std::string v) : value_(std::move(v)) {}

  bool IsString() const { return std::holds_alternative<std::string>(value_); }
  std::int32_t IntValue() const { return IsString() ? 0 : std::get<std::int32_t>(value_); }
  const std::string& StrValue() const;
  // The number as text, or the text itself.
  std::string String() const;

  friend bool operator==(const IntOrString&, const IntOrString&) = default;

 private:
  std::variant<std::int32_t, std::string> value_;
};

}  // namespace jw::kube::core

template <>
struct jw::record::Codec<jw::kube::core::IntOrString> {
  using IntOrString = jw::kube::core::IntOrString;
  static constexpr bool kReadsNull = false;
  static std::string Name() { return "intstr.IntOrString"; }
  static bool Empty(const IntOrString&) { return false; }
  static void Write(Writer& w, const IntOrString& v);
  static Result<void> Read(Reader& r, IntOrString& v);
  static void Text(std::string& out, const IntOrString& v) { out += v.String(); }
  // protobuf: the platform's message IntOrString {type = 1, intVal = 2, strVal = 3}
  static std::size_t ProtoSize(const IntOrString& v);
  static char* ProtoWrite(char* end, const IntOrString& v);
  static Result<void> ProtoRead(std::string_view body, IntOrString& v, int depth);
  static nlohmann::json Schema() {
    return {{"anyOf", {{{"type", "integer"}}, {{"type", "string"}}}},
            {"x-kubernetes-int-or-string", true}};
  }
};
