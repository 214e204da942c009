#include "procedure/output.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cmath>
#include <span>
#include <utility>

namespace jw::procedure {
namespace {

using Document = nlohmann::ordered_json;
using Json = nlohmann::json;

constexpr std::string_view kNoOutput = "NoOutput";
constexpr std::string_view kNotParsable = "NotParsable";
constexpr std::string_view kNoStatus = "NoStatus";
constexpr std::string_view kNotReady = "ovix/not-ready";
constexpr std::string_view kOvix = "ovix";

// The whole output as one JSON value, or nothing when it is not exactly one
// value with optional white space around it. The parser would skip a leading
// byte-order mark, which is not white space.
std::optional<Document> ParseDocument(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  Document doc = Document::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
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

// Decoded JSON. Integers keep their exact value (as doubles they would be
// written back as 3.0, and lose precision beyond 2^53); other numbers are
// doubles, and one that does not fit a double makes the decoding fail.
std::optional<Json> ToValue(const Document& doc) {
  switch (doc.type()) {
    case Document::value_t::number_integer:
      return Json(doc.get<int64_t>());
    case Document::value_t::number_unsigned:
      return Json(doc.get<uint64_t>());
    case Document::value_t::number_float: {
      double number = doc.get<double>();
      if (!std::isfinite(number)) return std::nullopt;
      return Json(number);
    }
    case Document::value_t::array: {
      Json array = Json::array();
      for (const Document& item : doc) {
        auto value = ToValue(item);
        if (!value) return std::nullopt;
        array.push_back(std::move(*value));
      }
      return array;
    }
    case Document::value_t::object: {
      Json object = Json::object();
      for (const auto& [key, item] : doc.items()) {
        auto value = ToValue(item);
        if (!value) return std::nullopt;
        object[key] = std::move(*value);
      }
      return object;
    }
    case Document::value_t::string:
      return Json(doc.get<std::string>());
    case Document::value_t::boolean:
      return Json(doc.get<bool>());
    default:
      return Json(nullptr);
  }
}

// A field of an output record: a string or an object of JSON values.
struct Field {
  enum class Kind { String, Object };
  std::string_view name;
  Kind kind;
  std::string text;
  std::optional<Json> object;
};

// Fills `fields` from the members of `doc` in document order (a later member
// overwrites an earlier one). Null leaves a string unchanged and an object
// absent. False when `doc` is not an object or null, or a member has the
// wrong type.
bool DecodeRecord(const Document& doc, std::span<Field> fields) {
  if (doc.is_null()) return true;
  if (!doc.is_object()) return false;
  for (const auto& [key, value] : doc.items()) {
    for (Field& field : fields) {
      if (!NameMatches(key, field.name)) continue;
      if (value.is_null()) {
        if (field.kind == Field::Kind::Object) field.object.reset();
      } else if (field.kind == Field::Kind::String) {
        if (!value.is_string()) return false;
        field.text = value.get<std::string>();
      } else {
        if (!value.is_object()) return false;
        field.object = ToValue(value);
        if (!field.object) return false;
      }
      break;
    }
  }
  return true;
}

// The "ovix" member of a values object, when it is an object itself.
std::optional<Json> OvixValues(const std::optional<Json>& values) {
  if (!values) return std::nullopt;
  auto it = values->find(kOvix);
  if (it == values->end() || !it->is_object()) return std::nullopt;
  return *it;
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
  auto doc = ParseDocument(text);
  std::array<Field, 3> fields{{{"status", Field::Kind::String, {}, {}},
                               {"reason", Field::Kind::String, {}, {}},
                               {"values", Field::Kind::Object, {}, {}}}};
  if (!doc || !DecodeRecord(*doc, fields)) return Result(kStatusFailure, std::string(kNotParsable));
  auto& [status, reason, values] = fields;
  if (status.text == "success")
    return Result(kStatusSuccess, reason.text, OvixValues(values.object));
  if (status.text == "error") return Result(kStatusFailure, reason.text, OvixValues(values.object));
  if (status.text == kNotReady)
    return Result(kStatusNotReady, reason.text, OvixValues(values.object));
  return Result(kStatusUnknown, std::string(kNoStatus));
}

Output DecodeBoltEntries(const Document& doc) {
  if (!doc.is_array()) return Result(kStatusFailure, std::string(kNotParsable));
  std::vector<std::array<Field, 3>> entries;
  entries.reserve(doc.size());
  for (const Document& item : doc) {
    std::array<Field, 3> entry{{{"target", Field::Kind::String, {}, {}},
                                {"status", Field::Kind::String, {}, {}},
                                {"value", Field::Kind::Object, {}, {}}}};
    if (!DecodeRecord(item, entry)) return Result(kStatusFailure, std::string(kNotParsable));
    entries.push_back(std::move(entry));
  }
  if (entries.empty()) return Result(kStatusFailure, std::string(kNoOutput));

  Json merged = Json::object();
  for (const auto& [target, status, value] : entries) {
    if (status.text != "success") {
      return Result(kStatusFailure, fmt::format("{}_{}", status.text, target.text));
    }
    if (auto ovix = OvixValues(value.object)) {
      for (auto& [key, member] : ovix->items()) merged[key] = member;
    }
  }
  return Result(kStatusSuccess, fmt::format("OK_{}", entries.size()), std::move(merged));
}

Output DecodeBolt(std::string_view text) {
  if (text.empty()) return Result(kStatusUnknown, std::string(kNoOutput));
  auto doc = ParseDocument(text);
  if (!doc) return Result(kStatusFailure, std::string(kNotParsable));

  std::array<Field, 3> error{{{"kind", Field::Kind::String, {}, {}},
                              {"msg", Field::Kind::String, {}, {}},
                              {"details", Field::Kind::Object, {}, {}}}};
  if (DecodeRecord(*doc, error)) {
    auto& [kind, msg, details] = error;
    if (kind.text == kNotReady) return Result(kStatusNotReady, msg.text, std::move(details.object));
    return Result(kStatusFailure, kind.text, std::move(details.object));
  }
  return DecodeBoltEntries(*doc);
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
