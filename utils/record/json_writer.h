// A small streaming JSON writer: builds compact JSON text in one string.
//
// Separators are inserted by the writer itself, so callers only say what
// comes next: BeginObject, Key, a value, ..., EndObject.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace jw::record {

class Writer {
 public:
  Writer() { out_.reserve(256); }

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view key);

  void String(std::string_view value);
  void Bool(bool value);
  void Int(std::int64_t value);
  void Uint(std::uint64_t value);
  void Double(double value);  // NaN and infinities have no JSON form: null
  void Null();
  // A complete JSON value written as given.
  void Raw(std::string_view json);

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

  // Appends `value` as a JSON string literal (quotes included) to `out`.
  static void AppendQuoted(std::string& out, std::string_view value);

 private:
  void Separate() {
    if (need_comma_) out_.push_back(',');
  }
  void Open(char c) {
    Separate();
    out_.push_back(c);
    need_comma_ = false;
  }
  void Close(char c) {
    out_.push_back(c);
    need_comma_ = true;
  }

  std::string out_;
  bool need_comma_ = false;
};

}  // namespace jw::record
