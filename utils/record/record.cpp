/*
 * Non-template helpers that the templates in record.h call for number parsing, decode errors,
 * undeclared members, debug text and difference lines. While decoding, ReadMemberImpl pushes a
 * field's key on the DecodePath and pops it afterwards, so an error built in between names the
 * field it arose in.
 */
#include "utils/record/record.h"

#include <fmt/format.h>

namespace jw::record {

void Codec<RawJSON>::Text(std::string& out, const RawJSON& v) {
  out.push_back('[');
  bool first = true;
  for (char c : v.Bytes()) {
    if (!first) out.push_back(' ');
    first = false;
    // Without the cast, bytes from 0x80 up would print as negative numbers where char is signed.
    out += std::to_string(static_cast<unsigned char>(c));
  }
  out.push_back(']');
}

namespace detail {

namespace {
bool IsIntegerText(std::string_view number) {
  return number.find_first_of(".eE") == std::string_view::npos;
}
}  // namespace

Result<std::int64_t> ParseInt(std::string_view number, std::int64_t min, std::int64_t max,
                              std::string_view type) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // from_chars stops at the first character it cannot use: `1.5` gives 1 with `end` at the dot, so
  // success alone is not enough. For an int8 field, 300 parses but exceeds `max` 127.
  if (!IsIntegerText(number) || ec != std::errc() || end != number.data() + number.size() ||
      value < min || value > max) {
    return Fail(Errorf("number {} is not a valid {}", number, type));
  }
  return value;
}

Result<std::uint64_t> ParseUint(std::string_view number, std::uint64_t max, std::string_view type) {
  std::uint64_t value = 0;
  // For an unsigned target from_chars takes no minus sign, so `-1` fails instead of wrapping.
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (!IsIntegerText(number) || ec != std::errc() || end != number.data() + number.size() ||
      value > max) {
    return Fail(Errorf("number {} is not a valid {}", number, type));
  }
  return value;
}

Result<double> ParseDouble(std::string_view number) {
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // A number beyond double's range, such as `1e999`, sets `ec` and is refused.
  if (ec != std::errc() || end != number.data() + number.size()) {
    return Fail(Errorf("number {} is not a valid float64", number));
  }
  return value;
}

void AppendDouble(std::string& out, double v) {
  fmt::format_to(std::back_inserter(out), "{}", v);
}

std::string DecodePath::Text() const {
  std::string out;
  // Map keys and sequence positions are not pushed, so an error inside one shows the path of the
  // enclosing field.
  for (std::string_view key : keys) {
    if (!out.empty()) out.push_back('.');
    out += key;
  }
  return out;
}

Error TypeError(Reader& r, const DecodePath& path, std::string_view type) {
  Error cause = r.SyntaxError(type);
  if (path.keys.empty()) return Errorf("json: {}", cause.Message());
  return Errorf("json: field {}: {}", path.Text(), cause.Message());
}

Error ValueError(const DecodePath& path, const Error& cause) {
  if (path.keys.empty()) return Errorf("json: {}", cause);
  return Errorf("json: field {}: {}", path.Text(), cause);
}

Result<void> CaptureRemainder(Reader& r, nlohmann::json& remainder, std::string_view key) {
  auto raw = r.ReadRaw();
  if (!raw) return Fail(raw.error());
  auto value = nlohmann::json::parse(*raw, nullptr, false);
  if (value.is_discarded()) return Fail(Errorf("json: member {} is not valid JSON", key));
  // A remainder starts as null and becomes an object at the first undeclared member; a repeated
  // key then overwrites the earlier value.
  if (!remainder.is_object()) remainder = nlohmann::json::object();
  remainder[std::string(key)] = std::move(value);
  return {};
}

std::string JoinPath(std::string_view path, std::string_view name) {
  // A top-level name gets no leading dot.
  if (path.empty()) return std::string(name);
  std::string out;
  out.reserve(path.size() + 1 + name.size());
  out += path;
  out.push_back('.');
  out += name;
  return out;
}

void AddLine(std::vector<std::string>& lines, std::string_view path, std::string_view newer,
             std::string_view older) {
  lines.push_back(fmt::format("{}: {} != {}", path, newer, older));
}

}  // namespace detail
}  // namespace jw::record
