/*
 * Converts configuration text to and from one nested Value, choosing the format by file extension.
 * DecodeConfig passes the text to the reader for that format and accepts the result only when its
 * top level is an object; parse failures come back as Result errors. EncodeConfig first walks the
 * settings for content the chosen format cannot carry, names the key path where it finds some, and
 * only then writes. The two dotenv checks must keep their order, because the second renders list
 * items as text, which the first makes possible. The regular expressions are the only state kept
 * between calls.
 */
#include "cli/codec.h"

#include <fmt/format.h>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>

#include "cli/flag.h"
#include "utils/strings/strings.h"

namespace jw::cli {

namespace {

// ---- json -------------------------------------------------------------------

Result<Value> DecodeJSON(std::string_view text) {
  // The parser reports bad input by throwing; turning that into a Fail keeps the exception from
  // reaching callers of DecodeConfig.
  try {
    return Value::parse(text);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

// ---- toml -------------------------------------------------------------------

Value FromTOML(const toml::node& node) {
  // Containers recurse, so the call depth follows the nesting of the file. The typed scalar tests
  // must stay ahead of the text fallback at the end, which would otherwise turn 8080 into "8080".
  if (const auto* table = node.as_table()) {
    Value out = Value::object();
    for (const auto& [key, child] : *table) out[std::string(key.str())] = FromTOML(child);
    return out;
  }
  if (const auto* array = node.as_array()) {
    Value out = Value::array();
    for (const auto& child : *array) out.push_back(FromTOML(child));
    return out;
  }
  if (const auto* s = node.as_string()) return s->get();
  if (const auto* i = node.as_integer()) return i->get();
  if (const auto* d = node.as_floating_point()) return d->get();
  if (const auto* b = node.as_boolean()) return b->get();
  // Dates and times keep their TOML text.
  std::ostringstream text;
  // Only date, time and date-time nodes get this far. visit hands over the concrete node and its
  // stream operator prints it, so 07:32:00 becomes the string "07:32:00". ToTOML would later write
  // that as a quoted string, not as a time.
  node.visit([&](const auto& v) { text << v; });
  return text.str();
}

// toml++ has two interfaces, chosen by TOML_EXCEPTIONS: parse either throws parse_error or returns
// a result that has to be tested. Both branches build the same message with line and column, so a
// change to one belongs in the other too.
Result<Value> DecodeTOML(std::string_view text) {
#if TOML_EXCEPTIONS
  try {
    toml::table table = toml::parse(text);
    return FromTOML(table);
  } catch (const toml::parse_error& e) {
    return Fail(fmt::format("{} (line {}, column {})", e.description(), e.source().begin.line,
                            e.source().begin.column));
  }
#else
  toml::parse_result result = toml::parse(text);
  if (!result) {
    const auto& e = result.error();
    return Fail(fmt::format("{} (line {}, column {})", e.description(), e.source().begin.line,
                            e.source().begin.column));
  }
  return FromTOML(result.table());
#endif
}

// Declared ahead because the two functions call each other: ToTOMLTable for its children, ToTOML
// for nested objects.
std::unique_ptr<toml::node> ToTOML(const Value& value);

toml::table ToTOMLTable(const Value& value) {
  toml::table table;
  for (const auto& [key, child] : value.items()) {
    if (child.is_null()) continue;  // TOML has no null
    auto node = ToTOML(child);
    // insert moves the contents out of the node, and the unique_ptr frees the emptied shell at the
    // end of the round. Dereferencing needs no test, since ToTOML returns a node on each of its
    // paths.
    table.insert(key, std::move(*node));
  }
  return table;
}

std::unique_ptr<toml::node> ToTOML(const Value& value) {
  switch (value.type()) {
    case Value::value_t::object:
      return std::make_unique<toml::table>(ToTOMLTable(value));
    case Value::value_t::array: {
      auto array = std::make_unique<toml::array>();
      for (const auto& item : value) {
        // Dropping a null closes the gap: [1, null, 3] is written as [1, 3], so later items change
        // their index.
        if (item.is_null()) continue;
        auto node = ToTOML(item);
        array->push_back(std::move(*node));
      }
      return array;
    }
    case Value::value_t::string:
      return std::make_unique<toml::value<std::string>>(value.get<std::string>());
    case Value::value_t::boolean:
      return std::make_unique<toml::value<bool>>(value.get<bool>());
    case Value::value_t::number_integer:
      return std::make_unique<toml::value<int64_t>>(value.get<int64_t>());
    case Value::value_t::number_unsigned:
      return std::make_unique<toml::value<int64_t>>(static_cast<int64_t>(value.get<uint64_t>()));
    case Value::value_t::number_float:
      return std::make_unique<toml::value<double>>(value.get<double>());
    // Both callers filter out nulls before they get here, so no null setting is written as an
    // empty string.
    default:
      return std::make_unique<toml::value<std::string>>("");
  }
}

// ---- yaml -------------------------------------------------------------------

// Plain scalars resolve like YAML 1.2's core schema; quoted ones stay text.
Value ResolveScalar(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  const std::string& tag = node.Tag();
  // yaml-cpp tags a quoted scalar "!" and a plain one "?", so the tag is what tells a quoted
  // "true" from a bare true. An explicit !!str has the same effect as quotes.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return text;
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return nullptr;
  }
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  static const std::regex kInt("[-+]?[0-9]+|0x[0-9a-fA-F]+|0o[0-7]+");
  if (std::regex_match(text, kInt)) {
    // ParseInt gets the digits without a plus sign or leading zeros: "+007" becomes "7" and
    // "-0012" becomes "-12". One digit is kept, so "000" gives "0", and "0x1F" keeps its zero
    // because an x follows it.
    std::string_view digits = text;
    if (digits.starts_with("+")) digits.remove_prefix(1);
    bool negative = digits.starts_with("-");
    if (negative) digits.remove_prefix(1);
    while (digits.size() > 1 && digits[0] == '0' && std::isdigit(digits[1]))
      digits.remove_prefix(1);
    // When ParseInt returns nothing, the text falls through: plain decimal digits also match
    // kFloat below and become a double, while a form with 0x or 0o matches nothing further and
    // stays text.
    if (auto v = ParseInt(std::string(negative ? "-" : "") + std::string(digits))) return *v;
  }
  // The mantissa may start or end with a point but needs a digit: ".5", "5." and "1e3" match,
  // while "." and "1.2.3" do not and end up as text.
  static const std::regex kFloat("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
  // strtod, not stod: a number beyond the range of double reads as infinity
  // (or zero) instead of throwing.
  if (std::regex_match(text, kFloat)) return std::strtod(text.c_str(), nullptr);
  if (text == ".inf" || text == ".Inf" || text == ".INF" || text == "+.inf") return HUGE_VAL;
  if (text == "-.inf" || text == "-.Inf" || text == "-.INF") return -HUGE_VAL;
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return NAN;
  return text;
}

// Converts depth first. The first child that fails ends the whole conversion and its error is
// passed up unchanged, so no partial Value comes back.
Result<Value> FromYAML(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      Value out = Value::object();
      for (const auto& entry : node) {
        // Value keys are strings, so a list or map used as a key cannot be kept. A scalar key
        // keeps its written text without going through ResolveScalar: the key 1 becomes "1", not a
        // number.
        if (!entry.first.IsScalar()) return Fail("yaml: mapping key is not a scalar");
        auto child = FromYAML(entry.second);
        if (!child) return child;
        out[entry.first.Scalar()] = std::move(*child);
      }
      return out;
    }
    case YAML::NodeType::Sequence: {
      Value out = Value::array();
      for (const auto& item : node) {
        auto child = FromYAML(item);
        if (!child) return child;
        out.push_back(std::move(*child));
      }
      return out;
    }
    case YAML::NodeType::Scalar:
      return ResolveScalar(node);
    default:
      return Value(nullptr);
  }
}

Result<Value> DecodeYAML(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    // An empty document counts as having no settings. The empty object passes the top-level check
    // in DecodeConfig, where a null would be refused.
    if (!root.IsDefined() || root.IsNull()) return Value::object();
    return FromYAML(root);
  } catch (const std::exception& e) {
    return Fail(fmt::format("yaml: {}", e.what()));
  }
}

// Asks the reader itself: a text that ResolveScalar would turn into something other than a string
// needs quotes. "true", "012" and "1e999" need them, "1.2.3" does not. As both directions share
// the rules, a new plain form added to ResolveScalar is quoted without a change here.
bool NeedsYAMLQuotes(const std::string& text) {
  YAML::Node probe(text);
  return !ResolveScalar(probe).is_string() || text.empty();
}

// Each Begin must be matched by its End, and each key followed by exactly one value. Errors are
// not returned from here: the emitter records them, and EncodeYAML tests it once after the whole
// walk.
void EmitYAML(YAML::Emitter& out, const Value& value) {
  switch (value.type()) {
    case Value::value_t::object:
      out << YAML::BeginMap;
      for (const auto& [key, child] : value.items()) {
        out << YAML::Key << key << YAML::Value;
        EmitYAML(out, child);
      }
      out << YAML::EndMap;
      break;
    case Value::value_t::array:
      // The style holds for the next sequence only and writes an empty list as [], which reads
      // back as an empty list.
      if (value.empty()) out << YAML::Flow;
      out << YAML::BeginSeq;
      for (const auto& item : value) EmitYAML(out, item);
      out << YAML::EndSeq;
      break;
    case Value::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      if (NeedsYAMLQuotes(s)) out << YAML::DoubleQuoted;
      out << s;
      break;
    }
    case Value::value_t::boolean:
      out << (value.get<bool>() ? "true" : "false");
      break;
    case Value::value_t::number_integer:
      out << value.get<int64_t>();
      break;
    case Value::value_t::number_unsigned:
      out << value.get<uint64_t>();
      break;
    case Value::value_t::number_float:
      out << value.get<double>();
      break;
    default:
      out << YAML::Null;
  }
}

