// The CustomResourceDefinitions of the service group, built from the
// record declarations of its kinds: one per kind, with a structural
// OpenAPI v3 schema, printer columns and, for kinds with a status, the
// status subresource.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace jw::crdgen {

struct CrdFile {
  std::string name;  // file name: <group>_<plural>.json
  nlohmann::json document;
};

// In the group's registration order.
std::vector<CrdFile> BuildCrds();

// The text written to a file: indented JSON and a final line feed.
std::string FileText(const nlohmann::json& document);

}  // namespace jw::crdgen
