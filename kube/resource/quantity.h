// Quantity: a fixed-point amount of a resource ("500m", "1Gi", "1.5").
//
// A quantity keeps its value as an integer mantissa with a power-of-ten
// scale, and the family of suffix it was written with: binary ("Ki", "Mi",
// ... "Ei"), decimal ("n", "u", "m", "", "k", "M", ... "E") or a decimal
// exponent ("e3", "E-6"). It always prints in the canonical form of that
// family: the largest suffix that keeps the mantissa whole ("1000" prints
// as "1k", "1.5" as "1500m", "1536Mi" stays "1536Mi", "1.5Gi" as
// "1536Mi"). A binary amount below 1024 or with a fraction prints in the
// decimal family ("0.5Ki" is "512"). Precision ends at 1n: finer digits
// round away from zero. Mantissas are limited to what 64 bits hold after
// scaling; larger amounts are refused rather than rounded.
//
// JSON form: the canonical text; a JSON number is accepted on input.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error/error.h"
#include "utils/record/record.h"

namespace jw::kube::resource {

enum class Format { kDecimalSI, kBinarySI, kDecimalExponent };

class Quantity {
 public:
  Quantity() = default;  // zero, decimal
  Quantity(std::int64_t mantissa, int scale, Format format);

  static Result<Quantity> Parse(std::string_view text);
  // Parse for texts known to be valid (constants); zero when not.
  static Quantity MustParse(std::string_view text);

  bool IsZero() const { return mantissa_ == 0; }
  Format GetFormat() const { return format_; }
  // The canonical text.
  std::string String() const;
  // The value rounded up to a whole number (away from zero).
  std::int64_t Value() const;
  // The value in thousandths, rounded up (away from zero).
  std::int64_t MilliValue() const;

  // Compares the amounts; the suffix family plays no part.
  friend std::strong_ordering operator<=>(const Quantity& a, const Quantity& b);
  friend bool operator==(const Quantity& a, const Quantity& b) { return (a <=> b) == 0; }

 private:
  std::int64_t mantissa_ = 0;  // value = mantissa_ * 10^scale_, scale_ >= -9
  int scale_ = 0;
  Format format_ = Format::kDecimalSI;
};

}  // namespace jw::kube::resource

template <>
struct jw::record::Codec<jw::kube::resource::Quantity> {
  using Quantity = jw::kube::resource::Quantity;
  static constexpr bool kReadsNull = false;
  static std::string Name() { return "resource.Quantity"; }
  static bool Empty(const Quantity&) { return false; }
  static void Write(Writer& w, const Quantity& q) { w.String(q.String()); }
  static Result<void> Read(Reader& r, Quantity& q);
  static void Text(std::string& out, const Quantity& q) { out += q.String(); }
  // protobuf: the platform's message Quantity {string = 1}, the canonical text
  static std::size_t ProtoSize(const Quantity& v);
  static char* ProtoWrite(char* end, const Quantity& v);
  static Result<void> ProtoRead(std::string_view body, Quantity& v, int depth);
  static nlohmann::json Schema() {
    return {
        {"anyOf", {{{"type", "integer"}}, {{"type", "string"}}}},
        {"pattern",
         R"(^(\+|-)?(([0-9]+(\.[0-9]*)?)|(\.[0-9]+))(([KMGTPE]i)|[numkMGTPE]|([eE](\+|-)?(([0-9]+(\.[0-9]*)?)|(\.[0-9]+))))?$)"},
        {"x-kubernetes-int-or-string", true}};
  }
};
