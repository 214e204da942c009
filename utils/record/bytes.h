// Bytes: an opaque byte string in a record.
//
// JSON form: standard base64 text (padded), as the platform writes byte
// fields; null or absent is the empty string. Debug text: the bracketed
// byte values in decimal ("[104 105]").
#pragma once

#include <string>
#include <string_view>

#include "utils/error/error.h"
#include "utils/record/record.h"

namespace jw::record {

class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::string data) : data_(std::move(data)) {}

  std::string_view Data() const { return data_; }
  bool Empty() const { return data_.empty(); }

  friend bool operator==(const Bytes&, const Bytes&) = default;

 private:
  std::string data_;
};

std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);

template <>
struct Codec<Bytes> {
  static constexpr bool kReadsNull = false;
  static std::string Name() { return "[]byte"; }
  static bool Empty(const Bytes& v) { return v.Empty(); }
  static void Write(Writer& w, const Bytes& v) { w.String(Base64Encode(v.Data())); }
  static Result<void> Read(Reader& r, Bytes& v);
  static void Text(std::string& out, const Bytes& v);
  static nlohmann::json Schema() { return {{"type", "string"}, {"format", "byte"}}; }
};

}  // namespace jw::record
