#include "tools/apiserver/schema.h"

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

constexpr int kMaxDepth = 64;

void Apply(const json& schema, json& value, const std::string& path, int depth,
           std::vector<FieldError>& errs) {
  if (depth > kMaxDepth) return;
  const bool int_or_string = schema.value("x-kubernetes-int-or-string", false);
  const bool keep_unknown = schema.value("x-kubernetes-preserve-unknown-fields", false);
  if (int_or_string) {
    if (!value.is_number_integer() && !value.is_string()) {
      errs.push_back({FieldError::Type::Invalid, path, TypeOf(value),
                      path + " in body must be of type integer,string: \"" + TypeOf(value) + "\""});
    }
    return;
  }
  if (auto type = schema.find("type"); type != schema.end() && type->is_string()) {
    if (!Matches(type->get<std::string>(), value)) {
      errs.push_back({FieldError::Type::Invalid, path, TypeOf(value),
                      path + " in body must be of type " + type->get<std::string>() + ": \"" +
                          TypeOf(value) + "\""});
      return;
    }
  }
  if (value.is_object()) {
    const json* properties = schema.contains("properties") ? &schema["properties"] : nullptr;
    const json* additional =
        schema.contains("additionalProperties") && schema["additionalProperties"].is_object()
            ? &schema["additionalProperties"]
            : nullptr;
    for (auto it = value.begin(); it != value.end();) {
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
          it = value.erase(it);
        }
        continue;
      }
      if (it->is_null() && !sub->value("nullable", false)) {
        it = value.erase(it);
        continue;
      }
      if (!it->is_null()) Apply(*sub, *it, child, depth + 1, errs);
      ++it;
    }
  } else if (value.is_array() && schema.contains("items")) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i].is_null()) continue;
      Apply(schema["items"], value[i], path + "[" + std::to_string(i) + "]", depth + 1, errs);
    }
  }
}

}  // namespace

std::vector<FieldError> ApplySchema(const json& schema, json& object) {
  std::vector<FieldError> errs;
  if (!object.is_object() || !schema.contains("properties")) return errs;
  const json& properties = schema["properties"];
  const bool keep_unknown = schema.value("x-kubernetes-preserve-unknown-fields", false);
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
        it = object.erase(it);
      }
      continue;
    }
    if (it->is_null() && !properties[key].value("nullable", false)) {
      it = object.erase(it);
      continue;
    }
    if (!it->is_null()) Apply(properties[key], *it, key, 1, errs);
    ++it;
  }
  return errs;
}

const json* SchemaOf(const json& crd, const std::string& version) {
  auto spec = crd.find("spec");
  if (spec == crd.end() || !spec->is_object()) return nullptr;
  auto versions = spec->find("versions");
  if (versions == spec->end() || !versions->is_array()) return nullptr;
  for (const json& v : *versions) {
    if (!v.is_object() || v.value("name", "") != version) continue;
    auto schema = v.find("schema");
    if (schema == v.end() || !schema->is_object()) return nullptr;
    auto open_api = schema->find("openAPIV3Schema");
    return open_api != schema->end() && open_api->is_object() ? &*open_api : nullptr;
  }
  return nullptr;
}

}  // namespace jw::apiserver
