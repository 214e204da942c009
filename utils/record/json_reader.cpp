/*
 * Decodes JSON text by moving one position, pos_, forward over the input. Peek classifies the next
 * value by its first character, and the Read methods then check and consume it. Two families do
 * the low-level work: the Scan methods validate without producing output, while ReadStringInto
 * also decodes. Containers are walked by the caller through Begin and Next calls, or in one go by
 * ReadRaw, which keeps its own stack. A failed call does not restore pos_, so reading should stop
 * at the first error.
 */
#include "utils/record/json_reader.h"

#include <fmt/format.h>

#include "utils/record/utf8.h"

namespace jw::record {

namespace {

constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}
constexpr bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Returns -1 for a character that is not a hex digit; callers test for a negative result.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point in one to four bytes. For U+00E9 the second branch gives 0xC0 | 3 = 0xC3
// and 0x80 | 0x29 = 0xA9. Surrogates must be replaced by the caller beforehand, as they are not
// checked here.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string_view KindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::kNull:
      return "null";
    case JsonKind::kBool:
      return "bool";
    case JsonKind::kNumber:
      return "number";
    case JsonKind::kString:
      return "string";
    case JsonKind::kObject:
      return "object";
    case JsonKind::kArray:
      return "array";
    case JsonKind::kEnd:
      return "end of input";
    case JsonKind::kInvalid:
      break;
  }
  return "invalid character";
}

void Reader::SkipSpace() {
  while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
}

// Looks at one character only: "nope" reports kNull and is refused later by ScanLiteral. Leaves
// pos_ on the first byte of the value, which the Scan methods rely on.
JsonKind Reader::Peek() {
  SkipSpace();
  if (pos_ >= text_.size()) return JsonKind::kEnd;
  char c = text_[pos_];
  switch (c) {
    case 'n':
      return JsonKind::kNull;
    case 't':
    case 'f':
      return JsonKind::kBool;
    case '"':
      return JsonKind::kString;
    case '{':
      return JsonKind::kObject;
    case '[':
      return JsonKind::kArray;
    default:
      if (c == '-' || IsDigit(c)) return JsonKind::kNumber;
      return JsonKind::kInvalid;
  }
}

// Peek skips whitespace first, so the offset is that of the offending character. It also returns
// kEnd at the end of the text, which keeps text_[pos_] in range for kInvalid.
Error Reader::SyntaxError(std::string_view expected) {
  JsonKind kind = Peek();
  if (kind == JsonKind::kInvalid) {
    return Errorf("expected {}, found character '{}' at offset {}", expected, text_[pos_], pos_);
  }
  return Errorf("expected {}, found {} at offset {}", expected, KindName(kind), pos_);
}

// What follows the word is not examined: in "nullx" the word passes and the 'x' is left for the
// next separator check or Finish to refuse.
Result<void> Reader::ScanLiteral(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) {
    return Fail(Errorf("invalid literal at offset {}, expected {}", pos_, word));
  }
  pos_ += word.size();
  return {};
}

Result<void> Reader::ScanNumber() {
  std::size_t start = pos_;
  auto bad = [&] { return Fail(Errorf("invalid number at offset {}", start)); };
  if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
  if (pos_ >= text_.size() || !IsDigit(text_[pos_])) return bad();
  // A leading zero stands alone, as JSON requires. For "01" the scan succeeds after the 0, and the
  // leftover 1 fails as a missing separator or trailing text.
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (pos_ >= text_.size() || !IsDigit(text_[pos_])) return bad();
    while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size() || !IsDigit(text_[pos_])) return bad();
    while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
  }
  return {};
}

// Expects pos_ on the opening quote. Bytes from 0x80 up pass without a UTF-8 check, so text
// captured by ReadRaw may hold invalid sequences that ReadString would replace.
Result<void> Reader::ScanString() {
  std::size_t start = pos_;
  ++pos_;  // opening quote
  while (pos_ < text_.size()) {
    auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c < 0x20) return Fail(Errorf("control character in string at offset {}", pos_));
    if (c == '\\') {
      // A backslash as the last byte has nothing to escape, so it is reported as an unterminated
      // string.
      if (pos_ + 1 >= text_.size()) break;
      char e = text_[pos_ + 1];
      if (e == 'u') {
        for (std::size_t i = 2; i < 6; ++i) {
          if (pos_ + i >= text_.size() || HexValue(text_[pos_ + i]) < 0) {
            return Fail(Errorf("invalid escape in string at offset {}", pos_));
          }
        }
        pos_ += 6;
        continue;
      }
      if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return Fail(Errorf("invalid escape in string at offset {}", pos_));
      }
      pos_ += 2;
      continue;
    }
    ++pos_;
  }
  return Fail(Errorf("unterminated string at offset {}", start));
}

