/*
 * Walks a custom resource alongside its schema, editing the resource in place and gathering field
 * errors instead of stopping at the first. ApplySchema handles the top level itself and hands the
 * fields below it to Apply, which recurses through objects and arrays, using CheckValue for a
 * value's own limits and CheckRequired for missing keys. One Walk, passed by reference, carries
 * the error list and the optional list of pruned paths through the recursion. SchemaOf finds the
 * schema of one version, as a pointer into the definition it was given.
 */
#include "tools/apiserver/schema.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <string_view>

namespace jw::apiserver {

namespace {

using json = nlohmann::json;

// The type name a schema error gives for a value.
std::string TypeOf(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "boolean";
    // The JSON library stores a parsed 5 as unsigned and -5 as signed, so both kinds must map to
    // the same word.
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    case json::value_t::number_float:
      return "number";
    default:
      return "null";
  }
}

bool Matches(std::string_view type, const json& v) {
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  if (type == "boolean") return v.is_boolean();
  if (type == "integer") return v.is_number_integer();
  if (type == "number") return v.is_number();
  return true;
}

// Bounds the recursion of Apply. A value nested deeper than this is left as it is, neither checked
// nor pruned.
constexpr int kMaxDepth = 64;
// Patterns are matched by a backtracking engine that recurses per character; longer
// strings are left unchecked rather than risk the stack.
constexpr size_t kMaxPatternInput = 16 << 10;

struct Walk {
  std::vector<FieldError>& errs;
  std::vector<std::string>* pruned;  // paths of unknown fields dropped; may be null
};

// A number as a validation message prints it (Go's %v of a float64).
std::string NumberText(const json& v) {
  // Integers print directly, and a float with a whole value loses its fraction: 5.0 gives "5",
  // where dump() would give "5.0". Other floats such as 2.5 keep their dumped form.
  if (v.is_number_integer()) return v.dump();
  double d = v.get<double>();
  if (d == static_cast<double>(static_cast<int64_t>(d)))
    return std::to_string(static_cast<int64_t>(d));
  return v.dump();
}

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The formats a real server checks that the group's schemas use, and the most common
// others; an unknown format passes, as it does there.
bool FormatHolds(std::string_view format, std::string_view s) {
  // Static, so the expressions are compiled once, on the first call, and reused by later ones.
  static const std::regex date_time(
      R"(^\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$)");
  static const std::regex date(R"(^\d{4}-\d{2}-\d{2}$)");
  static const std::regex uuid(
      R"(^[0-9a-fA-F]{8}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{12}$)");
  if (s.size() > 1024 && format != "byte") return false;
  std::string text(s);
  if (format == "date-time") return std::regex_match(text, date_time);
  if (format == "date") return std::regex_match(text, date);
  if (format == "uuid") return std::regex_match(text, uuid);
  if (format == "byte") {
    if (s.size() % 4 != 0) return false;
    // The cast matters: isalnum is undefined for a negative char, which a byte above 127 can be.
    return std::all_of(s.begin(), s.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
    });
  }
  if (format == "ipv4") {
    size_t start = 0;
    for (int part = 0; part < 4; ++part) {
      size_t dot = s.find('.', start);
      if ((part < 3) == (dot == std::string_view::npos)) return false;
      std::string_view octet = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
      // The order protects stoi: an empty or non-digit octet is refused first, as is one longer
      // than three digits, so the conversion can neither throw nor overflow.
      if (!IsDigits(octet) || octet.size() > 3 || std::stoi(std::string(octet)) > 255) return false;
      start = dot + 1;
    }
    return true;
  }
  return true;
}

