/*
 * Renders attribute values, times, signal numbers and strings as text, and builds the Value kinds
 * that have no constructor of their own. AppendTextAttrs flattens groups into dotted keys and
 * passes the other values to AppendValueText, which recurses into lists and maps and applies
 * quoting once, at the outermost level. Times are split into seconds and nanoseconds, and the
 * calendar part comes from a per-thread cache. JSON strings take a separate path that also checks
 * UTF-8. The Append functions add to the end of the caller's string and never clear it.
 */
#include "utils/log/text.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>

#include "utils/time/duration.h"

namespace jw::log {

// Groups and maps use the same storage and differ only in kind_, which decides whether
// AppendTextAttrs spreads the members over dotted keys or prints one value.
Value Value::Group(Attrs attrs) {
  Value v;
  v.kind_ = Kind::Group;
  v.data_ = std::shared_ptr<const Attrs>(std::make_shared<Attrs>(std::move(attrs)));
  return v;
}

// Entries are stored in the order given; no sorting happens here.
Value Value::Map(Attrs entries) {
  Value v;
  v.kind_ = Kind::Map;
  v.data_ = std::shared_ptr<const Attrs>(std::make_shared<Attrs>(std::move(entries)));
  return v;
}

// Shares the int64_t storage of Int, so kind_ alone tells a signal from a plain number. AsSignal
// can narrow it back without loss because it came from an int.
Value Value::Signal(int signal_number) {
  Value v;
  v.kind_ = Kind::Signal;
  v.data_ = static_cast<int64_t>(signal_number);
  return v;
}

std::string SignalName(int signal_number) {
  // sigdescr_np, unlike strsignal, is thread-safe.
  const char* text = ::sigdescr_np(signal_number);
  if (text == nullptr) return "signal " + std::to_string(signal_number);
  std::string name(text);
  // Only the first letter changes, as in "User defined signal 2" to "user defined signal 2". The
  // cast matters because tolower is undefined for negative char values.
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

// An empty string counts as needing quotes, so that it shows as s="" and not as a bare "s=". Bytes
// from 0x80 up and a lone backslash do not trigger quoting.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
  }
  return false;
}

namespace {

// The escapes that quoted text and JSON strings share; false for any other byte.
bool AppendShortEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return true;
    case '\\':
      out += "\\\\";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    default:
      return false;
  }
}

}  // namespace

// Remaining control bytes become two-digit hex, so 0x1b is written as \x1b. Bytes from 0x80 up are
// copied without a UTF-8 check. Iterating as unsigned char keeps those bytes from looking negative
// and passing the "below 0x20" test.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    if (AppendShortEscape(out, c)) continue;
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
size_t Utf8SequenceLength(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte unchecked, so `s` must not be empty.
  unsigned char lead = byte(0);
  size_t n;
  unsigned char low = 0x80, high = 0xbf;  // bounds of the second byte
  // 0xc0 and 0xc1 are left out because they could only begin overlong forms. Continuation bytes,
  // leads above 0xf4 and ASCII fall through to 0.
  if (lead >= 0xc2 && lead <= 0xdf) {
    n = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    n = 3;
    if (lead == 0xe0) low = 0xa0;   // overlong
    if (lead == 0xed) high = 0x9f;  // surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    n = 4;
    if (lead == 0xf0) low = 0x90;   // overlong
    if (lead == 0xf4) high = 0x8f;  // beyond U+10FFFF
  } else {
    return 0;
  }
  // The size test comes first so that the later bytes exist when they are read. Example: ED A0 80
  // would encode a surrogate; its lead sets high to 0x9f, A0 exceeds that, and the result is 0.
  if (s.size() < n || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return n;
}

}  // namespace

