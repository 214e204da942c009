// Structural schemas of CustomResourceDefinitions, applied as an API server
// does when it stores a custom resource: fields the schema does not know are
// pruned (unless the schema keeps unknown fields there), null values of
// fields that are not nullable are dropped, and values of the wrong type are
// refused with "<path> in body must be of type <type>: \"<found>\"".
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/apiserver/status.h"

namespace jw::apiserver {

// Prunes and checks `object` (a whole resource) against the schema of its
// kind; apiVersion, kind and metadata are left to the caller.
std::vector<FieldError> ApplySchema(const nlohmann::json& schema, nlohmann::json& object);

// The openAPIV3Schema of a CustomResourceDefinition for `version` (a node
// inside `crd`), or null.
const nlohmann::json* SchemaOf(const nlohmann::json& crd, const std::string& version);

// A schema kept alive by the stored definition that holds it.
using SchemaPtr = std::shared_ptr<const nlohmann::json>;

}  // namespace jw::apiserver