// The checks of a value's own schema beyond its type: enum, pattern, format and bounds.
void CheckValue(const json& schema, const json& value, const std::string& path, Walk& walk) {
  using Type = FieldError::Type;
  // An empty enum list counts as no restriction rather than refusing every value.
  if (auto e = schema.find("enum"); e != schema.end() && e->is_array() && !e->empty()) {
    if (std::find(e->begin(), e->end(), value) == e->end()) {
      std::string listed;
      // Allowed values are listed in JSON form, so an enum of A and B gives: supported values:
      // "A", "B". The offending value itself is passed unquoted if it is a string, with the last
      // argument telling the two cases apart.
      for (const json& allowed : *e) listed += (listed.empty() ? "" : ", ") + allowed.dump();
      bool text = value.is_string();
      walk.errs.push_back({Type::NotSupported, path, text ? value.get<std::string>() : value.dump(),
                           "supported values: " + listed, text});
    }
  }
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (auto p = schema.find("pattern");
        p != schema.end() && p->is_string() && s.size() <= kMaxPatternInput) {
      try {
        // A search, not a full match: the pattern "[a-z]+" accepts "12ab" unless it carries its
        // own ^ and $ anchors.
        if (!std::regex_search(s, std::regex(p->get<std::string>(), std::regex::ECMAScript))) {
          walk.errs.push_back(
              {Type::Invalid, path, s,
               fmt::format("{} in body should match '{}'", path, p->get<std::string>())});
        }
      } catch (const std::regex_error&) {
        // A pattern this engine cannot read is left to the server that can.
      }
    }
    if (auto f = schema.find("format");
        f != schema.end() && f->is_string() && !FormatHolds(f->get<std::string>(), s)) {
      walk.errs.push_back({Type::Invalid, path, s,
                           fmt::format("{} in body must be of type {}: {}", path,
                                       f->get<std::string>(), Quote(s))});
    }
  }
  if (value.is_number()) {
    double v = value.get<double>();
    // Checks one limit. The exclusive key is a boolean that tightens the limit, not a limit of its
    // own. With minimum 1, the value 0 fails as "should be greater than or equal to 1"; with
    // exclusiveMinimum also true, 1 itself fails as "should be greater than 1".
    auto bound = [&](const char* key, const char* exclusive, bool lower) {
      auto b = schema.find(key);
      if (b == schema.end() || !b->is_number()) return;
      double limit = b->get<double>();
      bool strict = schema.value(exclusive, false);
      bool ok = lower ? (strict ? v > limit : v >= limit) : (strict ? v < limit : v <= limit);
      if (ok) return;
      std::string relation =
          std::string(lower ? "greater than" : "less than") + (strict ? "" : " or equal to");
      walk.errs.push_back(
          {Type::Invalid, path, NumberText(value),
           fmt::format("{} in body should be {} {}", path, relation, NumberText(*b)), false});
    };
    bound("minimum", "exclusiveMinimum", true);
    bound("maximum", "exclusiveMaximum", false);
  }
}

void CheckRequired(const json& schema, const json& object, const std::string& path, Walk& walk) {
  auto required = schema.find("required");
  if (required == schema.end() || !required->is_array()) return;
  for (const json& key : *required) {
    if (!key.is_string() || object.contains(key.get<std::string>())) continue;
    // An empty path means the top-level object, so a missing key is reported as "spec" and not
    // ".spec".
    std::string child = path.empty() ? key.get<std::string>() : path + "." + key.get<std::string>();
    walk.errs.push_back({FieldError::Type::Required, child, "", ""});
  }
}

