// Structural schemas of CustomResourceDefinitions, applied as an API server
// does when it stores a custom resource: fields the schema does not know are
// pruned (unless the schema keeps unknown fields there), null values of
// fields that are not nullable are dropped, and values of the wrong type are
// refused with "<path> in body must be of type <type>: \"<found>\"", and
// values outside their enum, pattern, format or bounds with the server's words.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/apiserver/status.h"

namespace jw::apiserver {

// Prunes and checks `object` (a whole resource) against the schema of its
// kind (types, required fields, enum, pattern, format, minimum and maximum);
// apiVersion, kind and metadata are left to the caller. The paths of pruned
// unknown fields ("spec.bogus") go to `pruned` when given.
std::vector<FieldError> ApplySchema(const nlohmann::json& schema, nlohmann::json& object,
                                    std::vector<std::string>* pruned = nullptr);

// The openAPIV3Schema of a CustomResourceDefinition for `version` (a node
// inside `crd`), or null.
const nlohmann::json* SchemaOf(const nlohmann::json& crd, const std::string& version);

// A schema kept alive by the stored definition that holds it.
using SchemaPtr = std::shared_ptr<const nlohmann::json>;

}  // namespace jw::apiserver