Result<std::string> EncodeYAML(const Value& value) {
  YAML::Emitter out;
  out.SetIndent(2);
  EmitYAML(out, value);
  if (!out.good()) return Fail(fmt::format("yaml: {}", out.GetLastError()));
  return std::string(out.c_str()) + "\n";
}

// ---- dotenv -----------------------------------------------------------------

// Blanks around dotenv keys and values (lines are already split).
constexpr std::string_view kBlanks = " \t\r";

// Expects raw to be trimmed already, so that its first character decides the form. Double quotes
// understand backslash escapes and single quotes take everything literally: "a\nb" holds a line
// break, 'a\nb' a backslash and an n.
Result<std::string> DotenvValue(std::string_view raw, size_t line_number) {
  if (raw.empty()) return std::string();
  char quote = raw.front();
  if (quote == '"' || quote == '\'') {
    std::string value;
    size_t i = 1;
    // Ends at the first matching quote that is not escaped; the other kind of quote is ordinary
    // text. Reaching the end of raw means the quote was not closed. Lines are split beforehand, so
    // a quoted value cannot continue on the next line.
    for (; i < raw.size() && raw[i] != quote; ++i) {
      if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) {
        char next = raw[++i];
        value += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
      } else {
        value += raw[i];
      }
    }
    if (i >= raw.size()) {
      return Fail(fmt::format("dotenv: line {}: missing closing quote", line_number));
    }
    // Past the closing quote only blanks or a comment may follow: "a" # note is accepted, while
    // "a"b is an error rather than being cut off silently.
    std::string_view rest = Trim(raw.substr(i + 1), kBlanks);
    if (!rest.empty() && rest.front() != '#') {
      return Fail(fmt::format("dotenv: line {}: unexpected text after quoted value", line_number));
    }
    return value;
  }
  // Unquoted: a blank followed by "#" starts a comment.
  auto comment = raw.find(" #");
  return std::string(Trim(raw.substr(0, comment), kBlanks));
}

