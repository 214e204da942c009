/*
 * Holds the typed flags of a command, turns command-line text into their values and renders their
 * help lines. A flag enters a set through Add, which refuses duplicates; from then on the kind of
 * its default decides how Set parses text and how help shows it. Parse errors are returned as a
 * Result and leave the flag as it was. Reset brings a flag back to its default, so the same set
 * can serve several executions.
 */
#include "cli/flag.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace jw::cli {

// Members are initialised in the order the class declares them: default_ copies the parameter
// first, then value_ moves from it. Declaring value_ before default_ would leave default_ with a
// moved-from value.
Flag::Flag(std::string name, std::string shorthand, std::string usage, FlagValue default_value)
    : name_(std::move(name)),
      shorthand_(std::move(shorthand)),
      usage_(std::move(usage)),
      default_(default_value),
      value_(std::move(default_value)) {}

FlagKind Flag::Kind() const {
  // The enumerators must keep the order of the variant's alternatives: index 0 is String, 1 Bool,
  // 2 Int, 3 StringList.
  return static_cast<FlagKind>(default_.index());
}

std::string_view Flag::TypeName() const {
  switch (Kind()) {
    case FlagKind::String:
      return "string";
    case FlagKind::Bool:
      // FlagUsages prints no type word for an empty name.
      return "";
    case FlagKind::Int:
      return "int";
    case FlagKind::StringList:
      return "strings";
  }
  return "";
}

// Each case stores the same alternative the default has, so the typed getters keep working. A
// failed parse returns before anything is changed.
Result<void> Flag::Set(std::string_view text) {
  switch (Kind()) {
    case FlagKind::String:
      value_ = std::string(text);
      break;
    case FlagKind::Bool: {
      auto parsed = ParseBool(text);
      if (!parsed) return Fail(parsed.error());
      value_ = *parsed;
      break;
    }
    case FlagKind::Int: {
      auto parsed = ParseInt(text);
      if (!parsed) return Fail(parsed.error());
      value_ = *parsed;
      break;
    }
    case FlagKind::StringList: {
      auto fields = SplitCSV(text);
      if (!fields) return Fail(fields.error());
      auto& list = std::get<std::vector<std::string>>(value_);
      // Only the first text drops the default: with default [x], "a,b" and then "c" give [a,b,c].
      // An empty first text has no fields but still clears the default. Splitting comes earlier,
      // so a malformed text leaves the list alone.
      if (!list_replaced_) list.clear();
      list.insert(list.end(), fields->begin(), fields->end());
      list_replaced_ = true;
      break;
    }
  }
  changed_ = true;
  return {};
}

void Flag::Reset() {
  value_ = default_;
  changed_ = false;
  // Without this, the first list value of the next execution would be appended to the default.
  // Hidden and required belong to the registration and stay.
  list_replaced_ = false;
}

namespace {

std::string ValueText(const FlagValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return std::to_string(v);
        } else {
          // Elements are joined without quoting, so a single element "a,b" looks like two. An
          // empty list gives "[]".
          return "[" + fmt::format("{}", fmt::join(v, ",")) + "]";
        }
      },
      value);
}

}  // namespace

std::string Flag::ValueString() const {
  return ValueText(value_);
}
std::string Flag::DefaultString() const {
  return ValueText(default_);
}

// Compares within this set only; a flag of the same name in another set is not noticed here. Any
// number of flags may have no shorthand.
Flag& FlagSet::Add(std::unique_ptr<Flag> flag) {
  // Registering a name twice is a programming error of the program itself.
  if (Lookup(flag->Name()) != nullptr ||
      (!flag->Shorthand().empty() && LookupShorthand(flag->Shorthand()) != nullptr) ||
      flag->Shorthand().size() > 1) {
    std::fprintf(stderr, "flag redefined or bad shorthand: %s\n", flag->Name().c_str());
    std::abort();
  }
  // The vector holds pointers, so references handed out earlier stay valid when it grows.
  flags_.push_back(std::move(flag));
  return *flags_.back();
}

// Callers give the default before the usage, but the Flag constructor takes the usage first. The
// same holds for the three functions below.
Flag& FlagSet::String(std::string name, std::string shorthand, std::string default_value,
                      std::string usage) {
  return Add(std::make_unique<Flag>(std::move(name), std::move(shorthand), std::move(usage),
                                    FlagValue(std::move(default_value))));
}

Flag& FlagSet::Bool(std::string name, std::string shorthand, bool default_value,
                    std::string usage) {
  return Add(std::make_unique<Flag>(std::move(name), std::move(shorthand), std::move(usage),
                                    FlagValue(default_value)));
}

Flag& FlagSet::Int(std::string name, std::string shorthand, int64_t default_value,
                   std::string usage) {
  return Add(std::make_unique<Flag>(std::move(name), std::move(shorthand), std::move(usage),
                                    FlagValue(default_value)));
}

Flag& FlagSet::StringList(std::string name, std::string shorthand,
                          std::vector<std::string> default_value, std::string usage) {
  return Add(std::make_unique<Flag>(std::move(name), std::move(shorthand), std::move(usage),
                                    FlagValue(std::move(default_value))));
}

// Names match exactly, including case; an unknown name gives null.
Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->Name() == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::LookupShorthand(std::string_view shorthand) const {
  // Otherwise an empty text would match the first flag that has no shorthand.
  if (shorthand.empty()) return nullptr;
  for (const auto& f : flags_) {
    if (f->Shorthand() == shorthand) return f.get();
  }
  return nullptr;
}