// Printable ASCII other than the quote and the backslash: copied as it is.
constexpr std::array<bool, 256> kPlainJSONByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7f; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// Bytes that need no change are gathered into a run and copied in one go when an escape or the end
// is reached. For a, newline, b: the newline at index 1 flushes "a", its escape is added, start
// becomes 2, and the final append writes "b".
void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;  // of the run of bytes copied as they are
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (kPlainJSONByte[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (size_t n = Utf8SequenceLength(s.substr(i)); n > 0) {
        // A valid sequence stays in the current run and is skipped whole, so its continuation
        // bytes are not examined as leads.
        i += n;
        continue;
      }
    }
    out.append(s.data() + start, i - start);
    if (!AppendShortEscape(out, c)) {
      if (c >= 0x80) {
        // Only one byte is consumed per replacement, so a cut-off sequence such as E2 82 at the
        // end gives two of them.
        out += "\\ufffd";  // a byte that is not part of valid UTF-8
      } else {
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
      }
    }
    start = ++i;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

namespace {

// The broken-down local time of one second, kept per thread: records come
// many to a second, and localtime_r takes a process-wide lock.
struct LocalSecond {
  // A value no real record should have, so the first lookup misses even for second 0 of the epoch.
  std::time_t seconds = std::numeric_limits<std::time_t>::min();
  std::tm tm{};
  char date_time[32] = {};  // "2026-12-13T22:55:32"
  char offset[8] = {};      // "+01:00" or "Z"
};

// The reference points into the calling thread's cache and its contents change on that thread's
// next call for another second, so use it before then and do not store it.
const LocalSecond& LocalAt(std::time_t seconds) {
  thread_local LocalSecond cache;
  if (cache.seconds == seconds) return cache;
  cache.seconds = seconds;
  localtime_r(&seconds, &cache.tm);
  std::strftime(cache.date_time, sizeof cache.date_time, "%Y-%m-%dT%H:%M:%S", &cache.tm);
  long off = cache.tm.tm_gmtoff;
  if (off == 0) {
    std::strcpy(cache.offset, "Z");
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first, since division and remainder of a negative offset would both be
    // negative. For -12600 this gives '-', 12600 / 3600 = 3 and 210 % 60 = 30, hence "-03:30".
    off = off < 0 ? -off : off;
    // format_to_n writes no terminator. The six characters leave the last bytes of the
    // zero-initialised array untouched, and those end the string.
    fmt::format_to_n(cache.offset, sizeof cache.offset - 1, "{}{:02}:{:02}", sign, off / 3600,
                     (off / 60) % 60);
  }
  return cache;
}

struct SplitTime {
  std::time_t seconds;
  long nanos;
};

SplitTime Split(std::chrono::system_clock::time_point t) {
  // floor, unlike duration_cast, rounds towards the past, which keeps nanos within 0 to 999999999
  // for times before 1970 too: -0.25 s becomes second -1 and 750000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  return {static_cast<std::time_t>(secs.time_since_epoch().count()), static_cast<long>(nanos)};
}

}  // namespace

void AppendRFC3339(std::string& out, std::chrono::system_clock::time_point t, bool exact_millis) {
  SplitTime split = Split(t);
  const LocalSecond& local = LocalAt(split.seconds);
  out += local.date_time;
  if (exact_millis) {
    // Cuts off rather than rounds, so 999999999 ns gives .999 and cannot carry into the next
    // second.
    fmt::format_to(std::back_inserter(out), ".{:03}", split.nanos / 1000000);
  } else if (split.nanos != 0) {
    char digits[16];
    // Nine padded digits, then trailing zeros are dropped: 120000000 ns becomes ".12". The zero
    // case is excluded above, so the trimming loop always meets a non-zero digit.
    auto end = fmt::format_to(digits, "{:09}", split.nanos);
    while (end[-1] == '0') --end;
    out += '.';
    out.append(digits, end);
  }
  out += local.offset;
}

void AppendShortTime(std::string& out, std::chrono::system_clock::time_point t) {
  SplitTime split = Split(t);
  const std::tm& tm = LocalAt(split.seconds).tm;
  // tm_mon counts from 0, hence the + 1. Year and zone offset are left out.
  fmt::format_to(std::back_inserter(out), "{:02}-{:02}|{:02}:{:02}:{:02}.{:03}", tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, split.nanos / 1000000);
}

namespace {

// `text` as it is, or quoted when asked to and it needs it.
void AppendMaybeQuoted(std::string& out, std::string_view text, bool quote) {
  if (quote && NeedsQuoting(text)) {
    AppendQuoted(out, text);
  } else {
    out += text;
  }
}

}  // namespace

// With `quote_strings` false the text goes in unescaped, for callers that quote the surrounding
// text themselves, as the list and map cases do.
void AppendValueText(std::string& out, const Value& value, bool quote_strings) {
  switch (value.kind()) {
    case Value::Kind::Null:
      out += "<nil>";
      break;
    case Value::Kind::String:
      AppendMaybeQuoted(out, value.AsString(), quote_strings);
      break;
    case Value::Kind::Int:
      out += std::to_string(value.AsInt());
      break;
    case Value::Kind::Uint:
      out += std::to_string(value.AsUint());
      break;
    case Value::Kind::Double:
      out += fmt::format("{}", value.AsDouble());
      break;
    case Value::Kind::Bool:
      out += value.AsBool() ? "true" : "false";
      break;
    case Value::Kind::Duration:
      out += DurationText(value.AsDuration());
      break;
    case Value::Kind::Time:
      AppendRFC3339(out, value.AsTime(), /*exact_millis=*/true);
      break;
    case Value::Kind::Signal:
      AppendMaybeQuoted(out, SignalName(value.AsSignal()), quote_strings);
      break;
    case Value::Kind::Error:
      AppendMaybeQuoted(out, value.AsError().Message(), quote_strings);
      break;
    case Value::Kind::List: {
      std::string inner = "[";
      bool first = true;
      for (const Value& item : value.AsList()) {
        if (!first) inner += ' ';
        first = false;
        // Items are added unquoted and the finished text is quoted as a whole; quoting here as
        // well would escape the inner quotes again. Items a and b give [a b], which is quoted for
        // its space, while a single item a gives [a] and stays bare.
        AppendValueText(inner, item, false);
      }
      inner += ']';
      AppendMaybeQuoted(out, inner, quote_strings);
      break;
    }
    case Value::Kind::Map:
    // AppendTextAttrs expands groups before they get here, so in its output this form appears only
    // for a group inside a list or map.
    case Value::Kind::Group: {
      std::string inner = "map[";
      bool first = true;
      for (const Attr& a : value.AsAttrs()) {
        if (!first) inner += ' ';
        first = false;
        inner += a.key;
        inner += ':';
        AppendValueText(inner, a.value, false);
      }
      inner += ']';
      AppendMaybeQuoted(out, inner, quote_strings);
      break;
    }
  }
}

bool IsReservedKey(std::string_view key) {
  return key == "time" || key == "level" || key == "source" || key == "msg";
}

void AppendTextAttrs(std::string& out, std::string_view prefix, const Attrs& attrs,
                     bool rename_reserved) {
  for (const Attr& a : attrs) {
    if (a.value.kind() == Value::Kind::Group) {
      // A group without members leaves no trace in the line, not even its key.
      if (a.value.AsAttrs().empty()) continue;
      std::string nested(prefix);
      // Prefix "g." and key "a" give "g.a." for the members. A group with an empty key adds
      // nothing, so its members appear at the level of the parent.
      if (!a.key.empty()) nested += a.key + ".";
      // Renaming continues only while the prefix is still empty, as in a keyless group at the top,
      // where "msg" would clash with the record's own key. "g.msg" cannot clash.
      AppendTextAttrs(out, nested, a.value.AsAttrs(), rename_reserved && nested.empty());
      continue;
    }
    std::string_view key_prefix = prefix;
    if (rename_reserved && prefix.empty() && IsReservedKey(a.key)) key_prefix = kReservedKeyPrefix;
    out += ' ';
    // Prefix and key are tested apart so that a joined string is built only when quotes are
    // needed. An empty prefix must be skipped, because NeedsQuoting is true for empty text and
    // would put quotes around each unprefixed key.
    if (NeedsQuoting(a.key) || (!key_prefix.empty() && NeedsQuoting(key_prefix))) {
      AppendQuoted(out, std::string(key_prefix) + a.key);
    } else {
      out += key_prefix;
      out += a.key;
    }
    out += '=';
    AppendValueText(out, a.value);
  }
}

}  // namespace jw::log