// Appends the decoded string to `out`, so callers clear it first; after an error it may hold a
// partial result. Plain bytes are not copied singly: `run` marks where the uncopied stretch
// begins, and it is flushed before each escape, each invalid byte and the closing quote.
Result<void> Reader::ReadStringInto(std::string& out) {
  std::size_t start = pos_;
  ++pos_;
  std::size_t run = pos_;
  while (pos_ < text_.size()) {
    auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      out.append(text_.data() + run, pos_ - run);
      ++pos_;
      return {};
    }
    if (c < 0x20) return Fail(Errorf("control character in string at offset {}", pos_));
    if (c >= 0x80) {
      // Invalid UTF-8 reads as U+FFFD, as the platform's decoder reads it,
      // so that what a record read is what it writes back.
      std::size_t len = Utf8Length(text_, pos_);
      if (len == 0) {
        out.append(text_.data() + run, pos_ - run);
        out += kReplacementCharacter;
        // Only the one bad byte is dropped, and decoding resumes at the next, so several bad bytes
        // in a row may give several replacement characters.
        run = ++pos_;
      } else {
        pos_ += len;
      }
      continue;
    }
    if (c != '\\') {
      ++pos_;
      continue;
    }
    out.append(text_.data() + run, pos_ - run);
    if (pos_ + 1 >= text_.size()) break;
    char e = text_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out.push_back(e);
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        auto hex4 = [&](std::size_t at) -> int {
          // Checked before indexing, so an escape cut off by the end of the input yields -1.
          if (at + 4 > text_.size()) return -1;
          int v = 0;
          for (std::size_t i = 0; i < 4; ++i) {
            int h = HexValue(text_[at + i]);
            if (h < 0) return -1;
            v = v * 16 + h;
          }
          return v;
        };
        int unit = hex4(pos_);
        if (unit < 0) return Fail(Errorf("invalid escape in string at offset {}", pos_ - 2));
        pos_ += 4;
        std::uint32_t cp = static_cast<std::uint32_t>(unit);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          int low = (pos_ + 1 < text_.size() && text_[pos_] == '\\' && text_[pos_ + 1] == 'u')
                        ? hex4(pos_ + 2)
                        : -1;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
            pos_ += 6;
          } else {
            // The following escape, if there is one, is not consumed here and gets decoded on its
            // own in the next round.
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        AppendUtf8(out, cp);
        break;
      }
      default:
        return Fail(Errorf("invalid escape in string at offset {}", pos_ - 2));
    }
    run = pos_;
  }
  return Fail(Errorf("unterminated string at offset {}", start));
}

Result<void> Reader::ReadNull() {
  if (Peek() != JsonKind::kNull) return Fail(SyntaxError("null"));
  return ScanLiteral("null");
}

Result<bool> Reader::ReadBool() {
  if (Peek() != JsonKind::kBool) return Fail(SyntaxError("bool"));
  if (text_[pos_] == 't') {
    if (auto ok = ScanLiteral("true"); !ok) return Fail(ok.error());
    return true;
  }
  if (auto ok = ScanLiteral("false"); !ok) return Fail(ok.error());
  return false;
}

// The result is a view into the input and is not converted, so range and precision are for the
// caller to judge.
Result<std::string_view> Reader::ReadNumber() {
  if (Peek() != JsonKind::kNumber) return Fail(SyntaxError("number"));
  std::size_t start = pos_;
  if (auto ok = ScanNumber(); !ok) return Fail(ok.error());
  return text_.substr(start, pos_ - start);
}

Result<void> Reader::ReadString(std::string& out) {
  if (Peek() != JsonKind::kString) return Fail(SyntaxError("string"));
  // Cleared after the kind check, so a value of another kind leaves `out` untouched.
  out.clear();
  return ReadStringInto(out);
}

Result<void> Reader::Skip() {
  auto raw = ReadRaw();
  if (!raw) return Fail(raw.error());
  return {};
}

