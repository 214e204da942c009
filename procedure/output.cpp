#include "procedure/output.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <span>
#include <utility>

#include "utils/record/json_reader.h"

namespace jw::procedure {
namespace {

using Json = nlohmann::json;
using record::JsonKind;

constexpr std::string_view kNoOutput = "NoOutput";
constexpr std::string_view kNotParsable = "NotParsable";
constexpr std::string_view kNoStatus = "NoStatus";
constexpr std::string_view kNotReady = "ovix/not-ready";
constexpr std::string_view kOvix = "ovix";

// Values that are decoded (not skipped) nest at most this deep: they are
// encoded again, by code that recurses.
constexpr int kMaxValueDepth = 1000;

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    for (size_t k = 1; k <= len; ++k) {
      if (i + k >= text.size()) return false;
      auto next = static_cast<unsigned char>(text[i + k]);
      if (next < (k == 1 ? lo : 0x80) || next > (k == 1 ? hi : 0xBF)) return false;
    }
    i += len + 1;
  }
  return true;
}

// Member names match field names without regard to case. Besides ASCII, two
// characters fold to letters of our field names: U+017F (long s) and U+212A
// (Kelvin sign).
bool NameMatches(std::string_view member, std::string_view field) {
  size_t i = 0;
  for (char want : field) {
    if (i >= member.size()) return false;
    if (std::tolower(static_cast<unsigned char>(member[i])) == want) {
      ++i;
    } else if (want == 's' && member.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (want == 'k' && member.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == member.size();
}

// A JSON number. Integers keep their exact value (as doubles they would be
// written back as 3.0, and lose precision beyond 2^53); other numbers are
// doubles, and one that does not fit a double is refused.
std::optional<Json> NumberValue(std::string_view text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (text.find_first_of(".eE") == std::string_view::npos) {
    int64_t signed_value = 0;
    if (auto [end, ec] = std::from_chars(first, last, signed_value);
        ec == std::errc() && end == last) {
      return Json(signed_value);
    }
    uint64_t unsigned_value = 0;
    if (auto [end, ec] = std::from_chars(first, last, unsigned_value);
        ec == std::errc() && end == last) {
      return Json(unsigned_value);
    }
  }
  double number = 0;
  auto [end, ec] = std::from_chars(first, last, number);
  if (ec != std::errc() || end != last || !std::isfinite(number)) return std::nullopt;
  return Json(number);
}

// Decodes the next value of `reader`: null, booleans, numbers, strings,
// arrays and objects (a later member of the same name replaces an earlier
// one). Nothing when it is malformed, nests deeper than kMaxValueDepth or
// holds a number beyond a double.
std::optional<Json> ReadValue(record::Reader& reader, int depth = 0) {
  switch (reader.Peek()) {
    case JsonKind::kNull:
      if (!reader.ReadNull()) return std::nullopt;
      return Json(nullptr);
    case JsonKind::kBool: {
      auto value = reader.ReadBool();
      if (!value) return std::nullopt;
      return Json(*value);
    }
    case JsonKind::kNumber: {
      auto text = reader.ReadNumber();
      if (!text) return std::nullopt;
      return NumberValue(*text);
    }
    case JsonKind::kString: {
      std::string text;
      if (!reader.ReadString(text)) return std::nullopt;
      return Json(std::move(text));
    }
    case JsonKind::kArray: {
      if (depth >= kMaxValueDepth || !reader.BeginArray()) return std::nullopt;
      Json array = Json::array();
      while (true) {
        auto more = reader.NextElement();
        if (!more) return std::nullopt;
        if (!*more) return array;
        auto item = ReadValue(reader, depth + 1);
        if (!item) return std::nullopt;
        array.push_back(std::move(*item));
      }
    }
    case JsonKind::kObject: {
      if (depth >= kMaxValueDepth || !reader.BeginObject()) return std::nullopt;
      Json object = Json::object();
      std::string_view key;
      while (true) {
        auto more = reader.NextMember(key);
        if (!more) return std::nullopt;
        if (!*more) return object;
        std::string name(key);
        auto item = ReadValue(reader, depth + 1);
        if (!item) return std::nullopt;
        object[std::move(name)] = std::move(*item);
      }
    }
    default:
      return std::nullopt;
  }
}

// A field of an output record: a string, an object of JSON values, or an
// object of which only the member "ovix" is used (when it is an object).
struct Field {
  enum class Kind { String, Object, OvixObject };
  std::string_view name;
  Kind kind;
  std::string text;
  std::optional<Json> object;
};

// The members of an object of which only "ovix" is used: the others are
// skipped unread, so nothing in them can fail the decoding but bad syntax.
// Absent when "ovix" is missing or not an object.
Result<std::optional<Json>> ReadOvixMember(record::Reader& reader) {
  if (auto begun = reader.BeginObject(); !begun) return Fail(begun.error());
  std::optional<Json> ovix;
  std::string_view key;
  while (true) {
    auto more = reader.NextMember(key);
    if (!more) return Fail(more.error());
    if (!*more) return ovix;
    if (key == kOvix && reader.Peek() == JsonKind::kObject) {
      ovix = ReadValue(reader);
      if (!ovix) return Fail("unreadable values");
      continue;
    }
    if (key == kOvix) ovix.reset();
    if (auto skipped = reader.Skip(); !skipped) return Fail(skipped.error());
  }
}

// Fills `fields` from the next value of `reader`, an object or null, in
// document order (a later member overwrites an earlier one). Null leaves a
// string unchanged and an object absent; members that match no field are
// skipped. False when the value is neither an object nor null, or a member
// has the wrong type.
bool DecodeRecord(record::Reader& reader, std::span<Field> fields) {
  JsonKind kind = reader.Peek();
  if (kind == JsonKind::kNull) return static_cast<bool>(reader.ReadNull());
  if (kind != JsonKind::kObject || !reader.BeginObject()) return false;
  std::string_view key;
  while (true) {
    auto more = reader.NextMember(key);
    if (!more) return false;
    if (!*more) return true;
    Field* field = nullptr;
    for (Field& candidate : fields) {
      if (NameMatches(key, candidate.name)) {
        field = &candidate;
        break;
      }
    }
    JsonKind value_kind = reader.Peek();
    if (field == nullptr) {
      if (!reader.Skip()) return false;
    } else if (value_kind == JsonKind::kNull) {
      if (!reader.ReadNull()) return false;
      if (field->kind != Field::Kind::String) field->object.reset();
    } else if (field->kind == Field::Kind::String) {
      if (value_kind != JsonKind::kString || !reader.ReadString(field->text)) return false;
    } else if (value_kind != JsonKind::kObject) {
      return false;
    } else if (field->kind == Field::Kind::Object) {
      field->object = ReadValue(reader);
      if (!field->object) return false;
    } else {
      auto ovix = ReadOvixMember(reader);
      if (!ovix) return false;
      field->object = std::move(*ovix);
    }
  }
}

// Decodes the whole of `text`, which must be exactly one value with optional
// white space around it (a NUL byte is neither).
template <typename Decode>
bool DecodeAll(std::string_view text, Decode decode) {
  record::Reader reader(text);
  return decode(reader) && reader.Finish();
}

Output Result(ResultStatus status, std::string message, std::optional<Json> values = std::nullopt) {
  return Output{.Status = std::move(status),
                .Message = std::move(message),
                .Values = std::move(values),
                .Stdout = {},
                .Stderr = {}};
}

Output DecodeExec(std::string_view text) {
  if (text.empty()) return Result(kStatusUnknown, std::string(kNoOutput));
  std::array<Field, 3> fields{{{"status", Field::Kind::String, {}, {}},
                               {"reason", Field::Kind::String, {}, {}},
                               {"values", Field::Kind::OvixObject, {}, {}}}};
  if (!IsUtf8(text) ||
      !DecodeAll(text, [&](record::Reader& reader) { return DecodeRecord(reader, fields); })) {
    return Result(kStatusFailure, std::string(kNotParsable));
  }
  auto& [status, reason, values] = fields;
  if (status.text == "success") return Result(kStatusSuccess, reason.text, values.object);
  if (status.text == "error") return Result(kStatusFailure, reason.text, values.object);
  if (status.text == kNotReady) return Result(kStatusNotReady, reason.text, values.object);
  return Result(kStatusUnknown, std::string(kNoStatus));
}

using BoltEntry = std::array<Field, 3>;

bool DecodeBoltEntries(record::Reader& reader, std::vector<BoltEntry>& entries) {
  if (!reader.BeginArray()) return false;
  while (true) {
    auto more = reader.NextElement();
    if (!more) return false;
    if (!*more) return true;
    BoltEntry entry{{{"target", Field::Kind::String, {}, {}},
                     {"status", Field::Kind::String, {}, {}},
                     {"value", Field::Kind::OvixObject, {}, {}}}};
    if (!DecodeRecord(reader, entry)) return false;
    entries.push_back(std::move(entry));
  }
}

Output BoltResultSet(const std::vector<BoltEntry>& entries) {
  if (entries.empty()) return Result(kStatusFailure, std::string(kNoOutput));
  Json merged = Json::object();
  for (const auto& [target, status, value] : entries) {
    if (status.text != "success") {
      return Result(kStatusFailure, fmt::format("{}_{}", status.text, target.text));
    }
    if (value.object) {
      for (auto& [key, member] : value.object->items()) merged[key] = member;
    }
  }
  return Result(kStatusSuccess, fmt::format("OK_{}", entries.size()), std::move(merged));
}

Output DecodeBolt(std::string_view text) {
  if (text.empty()) return Result(kStatusUnknown, std::string(kNoOutput));
  if (!IsUtf8(text)) return Result(kStatusFailure, std::string(kNotParsable));

  // An error result is any object (or null) whose known members have the
  // right types; anything else must be a result set.
  std::array<Field, 3> error{{{"kind", Field::Kind::String, {}, {}},
                              {"msg", Field::Kind::String, {}, {}},
                              {"details", Field::Kind::Object, {}, {}}}};
  if (DecodeAll(text, [&](record::Reader& reader) { return DecodeRecord(reader, error); })) {
    auto& [kind, msg, details] = error;
    if (kind.text == kNotReady) return Result(kStatusNotReady, msg.text, std::move(details.object));
    return Result(kStatusFailure, kind.text, std::move(details.object));
  }
  std::vector<BoltEntry> entries;
  if (!DecodeAll(text, [&](record::Reader& reader) {
        return reader.Peek() == JsonKind::kArray && DecodeBoltEntries(reader, entries);
      })) {
    return Result(kStatusFailure, std::string(kNotParsable));
  }
  return BoltResultSet(entries);
}

Output WithBytes(Output output, std::string stdout_bytes, std::string stderr_bytes) {
  output.Stdout = std::move(stdout_bytes);
  output.Stderr = std::move(stderr_bytes);
  return output;
}

}  // namespace

Output ParseExecOutput(std::string stdout_bytes, std::string stderr_bytes) {
  Output output = DecodeExec(stdout_bytes);
  return WithBytes(std::move(output), std::move(stdout_bytes), std::move(stderr_bytes));
}

Output ParseBoltOutput(std::string stdout_bytes, std::string stderr_bytes) {
  Output output = DecodeBolt(stdout_bytes);
  return WithBytes(std::move(output), std::move(stdout_bytes), std::move(stderr_bytes));
}

}  // namespace jw::procedure