std::vector<Flag*> FlagSet::Sorted() const {
  std::vector<Flag*> out;
  out.reserve(flags_.size());
  for (const auto& f : flags_) out.push_back(f.get());
  // Sorts a list of pointers, so the set itself keeps its order of registration.
  std::sort(out.begin(), out.end(), [](Flag* a, Flag* b) { return a->Name() < b->Name(); });
  return out;
}

namespace {

// The "(default ...)" suffix, only for defaults worth showing.
std::string DefaultSuffix(const Flag& flag) {
  // Empty strings, false, zero and empty lists get no suffix. Strings are quoted, as in (default
  // "info"); numbers and lists are not.
  switch (flag.Kind()) {
    case FlagKind::String:
      if (flag.DefaultString().empty()) return "";
      return fmt::format(" (default \"{}\")", flag.DefaultString());
    case FlagKind::Bool:
      return std::get<bool>(flag.Default()) ? " (default true)" : "";
    case FlagKind::Int:
      return std::get<int64_t>(flag.Default()) == 0 ? ""
                                                    : " (default " + flag.DefaultString() + ")";
    case FlagKind::StringList:
      return std::get<std::vector<std::string>>(flag.Default()).empty()
                 ? ""
                 : " (default " + flag.DefaultString() + ")";
  }
  return "";
}

}  // namespace

std::string FlagUsages(const std::vector<Flag*>& flags) {
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const Flag* flag : flags) {
    // Skipped before the width is measured, so a hidden flag cannot widen the column.
    if (flag->Hidden()) continue;
    // Both forms take eight characters before the name, so names line up with or without a
    // shorthand.
    std::string left = flag->Shorthand().empty() ? "      --" : "  -" + flag->Shorthand() + ", --";
    left += flag->Name();
    if (!flag->TypeName().empty()) {
      left += ' ';
      left += flag->TypeName();
    }
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), flag->Usage() + DefaultSuffix(*flag));
  }
  std::string out;
  for (const auto& [left, right] : lines) {
    out += left;
    // The widest entry gets three spaces, shorter ones more: beside "  -l, --level string" (20), "
    // --dry" (11) gets 20 - 11 + 3 = 12.
    out.append(width - left.size() + 3, ' ');
    out += right;
    out += '\n';
  }
  return out;
}

Result<std::vector<std::string>> SplitCSV(std::string_view text) {
  std::vector<std::string> fields;
  if (text.empty()) return fields;
  size_t i = 0;
  const size_t n = text.size();
  while (true) {
    std::string field;
    // A quote opens a quoted field only as its very first character; in `a, "b"` the space makes
    // it a bare quote and thus an error.
    if (i < n && text[i] == '"') {
      size_t start = i;
      ++i;
      while (true) {
        if (i >= n) {
          return Fail(fmt::format("parse error in \"{}\": missing closing quote at column {}", text,
                                  start + 1));
        }
        if (text[i] == '"') {
          // A doubled quote stands for one: `"a""b"` gives a"b. Commas and line breaks inside the
          // quotes are kept.
          if (i + 1 < n && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += text[i++];
      }
      // After the closing quote only a comma, a line break or the end may follow, so `"a"b` fails.
      if (i < n && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
        return Fail(
            fmt::format("parse error in \"{}\": extraneous or missing \" in quoted-field", text));
      }
    } else {
      while (i < n && text[i] != ',' && text[i] != '\n') {
        if (text[i] == '"') {
          return Fail(fmt::format("parse error in \"{}\": bare \" in non-quoted-field", text));
        }
        field += text[i++];
      }
      // Drops the carriage return of a CRLF line end; one elsewhere in the field stays.
      if (!field.empty() && field.back() == '\r' && (i >= n || text[i] == '\n')) field.pop_back();
    }
    fields.push_back(std::move(field));
    // One record only: a line break ends it.
    if (i >= n || text[i] != ',') break;
    // The loop runs once more even at the end of the text, so "a," gives "a" and an empty field.
    ++i;
  }
  return fields;
}

Result<bool> ParseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  // Compares the whole text, so "tRUE" or " true" is an error.
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) return false;
  return Fail(fmt::format("parsing \"{}\": invalid syntax", text));
}

Result<int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" stays decimal. "0x1F" is 31 and "017" is 15, while "08" fails because 8 is no octal
  // digit.
  if (digits.size() > 1 && digits[0] == '0') {
    char p = digits[1];
    if (p == 'x' || p == 'X') {
      base = 16, digits.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8, digits.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2, digits.remove_prefix(2);
    } else {
      base = 8, digits.remove_prefix(1);
    }
  }
  // Parsed unsigned and without the sign, so that the magnitude of the smallest int64_t fits. A
  // second sign, as in "--5", is rejected.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // Catches a bare prefix such as "0x" and trailing characters as in "12a". For too large a
  // number, from_chars still consumes all digits, so that case goes on to the range check.
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    return Fail(fmt::format("parsing \"{}\": invalid syntax", text));
  }
  // The negative side reaches one further: 9223372036854775808 against 9223372036854775807.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || magnitude > limit) {
    return Fail(fmt::format("parsing \"{}\": value out of range", text));
  }
  // The smallest value is returned directly, since its magnitude has no positive int64_t to
  // negate.
  if (negative)
    return magnitude == limit ? std::numeric_limits<int64_t>::min()
                              : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

}  // namespace jw::cli