// Checks one value against its schema and then descends, extending the path on the way to forms
// like "spec.ports[0].name". The value is edited in place, so pruning takes effect even when
// errors are reported too.
void Apply(const json& schema, json& value, const std::string& path, int depth, Walk& walk) {
  if (depth > kMaxDepth) return;
  const bool int_or_string = schema.value("x-kubernetes-int-or-string", false);
  const bool keep_unknown = schema.value("x-kubernetes-preserve-unknown-fields", false);
  // This marker replaces the type check and ends the walk here, since neither accepted kind has
  // children. 80 and "80%" pass, while 1.5 is reported with the found type "number".
  if (int_or_string) {
    if (!value.is_number_integer() && !value.is_string()) {
      walk.errs.push_back(
          {FieldError::Type::Invalid, path, TypeOf(value),
           path + " in body must be of type integer,string: \"" + TypeOf(value) + "\""});
      return;
    }
    CheckValue(schema, value, path, walk);
    return;
  }
  if (auto type = schema.find("type"); type != schema.end() && type->is_string()) {
    if (!Matches(type->get<std::string>(), value)) {
      walk.errs.push_back({FieldError::Type::Invalid, path, TypeOf(value),
                           path + " in body must be of type " + type->get<std::string>() + ": \"" +
                               TypeOf(value) + "\""});
      // With the wrong type, the remaining checks would say nothing useful about the value, so the
      // one error stands alone.
      return;
    }
  }
  CheckValue(schema, value, path, walk);
  if (value.is_object()) {
    CheckRequired(schema, value, path, walk);
    // The contains test must come first: the schema is const, and operator[] on a const object
    // requires the key to exist.
    const json* properties = schema.contains("properties") ? &schema["properties"] : nullptr;
    // Only the object form supplies a schema for extra keys; a boolean leaves this null.
    const json* additional =
        schema.contains("additionalProperties") && schema["additionalProperties"].is_object()
            ? &schema["additionalProperties"]
            : nullptr;
    // The iterator advances by hand because erase already returns the next element; incrementing
    // after an erase would skip a field.
    for (auto it = value.begin(); it != value.end();) {
      // Built before any erase, which would invalidate the iterator whose key it uses.
      const std::string child = path + "." + it.key();
      const json* sub = nullptr;
      if (properties != nullptr && properties->contains(it.key())) {
        sub = &(*properties)[it.key()];
      } else if (additional != nullptr) {
        sub = additional;
      }
      if (sub == nullptr) {
        if (keep_unknown) {
          ++it;
        } else {
          if (walk.pruned) walk.pruned->push_back(child);
          it = value.erase(it);
        }
        continue;
      }
      // A null for a field that is not nullable is removed without an error and without an entry
      // in the pruned list. A nullable null stays and is not passed to Apply, where a type check
      // would refuse it.
      if (it->is_null() && !sub->value("nullable", false)) {
        it = value.erase(it);
        continue;
      }
      if (!it->is_null()) Apply(*sub, *it, child, depth + 1, walk);
      ++it;
    }
  } else if (value.is_array() && schema.contains("items")) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      // Null items stay in place, unchecked, so the indexes in later paths still match the array.
      if (value[i].is_null()) continue;
      Apply(schema["items"], value[i], path + "[" + std::to_string(i) + "]", depth + 1, walk);
    }
  }
}

}  // namespace

// Does for the top level what Apply does below it, apart from skipping three keys and starting
// paths without a leading dot. An object may come back edited together with errors, so a caller
// that must keep the original needs its own copy.
std::vector<FieldError> ApplySchema(const json& schema, json& object,
                                    std::vector<std::string>* pruned) {
  std::vector<FieldError> errs;
  // Without properties to compare against, the object is left untouched; going on would prune
  // nearly everything in it.
  if (!object.is_object() || !schema.contains("properties")) return errs;
  Walk walk{errs, pruned};
  const json& properties = schema["properties"];
  const bool keep_unknown = schema.value("x-kubernetes-preserve-unknown-fields", false);
  CheckRequired(schema, object, "", walk);
  for (auto it = object.begin(); it != object.end();) {
    const std::string key = it.key();
    if (key == "apiVersion" || key == "kind" || key == "metadata") {
      ++it;
      continue;
    }
    if (!properties.contains(key)) {
      if (keep_unknown) {
        ++it;
      } else {
        if (pruned) pruned->push_back(key);
        it = object.erase(it);
      }
      continue;
    }
    if (it->is_null() && !properties[key].value("nullable", false)) {
      it = object.erase(it);
      continue;
    }
    if (!it->is_null()) Apply(properties[key], *it, key, 1, walk);
    ++it;
  }
  return errs;
}

const json* SchemaOf(const json& crd, const std::string& version) {
  auto spec = crd.find("spec");
  if (spec == crd.end() || !spec->is_object()) return nullptr;
  auto versions = spec->find("versions");
  if (versions == spec->end() || !versions->is_array()) return nullptr;
  // The first entry with the requested name decides: if it has no usable schema the result is
  // null, and later entries are not tried.
  for (const json& v : *versions) {
    if (!v.is_object() || v.value("name", "") != version) continue;
    auto schema = v.find("schema");
    if (schema == v.end() || !schema->is_object()) return nullptr;
    auto open_api = schema->find("openAPIV3Schema");
    // Turns the iterator into a plain pointer into crd, which is valid only while crd lives and
    // this node is not changed or removed.
    return open_api != schema->end() && open_api->is_object() ? &*open_api : nullptr;
  }
  return nullptr;
}

}  // namespace jw::apiserver