// Yields a flat object of strings: a joined key such as log-level stays one key, and "8080" stays
// text. When a key occurs twice, the last line wins.
Result<Value> DecodeDotenv(std::string_view text) {
  Value out = Value::object();
  size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    // The last line may lack its newline: find then gives npos, the rest is taken whole and text
    // becomes empty, which ends the loop. The "\r" in kBlanks removes the remainder of a CRLF
    // ending.
    auto end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end), kBlanks);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = Trim(line.substr(7), kBlanks);
    auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      return Fail(fmt::format("dotenv: line {}: expected KEY=value", line_number));
    }
    std::string key(Trim(line.substr(0, eq), kBlanks));
    auto value = DotenvValue(Trim(line.substr(eq + 1), kBlanks), line_number);
    if (!value) return Fail(value.error());
    out[key] = std::move(*value);
  }
  return out;
}

// Gives the text before quoting. Strings are copied byte for byte and nested lists are joined with
// blanks, while numbers, booleans and records use their JSON form. dump throws on text that is not
// UTF-8, so records in lists must have been checked before this is called.
std::string DotenvText(const Value& value) {
  switch (value.type()) {
    case Value::value_t::string:
      return value.get<std::string>();
    case Value::value_t::null:
      return "";
    case Value::value_t::array: {
      // Lists read back through the store's text-to-list rule (split at blanks).
      std::vector<std::string> items;
      for (const auto& item : value) items.push_back(DotenvText(item));
      return fmt::format("{}", fmt::join(items, " "));
    }
    default:
      return value.dump();
  }
}

