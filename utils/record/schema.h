// The OpenAPI v3 schema of a record, derived from its field declarations,
// in the structural form that a CustomResourceDefinition takes: every
// object lists its properties (inline records merged in), sequences give
// their item schema, maps their value schema (additionalProperties).
//
// Leaves: strings, booleans, integers (int32/int64 formats; unsigned ones
// with minimum 0) and numbers; raw JSON is any value
// (x-kubernetes-preserve-unknown-fields); a leaf type with its own codec
// gives its schema through `static nlohmann::json Schema()` on the codec.
// A key written even when empty (no OmitEmpty) is nullable when its value
// may be written as null. A record met again inside itself (a recursive
// tree) is an object that keeps whatever it holds, since a structural
// schema cannot refer to itself.
//
// Descriptions: a field's Doc text describes its property; a record may
// declare `static constexpr std::string_view kDescription`, which describes
// its object where no field says more (the top of a kind). Required fields
// are listed in their object's `required` (the object that holds their keys,
// so an inline record's go to its parent), and a required text must not be
// empty (minLength 1), since an empty one is left out when written.
#pragma once

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "utils/record/record.h"

namespace jw::record {

namespace detail {

template <typename T>
nlohmann::json SchemaOfValue(std::set<std::string_view>& open);

template <Record T>
void AddProperties(nlohmann::json& properties, nlohmann::json& required, bool& keeps_unknown,
                   std::set<std::string_view>& open) {
  ForEachField<T>([&](const auto& f) {
    using V = typename std::decay_t<decltype(f)>::value_type;
    if constexpr (kIsRemainder<V>) {
      keeps_unknown = true;
    } else {
      if constexpr (Record<V>) {
        if (f.Has(Inline)) {
          const bool was_open = !open.insert(V::kRecordName).second;
          AddProperties<V>(properties, required, keeps_unknown, open);
          if (!was_open) open.erase(V::kRecordName);
          return;
        }
      }
      nlohmann::json schema = SchemaOfValue<V>(open);
      if (!f.Has(OmitEmpty) && (kIsVector<V> || kIsMap<V> || kIsOptional<V>)) {
        schema["nullable"] = true;
      }
      if (!f.doc.empty()) schema["description"] = f.doc;
      if (f.Has(Required)) {
        required.push_back(f.key);
        if (schema.value("type", "") == "string") schema["minLength"] = 1;
      }
      properties[std::string(f.key)] = std::move(schema);
    }
  });
}

template <typename T>
nlohmann::json SchemaOfValue(std::set<std::string_view>& open) {
  if constexpr (Record<T>) {
    if (open.contains(T::kRecordName)) {
      return {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}};
    }
    open.insert(T::kRecordName);
    nlohmann::json properties = nlohmann::json::object();
    nlohmann::json required = nlohmann::json::array();
    bool keeps_unknown = false;
    AddProperties<T>(properties, required, keeps_unknown, open);
    open.erase(T::kRecordName);
    nlohmann::json schema = {{"type", "object"}};
    if constexpr (requires { T::kDescription; }) {
      schema["description"] = T::kDescription;
    }
    if (!properties.empty()) schema["properties"] = std::move(properties);
    if (!required.empty()) schema["required"] = std::move(required);
    if (keeps_unknown) schema["x-kubernetes-preserve-unknown-fields"] = true;
    return schema;
  } else if constexpr (kIsOptional<T>) {
    return SchemaOfValue<typename T::value_type>(open);
  } else if constexpr (kIsVector<T>) {
    return {{"type", "array"}, {"items", SchemaOfValue<typename T::value_type>(open)}};
  } else if constexpr (kIsMap<T>) {
    return {{"type", "object"},
            {"additionalProperties", SchemaOfValue<typename T::mapped_type>(open)}};
  } else if constexpr (kIsRemainder<T>) {
    return {{"x-kubernetes-preserve-unknown-fields", true}};
  } else if constexpr (std::is_same_v<T, bool>) {
    return {{"type", "boolean"}};
  } else if constexpr (std::is_integral_v<T>) {
    nlohmann::json schema = {{"type", "integer"}, {"format", sizeof(T) <= 4 ? "int32" : "int64"}};
    if constexpr (std::is_unsigned_v<T>) schema["minimum"] = 0;
    return schema;
  } else if constexpr (std::is_floating_point_v<T>) {
    return {{"type", "number"}};
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    return {{"x-kubernetes-preserve-unknown-fields", true}};
  } else if constexpr (requires { Codec<T>::Schema(); }) {
    return Codec<T>::Schema();
  } else {
    return {{"type", "string"}};
  }
}

}  // namespace detail

// The schema of the record `T` as an object.
template <Record T>
nlohmann::json OpenAPISchema() {
  std::set<std::string_view> open;
  return detail::SchemaOfValue<T>(open);
}

}  // namespace jw::record