// Walks one value of any depth in a loop: the switch consumes a scalar or opens a container, and
// the part after it handles what may follow a finished value. The returned view excludes leading
// whitespace, and text after the value stays unread.
Result<std::string_view> Reader::ReadRaw() {
  SkipSpace();
  const std::size_t start = pos_;
  std::string stack;  // open containers, innermost last
  auto key_and_colon = [&]() -> Result<void> {
    SkipSpace();
    if (pos_ >= text_.size() || text_[pos_] != '"') return Fail(SyntaxError("object key"));
    if (auto ok = ScanString(); !ok) return ok;
    SkipSpace();
    if (pos_ >= text_.size() || text_[pos_] != ':') return Fail(SyntaxError("':'"));
    ++pos_;
    return {};
  };
  while (true) {
    // A value starts here.
    switch (Peek()) {
      case JsonKind::kObject:
        ++pos_;
        SkipSpace();
        // An empty container is finished at once and never pushed, so it does not count towards
        // kMaxDepth.
        if (pos_ < text_.size() && text_[pos_] == '}') {
          ++pos_;
          break;
        }
        if (stack.size() >= kMaxDepth) return Fail(Errorf("nesting too deep at offset {}", pos_));
        stack.push_back('{');
        if (auto ok = key_and_colon(); !ok) return Fail(ok.error());
        continue;
      case JsonKind::kArray:
        ++pos_;
        SkipSpace();
        if (pos_ < text_.size() && text_[pos_] == ']') {
          ++pos_;
          break;
        }
        if (stack.size() >= kMaxDepth) return Fail(Errorf("nesting too deep at offset {}", pos_));
        stack.push_back('[');
        // The next round demands a value, so "[,1]" fails in the default case. The same happens to
        // the ']' in "[1,]", because a comma also leads back to the switch.
        continue;
      case JsonKind::kString:
        if (auto ok = ScanString(); !ok) return Fail(ok.error());
        break;
      case JsonKind::kNumber:
        if (auto ok = ScanNumber(); !ok) return Fail(ok.error());
        break;
      case JsonKind::kBool:
        if (auto ok = ScanLiteral(text_[pos_] == 't' ? "true" : "false"); !ok) {
          return Fail(ok.error());
        }
        break;
      case JsonKind::kNull:
        if (auto ok = ScanLiteral("null"); !ok) return Fail(ok.error());
        break;
      default:
        return Fail(SyntaxError("value"));
    }
    // A value ended: close containers or move to the next element.
    bool next_value = false;
    // One value can end several containers: after the 1 in "[[1]]" this loop pops twice and leaves
    // the stack empty.
    while (!stack.empty() && !next_value) {
      SkipSpace();
      // At the end of the input '\0' matches neither the closer nor a comma, so the error below
      // reports the end of input.
      char c = pos_ < text_.size() ? text_[pos_] : '\0';
      char close = stack.back() == '{' ? '}' : ']';
      if (c == close) {
        ++pos_;
        stack.pop_back();
      } else if (c == ',') {
        ++pos_;
        if (stack.back() == '{') {
          if (auto ok = key_and_colon(); !ok) return Fail(ok.error());
        }
        next_value = true;
      } else {
        return Fail(SyntaxError(stack.back() == '{' ? "',' or '}'" : "',' or ']'"));
      }
    }
    if (stack.empty()) return text_.substr(start, pos_ - start);
  }
}

Result<void> Reader::BeginObject() {
  if (Peek() != JsonKind::kObject) return Fail(SyntaxError("object"));
  ++pos_;
  // One flag serves all nesting levels: the next NextMember or NextElement call clears it before
  // it yields an item or the end, so an outer container finds it false after a nested one has been
  // read in full.
  after_open_ = true;
  return {};
}

Result<bool> Reader::NextMember(std::string_view& key) {
  SkipSpace();
  if (pos_ < text_.size() && text_[pos_] == '}') {
    ++pos_;
    after_open_ = false;
    return false;
  }
  if (!after_open_) {
    if (pos_ >= text_.size() || text_[pos_] != ',') return Fail(SyntaxError("',' or '}'"));
    ++pos_;
    SkipSpace();
  }
  after_open_ = false;
  // After a comma a '}' is refused here too, so "{"a":1,}" is an error.
  if (pos_ >= text_.size() || text_[pos_] != '"') return Fail(SyntaxError("object key"));
  // Fast path: a key of printable ASCII without escapes is a view into the
  // input (others are checked and copied).
  std::size_t end = pos_ + 1;
  // Bytes from 0x80 up leave the fast path so that ReadStringInto can check them as UTF-8.
  while (end < text_.size() && text_[end] != '"' && text_[end] != '\\' &&
         static_cast<unsigned char>(text_[end]) >= 0x20 &&
         static_cast<unsigned char>(text_[end]) < 0x80) {
    ++end;
  }
  if (end < text_.size() && text_[end] == '"') {
    key = text_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
  } else {
    key_.clear();
    if (auto ok = ReadStringInto(key_); !ok) return Fail(ok.error());
    // This view points into key_, which a nested object's keys may overwrite; compare or copy the
    // key before reading the member's value.
    key = key_;
  }
  SkipSpace();
  if (pos_ >= text_.size() || text_[pos_] != ':') return Fail(SyntaxError("':'"));
  ++pos_;
  return true;
}

Result<void> Reader::BeginArray() {
  if (Peek() != JsonKind::kArray) return Fail(SyntaxError("array"));
  ++pos_;
  after_open_ = true;
  return {};
}

// Does not look past the comma: for "[1,]" it yields true, and the caller's read of the element
// then fails on ']'.
Result<bool> Reader::NextElement() {
  SkipSpace();
  if (pos_ < text_.size() && text_[pos_] == ']') {
    ++pos_;
    after_open_ = false;
    return false;
  }
  if (!after_open_) {
    if (pos_ >= text_.size() || text_[pos_] != ',') return Fail(SyntaxError("',' or ']'"));
    ++pos_;
  }
  after_open_ = false;
  return true;
}

// Call it after the top-level value, since the other readers ignore text that follows theirs.
Result<void> Reader::Finish() {
  SkipSpace();
  if (pos_ != text_.size()) return Fail(SyntaxError("end of input"));
  return {};
}

}  // namespace jw::record
