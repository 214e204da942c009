// RawJSON: one complete JSON value carried verbatim.
//
// The bytes are kept exactly as they arrived and written back as the same
// JSON value. A RawJSON is either absent (never set) or present; a present
// buffer may be empty. For JSON both absent and empty mean "no value" (the
// field is omitted or written as null), and they compare equal, so a write
// that only turns one into the other is not a change. Copies keep the
// distinction: a present, empty buffer copies as present and empty.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error/error.h"

namespace jw::record {

class RawJSON {
 public:
  RawJSON() = default;
  // Holds `bytes` as given; the caller guarantees one complete JSON value
  // (or an empty buffer). Use Parse for text from outside.
  explicit RawJSON(std::string bytes) : bytes_(std::move(bytes)) {}

  // Checks that `text` is exactly one JSON value (surrounding whitespace is
  // dropped) and keeps its bytes verbatim.
  static Result<RawJSON> Parse(std::string_view text);
  // The compact text of `value`.
  static RawJSON FromJson(const nlohmann::json& value);

  bool IsPresent() const { return bytes_.has_value(); }
  // Absent or zero bytes: no value.
  bool IsEmpty() const { return !bytes_ || bytes_->empty(); }
  // The bytes; empty when absent.
  std::string_view Bytes() const { return bytes_ ? std::string_view(*bytes_) : std::string_view(); }
  const std::optional<std::string>& Storage() const { return bytes_; }
  void Clear() { bytes_.reset(); }

  // The value as a document; no value gives null.
  Result<nlohmann::json> ToJson() const;

  friend bool operator==(const RawJSON& a, const RawJSON& b) { return a.Bytes() == b.Bytes(); }

 private:
  std::optional<std::string> bytes_;
};

}  // namespace jw::record
