/*
 * Appends JSON tokens to out_. Each value method calls Separate first and sets need_comma_
 * afterwards, while Key clears it. Strings and keys share AppendQuoted, which does the escaping
 * and the UTF-8 repair.
 */
#include "utils/record/json_writer.h"

#include <fmt/format.h>

#include <cmath>

#include "utils/record/utf8.h"

namespace jw::record {

namespace {

constexpr bool NeedsEscape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

void AppendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    default:
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
  }
}

}  // namespace

// Invalid UTF-8 becomes U+FFFD, as the platform's encoder does, so the text
// is always valid JSON.
void Writer::AppendQuoted(std::string& out, std::string_view value) {
  out.push_back('"');
  // Start of the bytes not yet copied; they are appended in one piece when a byte has to be
  // replaced or the value ends.
  std::size_t run = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80) {
      std::size_t len = Utf8Length(value, i);
      if (len > 0) {
        // The loop's own increment adds the last step over the sequence.
        i += len - 1;
        continue;
      }
      out.append(value.data() + run, i - run);
      out += kReplacementCharacter;
      run = i + 1;
      continue;
    }
    if (!NeedsEscape(c)) continue;
    out.append(value.data() + run, i - run);
    AppendEscape(out, c);
    run = i + 1;
  }
  out.append(value.data() + run, value.size() - run);
  out.push_back('"');
}

void Writer::Key(std::string_view key) {
  Separate();
  AppendQuoted(out_, key);
  out_.push_back(':');
  // In JSON the member's value follows the colon with no comma between.
  need_comma_ = false;
}

void Writer::String(std::string_view value) {
  Separate();
  AppendQuoted(out_, value);
  need_comma_ = true;
}

void Writer::Bool(bool value) {
  Separate();
  out_ += value ? "true" : "false";
  need_comma_ = true;
}

void Writer::Int(std::int64_t value) {
  Separate();
  fmt::format_to(std::back_inserter(out_), "{}", value);
  need_comma_ = true;
}

void Writer::Uint(std::uint64_t value) {
  Separate();
  fmt::format_to(std::back_inserter(out_), "{}", value);
  need_comma_ = true;
}

void Writer::Double(double value) {
  // JSON has no NaN or infinity, so null stands in. Null calls Separate itself, hence the return
  // before the call below.
  if (!std::isfinite(value)) {
    Null();
    return;
  }
  Separate();
  fmt::format_to(std::back_inserter(out_), "{}", value);
  need_comma_ = true;
}

void Writer::Null() {
  Separate();
  out_ += "null";
  need_comma_ = true;
}

// The text is copied unchecked, so it must be one complete JSON value or the output becomes
// invalid.
void Writer::Raw(std::string_view json) {
  Separate();
  out_ += json;
  need_comma_ = true;
}

}  // namespace jw::record
