// Definitions as a real server keeps them: a kind of the service group is there only
// while its definition is stored and Established, and deleting the definition deletes
// its objects (those with finalizers stay, marked, until their finalizers go) before
// the definition itself goes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "tools/apiserver/test_fixture.h"

namespace jw::apiserver {
namespace {

constexpr std::string_view kDefinitions = "/apis/apiextensions.k8s.io/v1/customresourcedefinitions";
constexpr std::string_view kOperationsDefinition =
    "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/operations.service.ovix.io";

bool GroupDiscovered(Client& client) {
  json groups = client.Get("/apis").Json()["groups"];
  return std::any_of(groups.begin(), groups.end(),
                     [](const json& g) { return g["name"] == "service.ovix.io"; });
}

class DefinitionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The built-in definitions, read from a server that starts with them.
    auto installed = Start();
    ASSERT_TRUE(installed);
    operations_ = Client(Conn(*installed)).Get(kOperationsDefinition).Json();
    ASSERT_EQ(operations_["metadata"]["finalizers"],
              json({"customresourcecleanup.apiextensions.k8s.io"}));
    for (std::string_view key : {"uid", "resourceVersion", "creationTimestamp", "managedFields",
                                 "generation", "finalizers"}) {
      operations_["metadata"].erase(key);
    }
    operations_.erase("status");

    server_ = Start({.tls = false, .with_definitions = false});
    ASSERT_TRUE(server_);
    client_ = std::make_unique<Client>(Conn(*server_));
  }

  json operations_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Client> client_;
};

TEST_F(DefinitionsTest, AKindIsServedOnlyWhileItsDefinitionIsThere) {
  // A bare cluster knows nothing of the group.
  for (std::string path : {std::string(kOps), OpPath("x"), std::string(kOps) + "?watch=true"}) {
    auto res = client_->Get(path);
    EXPECT_EQ(res.code, 404) << path;
    EXPECT_EQ(res.Json()["message"], "the server could not find the requested resource") << path;
  }
  EXPECT_EQ(client_->Post(kOps, Op("early")).code, 404);
  EXPECT_FALSE(GroupDiscovered(*client_));
  EXPECT_EQ(client_->Get("/apis/service.ovix.io/v1").code, 404);

  auto applied = client_->Post(kDefinitions, operations_);
  ASSERT_EQ(applied.code, 201) << applied.body;
  EXPECT_TRUE(GroupDiscovered(*client_));
  json resources = client_->Get("/apis/service.ovix.io/v1").Json()["resources"];
  std::vector<std::string> names;
  for (const json& r : resources) names.push_back(r["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"operations", "operations/status"}));

  ASSERT_EQ(client_->Post(kOps, Op("plain")).code, 201);
  ASSERT_EQ(client_->Post(kOps, Op("held", {}, {{"procedure", "deploy"}})).code, 201);
  ASSERT_EQ(client_->MergePatch(OpPath("held"), {{"metadata", {{"finalizers", {"example.com/hold"}}}}})
                .code,
            200);
  // The definition's schema holds from now on.
  EXPECT_EQ(client_->Post(kOps, Op("bare", {}, json::object())).code, 422);

  WatchStream watch(Conn(*server_), std::string(kOps) + "?watch=true&resourceVersion=" +
                                        client_->Get(kOps).Json()["metadata"]["resourceVersion"]
                                            .get<std::string>());
  auto deleted = client_->Delete(std::string(kOperationsDefinition));
  ASSERT_EQ(deleted.code, 200) << deleted.body;
  // Terminating while an object is held: the others are gone, no new ones are taken.
  json terminating = client_->Get(kOperationsDefinition).Json();
  EXPECT_TRUE(terminating["metadata"].contains("deletionTimestamp"));
  EXPECT_EQ(client_->Get(OpPath("plain")).code, 404);
  json held = client_->Get(OpPath("held")).Json();
  EXPECT_TRUE(held["metadata"].contains("deletionTimestamp"));
  auto refused = client_->Post(kOps, Op("late"));
  EXPECT_EQ(refused.code, 405);
  EXPECT_EQ(refused.Json()["message"],
            "create not allowed while custom resource definition is terminating");
  // Watchers see it: "held" marked (MODIFIED), "plain" gone (DELETED).
  std::vector<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    auto event = watch.Next();
    ASSERT_TRUE(event.has_value());
    seen.push_back(fmt::format("{} {}", (*event)["type"].get<std::string>(),
                               (*event)["object"]["metadata"]["name"].get<std::string>()));
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"DELETED plain", "MODIFIED held"}));

  // The last finalizer's removal takes the object, and with it the definition.
  ASSERT_EQ(client_->MergePatch(OpPath("held"), {{"metadata", {{"finalizers", nullptr}}}}).code, 200);
  EXPECT_EQ(client_->Get(kOperationsDefinition).code, 404);
  EXPECT_EQ(client_->Get(kOps).code, 404);
  EXPECT_FALSE(GroupDiscovered(*client_));

  // Applied again, the kind starts empty.
  ASSERT_EQ(client_->Post(kDefinitions, operations_).code, 201);
  EXPECT_EQ(client_->Get(kOps).Json()["items"], json::array());
}

}  // namespace
}  // namespace jw::apiserver