// Text stays bare only if each character is in the short list below; blanks, "#" and quotes all
// lead to double quotes, so a "b" is written as "a \"b\"". An empty text has no character to
// object to and gives KEY= with nothing after it, which reads back as an empty string.
std::string DotenvQuote(const std::string& text) {
  bool plain = std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/' || c == ':' ||
           c == ',' || c == '@' || c == '+';
  });
  if (plain) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      // A real line break would end the line for DecodeDotenv, so it is written as an escape that
      // DotenvValue turns back.
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void FlattenDotenv(const Value& value, const std::string& prefix, std::string_view delimiter,
                   std::vector<std::pair<std::string, std::string>>& out) {
  // Descends through objects and adds one entry per leaf: {"log": {"level": "info"}} with the
  // delimiter "-" gives log-level and info. An empty object adds nothing and so leaves no trace in
  // the output.
  for (const auto& [key, child] : value.items()) {
    std::string path = prefix.empty() ? key : prefix + std::string(delimiter) + key;
    if (child.is_object()) {
      FlattenDotenv(child, path, delimiter, out);
    } else {
      out.emplace_back(path, DotenvQuote(DotenvText(child)));
    }
  }
}

std::string EncodeDotenv(const Value& value, std::string_view delimiter) {
  std::vector<std::pair<std::string, std::string>> lines;
  FlattenDotenv(value, "", delimiter, lines);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& [key, text] : lines) out += key + "=" + text + "\n";
  return out;
}

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or
// code points beyond U+10FFFF).
bool IsUtf8(std::string_view text) {
  // Indexed by the number of continuation bytes, this is the smallest code point that needs that
  // length. C0 80 decodes to 0 with one continuation byte, which is below 0x80, so it is refused
  // as overlong.
  static constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
  for (size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    uint32_t code = 0;
    if (byte < 0x80) {
      ++i;
      continue;
    } else if ((byte & 0xe0) == 0xc0) {
      extra = 1;
      code = byte & 0x1f;
    } else if ((byte & 0xf0) == 0xe0) {
      extra = 2;
      code = byte & 0x0f;
    } else if ((byte & 0xf8) == 0xf0) {
      extra = 3;
      code = byte & 0x07;
    } else {
      return false;
    }
    // Keeps text[i + k] below within bounds, as the lead byte and its extra bytes must all be
    // there. For a text ending in C3, one byte is left and extra is 1, so 1 <= 1 refuses it.
    if (text.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    if (code < kSmallest[extra] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// The key path of the first key or text that is not UTF-8, which json, toml
// and yaml cannot hold.
std::optional<std::string> NonUtf8Setting(const Value& value, const std::string& path,
                                          std::string_view delimiter) {
  // List items are checked under the path of their list, as they have no key of their own.
  // Numbers, booleans and nulls hold no text and fall through to nullopt.
  if (value.is_string()) {
    if (!IsUtf8(value.get_ref<const std::string&>())) return path;
  } else if (value.is_object()) {
    for (const auto& [key, child] : value.items()) {
      std::string child_path = path.empty() ? key : path + std::string(delimiter) + key;
      if (!IsUtf8(key)) return child_path;
      if (auto found = NonUtf8Setting(child, child_path, delimiter)) return found;
    }
  } else if (value.is_array()) {
    for (const auto& item : value) {
      if (auto found = NonUtf8Setting(item, path, delimiter)) return found;
    }
  }
  return std::nullopt;
}

// The key path of the first list holding a record (which the dotenv form
// writes as JSON text) with a key or text that is not UTF-8.
std::optional<std::string> NonUtf8RecordInList(const Value& value, const std::string& path,
                                               std::string_view delimiter) {
  if (value.is_object()) {
    for (const auto& [key, child] : value.items()) {
      std::string child_path = path.empty() ? key : path + std::string(delimiter) + key;
      if (auto found = NonUtf8RecordInList(child, child_path, delimiter)) return found;
    }
  } else if (value.is_array()) {
    for (const auto& item : value) {
      // Plain strings in a list are let through even if they are not UTF-8, since DotenvText
      // copies them unchanged; only records go through dump. The path reported is that of the
      // list, not the one inside the record.
      if (item.is_object() && NonUtf8Setting(item, path, delimiter)) return path;
      if (auto found = NonUtf8RecordInList(item, path, delimiter)) return found;
    }
  }
  return std::nullopt;
}

// The key path of the first list that the dotenv form cannot keep apart: it
// is read back split at white space, so an item that is empty or holds
// white space would come back as another number of items.
std::optional<std::string> AmbiguousListSetting(const Value& value, const std::string& path,
                                                std::string_view delimiter) {
  if (value.is_object()) {
    for (const auto& [key, child] : value.items()) {
      std::string child_path = path.empty() ? key : path + std::string(delimiter) + key;
      if (auto found = AmbiguousListSetting(child, child_path, delimiter)) return found;
    }
  } else if (value.is_array()) {
    for (const auto& item : value) {
      // Tests the rendered text, so nested lists count too: in ["a", ["b", "c"]] the second item
      // renders as "b c" and the list is refused. A null renders as empty and is refused as well.
      std::string text = DotenvText(item);
      if (text.empty() || text.find_first_of(" \t\n\v\f\r") != std::string::npos) return path;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<Value> DecodeConfig(std::string_view ext, std::string_view text) {
  Result<Value> decoded;
  if (ext == "json") {
    decoded = DecodeJSON(text);
  } else if (ext == "toml") {
    decoded = DecodeTOML(text);
  } else if (ext == "yaml" || ext == "yml") {
    decoded = DecodeYAML(text);
  } else if (ext == "dotenv" || ext == "env") {
    decoded = DecodeDotenv(text);
  } else {
    return Fail(fmt::format("unsupported config type \"{}\"", ext));
  }
  // A failed decode keeps its own message. Valid input such as the JSON text [1, 2] is refused
  // here, so a successful result always holds an object.
  if (decoded && !decoded->is_object()) return Fail("configuration is not a table of settings");
  return decoded;
}

Result<std::string> EncodeConfig(std::string_view ext, const Value& settings,
                                 std::string_view delimiter) {
  if (ext == "dotenv" || ext == "env") {
    if (auto key = NonUtf8RecordInList(settings, "", delimiter)) {
      return Fail(fmt::format(
          "the setting \"{}\" cannot be shown as {}: a record in the list is not valid UTF-8", *key,
          ext));
    }
    if (auto key = AmbiguousListSetting(settings, "", delimiter)) {
      return Fail(fmt::format(
          "the setting \"{}\" cannot be shown as {}: the form reads a list split at white "
          "space, and an item of this list is empty or holds white space",
          *key, ext));
    }
    return EncodeDotenv(settings, delimiter);
  }
  if (ext == "json" || ext == "toml" || ext == "yaml" || ext == "yml") {
    // Has to come before the writers: dump(2) below would throw on such bytes, whereas this
    // returns an error naming the setting.
    if (auto key = NonUtf8Setting(settings, "", delimiter)) {
      return Fail(fmt::format(
          "the setting \"{}\" cannot be shown as {}: it is not valid UTF-8 (the env form "
          "shows it)",
          *key, ext));
    }
  }
  if (ext == "json") return settings.dump(2) + "\n";
  if (ext == "toml") {
    std::ostringstream out;
    out << ToTOMLTable(settings) << "\n";
    return out.str();
  }
  if (ext == "yaml" || ext == "yml") return EncodeYAML(settings);
  return Fail(fmt::format("unsupported config type \"{}\"", ext));
}

// Keys that differ only in case fall together: {"Port": 1, "port": 2} leaves a single "port" with
// the value that comes later in iteration order. Records inside lists are converted as well, while
// string values keep their case.
Value LowerKeys(const Value& value) {
  if (value.is_object()) {
    Value out = Value::object();
    for (const auto& [key, child] : value.items()) out[AsciiLower(key)] = LowerKeys(child);
    return out;
  }
  if (value.is_array()) {
    Value out = Value::array();
    for (const auto& item : value) out.push_back(LowerKeys(item));
    return out;
  }
  return value;
}

}  // namespace jw::cli
