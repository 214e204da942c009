#include "cmd/crdgen/crds.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "utils/testing/files.h"

namespace jw::crdgen {
namespace {

// The committed definitions are what the declarations give today. After
// changing a record, JW_UPDATE_GOLDEN=1 in the environment rewrites them (or
// run jobwarden-crdgen deploy/crds); review the difference before committing.
TEST(Crds, CommittedFilesMatchTheDeclarations) {
  const std::string dir = JW_SOURCE_DIR "/deploy/crds";
  const char* update = std::getenv("JW_UPDATE_GOLDEN");
  std::set<std::string> expected;
  for (const auto& crd : BuildCrds()) {
    expected.insert(crd.name);
    if (update != nullptr && *update != '\0') {
      testing::WriteFile(dir + "/" + crd.name, FileText(crd.document));
      continue;
    }
    EXPECT_EQ(testing::ReadFileText(dir + "/" + crd.name), FileText(crd.document)) << crd.name;
  }
  EXPECT_EQ(expected.size(), 11u);
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    EXPECT_TRUE(expected.contains(entry.path().filename().string())) << entry.path();
  }
}

// Walks a schema and reports nodes that a structural schema refuses: a node
// without type (unless it keeps unknown fields or is int-or-string).
void CheckStructural(const nlohmann::json& node, const std::string& path) {
  const bool free = node.value("x-kubernetes-preserve-unknown-fields", false) ||
                    node.value("x-kubernetes-int-or-string", false);
  EXPECT_TRUE(node.contains("type") || free) << path;
  if (node.contains("properties")) {
    for (const auto& [key, child] : node["properties"].items())
      CheckStructural(child, path + "." + key);
  }
  if (node.contains("items")) CheckStructural(node["items"], path + "[]");
  if (node.contains("additionalProperties"))
    CheckStructural(node["additionalProperties"], path + "{}");
}

TEST(Crds, SchemasAreStructuralAndFollowTheJsonForm) {
  for (const auto& crd : BuildCrds()) {
    SCOPED_TRACE(crd.name);
    const auto& version = crd.document["spec"]["versions"][0];
    const auto& schema = version["schema"]["openAPIV3Schema"];
    CheckStructural(schema, "");
    EXPECT_EQ(schema["properties"]["metadata"]["type"], "object");
    EXPECT_EQ(schema["properties"]["metadata"].size(), 2u) << "a type and a description only";
    EXPECT_EQ(schema["properties"]["apiVersion"]["type"], "string");
    const std::string kind = crd.document["spec"]["names"]["kind"];
    EXPECT_EQ(version.contains("subresources"), kind != "Environment");
  }
  const auto crds = BuildCrds();
  const auto& definition = crds[2].document["spec"]["versions"][0]["schema"]["openAPIV3Schema"];
  const auto& spec = definition["properties"]["spec"];
  // Inline records are merged; always-written keys may be null.
  EXPECT_TRUE(spec["properties"].contains("podspec"));
  EXPECT_TRUE(spec["properties"].contains("name"));
  EXPECT_EQ(spec["properties"]["dependencies"]["nullable"], true);
  EXPECT_EQ(
      spec["properties"]["dependencies"]["additionalProperties"]["properties"]["wait"]["type"],
      "boolean");
  const auto& limits = spec["properties"]["limits"]["properties"]["cpu"];
  EXPECT_EQ(limits["x-kubernetes-int-or-string"], true);
  // The pod spec is described in full.
  EXPECT_EQ(spec["properties"]["podspec"]["properties"]["containers"]["items"]["properties"]
                ["image"]["type"],
            "string");
  // A recursive tree keeps its deeper levels as they are.
  const auto& provision = crds[8].document["spec"]["versions"][0]["schema"]["openAPIV3Schema"];
  const auto& deps = provision["properties"]["spec"]["properties"]["dependencies"]
                              ["additionalProperties"]["properties"]["dependencies"];
  EXPECT_EQ(deps["additionalProperties"]["x-kubernetes-preserve-unknown-fields"], true);
}

// Reports every property below `node` that has no description, except
// inside the platform's pod and service specs, whose fields are its own.
void CheckDescribed(const nlohmann::json& node, const std::string& path,
                    std::vector<std::string>& undescribed) {
  if (node.contains("properties")) {
    for (const auto& [key, child] : node["properties"].items()) {
      if (!child.contains("description")) undescribed.push_back(path + "." + key);
      if (key == "podspec" || key == "servicespec") continue;
      CheckDescribed(child, path + "." + key, undescribed);
    }
  }
  if (node.contains("items")) CheckDescribed(node["items"], path + "[]", undescribed);
  if (node.contains("additionalProperties"))
    CheckDescribed(node["additionalProperties"], path + "{}", undescribed);
}

TEST(Crds, EveryKindAndFieldIsDescribed) {
  for (const auto& crd : BuildCrds()) {
    const auto& schema = crd.document["spec"]["versions"][0]["schema"]["openAPIV3Schema"];
    EXPECT_TRUE(schema.contains("description")) << crd.name;
    std::vector<std::string> undescribed;
    CheckDescribed(schema, "", undescribed);
    EXPECT_TRUE(undescribed.empty()) << crd.name << ": " << ::testing::PrintToString(undescribed);
  }
}

// An operation cannot work without a procedure: the server refuses one that
// has none (or an empty one) instead of the agent ending it "error".
TEST(Crds, AnOperationRequiresItsProcedure) {
  const auto crds = BuildCrds();
  const auto& operation = crds[7].document;
  ASSERT_EQ(operation["spec"]["names"]["kind"], "Operation");
  const auto& schema = operation["spec"]["versions"][0]["schema"]["openAPIV3Schema"];
  EXPECT_EQ(schema["required"], nlohmann::json::array({"spec"}));
  const auto& spec = schema["properties"]["spec"];
  EXPECT_EQ(spec["required"], nlohmann::json::array({"procedure"}));
  EXPECT_EQ(spec["properties"]["procedure"]["minLength"], 1);
  EXPECT_FALSE(schema["properties"]["status"].contains("required")) << "the agent writes it";
}

// `kubectl apply` records the whole applied object in an annotation, and the
// API server refuses annotations beyond 256 KiB in all; a definition that
// grows past that can no longer be applied the ordinary way.
TEST(Crds, EachDefinitionFitsTheAnnotationThatKubectlApplyWrites) {
  constexpr std::size_t kAnnotationLimit = 256 * 1024;
  for (const auto& crd : BuildCrds()) {
    EXPECT_LT(crd.document.dump().size(), kAnnotationLimit) << crd.name;
  }
}

TEST(Crds, PodSpecsKeepEphemeralContainersAsGivenAndDescribeTheRest) {
  const auto crds = BuildCrds();
  const auto& node = crds[6].document["spec"]["versions"][0]["schema"]["openAPIV3Schema"];
  ASSERT_EQ(crds[6].document["spec"]["names"]["kind"], "Node");
  const auto& pod = node["properties"]["spec"]["properties"]["podspec"]["properties"];
  EXPECT_EQ(pod["ephemeralContainers"]["type"], "array");
  EXPECT_EQ(pod["ephemeralContainers"]["items"],
            nlohmann::json({{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}}));
  EXPECT_EQ(pod["initContainers"]["items"]["properties"]["livenessProbe"]["properties"]
               ["periodSeconds"]["type"],
            "integer");
}

}  // namespace
}  // namespace jw::crdgen
