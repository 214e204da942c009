// A pull parser over JSON text that decodes straight into records.
//
// The reader never throws and never recurses on input nesting: values it
// skips or captures are walked with an explicit stack, limited in depth.
// Member keys without escapes are views into the input (no copy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error/error.h"

namespace jw::record {

enum class JsonKind { kNull, kBool, kNumber, kString, kObject, kArray, kEnd, kInvalid };

// "null", "bool", "number", "string", "object", "array", ...
std::string_view KindName(JsonKind kind);

class Reader {
 public:
  static constexpr std::size_t kMaxDepth = 10000;

  explicit Reader(std::string_view text) : text_(text) {}

  // Kind of the next value (whitespace skipped, nothing consumed).
  JsonKind Peek();

  Result<void> ReadNull();
  Result<bool> ReadBool();
  // The text of a number, checked against the JSON grammar.
  Result<std::string_view> ReadNumber();
  // Decodes a string into `out` (replacing its contents).
  Result<void> ReadString(std::string& out);
  // One complete value, checked, as the verbatim bytes of the input.
  Result<std::string_view> ReadRaw();
  Result<void> Skip();

  // Objects: BeginObject, then NextMember until it yields false; after each
  // true the member's value must be read (or skipped). The key view stays
  // valid until the next call to NextMember.
  Result<void> BeginObject();
  Result<bool> NextMember(std::string_view& key);
  // Arrays: BeginArray, then NextElement until false, reading each element.
  Result<void> BeginArray();
  Result<bool> NextElement();

  // Succeeds when only whitespace is left.
  Result<void> Finish();

  std::size_t Offset() const { return pos_; }
  // An error naming what was found at the current position.
  Error SyntaxError(std::string_view expected);

 private:
  void SkipSpace();
  Result<void> ReadStringInto(std::string& out);
  Result<void> ScanNumber();
  Result<void> ScanLiteral(std::string_view word);
  Result<void> ScanString();

  std::string_view text_;
  std::size_t pos_ = 0;
  bool after_open_ = false;
  std::string key_;
};

}  // namespace jw::record
