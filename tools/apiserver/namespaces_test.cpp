// Namespaces as a real server keeps them: the four of a fresh cluster, creates in a
// missing or Terminating namespace refused, and a deletion that empties the namespace
// (objects with finalizers stay, marked, until their finalizers go) before it goes.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/apiserver/server.h"
#include "tools/apiserver/test_client.h"

namespace jw::apiserver {
namespace {

using nlohmann::json;
using testing::Client;
using testing::Connection;
using testing::WatchStream;

std::string Ops(std::string_view ns) {
  return fmt::format("/apis/service.ovix.io/v1/namespaces/{}/operations", ns);
}

json Op(std::string_view name, json finalizers = json::array()) {
  json op = {{"apiVersion", "service.ovix.io/v1"},
             {"kind", "Operation"},
             {"metadata", {{"name", name}}},
             {"spec", {{"procedure", "deploy"}}}};
  // An empty list is left out of the metadata, so that the object is sent as a client without
  // finalizers would send it.
  if (!finalizers.empty()) op["metadata"]["finalizers"] = finalizers;
  return op;
}

json Namespace(std::string_view name) {
  return {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}};
}

// Gives each test its own server over plain HTTP, so that namespaces made or deleted in one test
// cannot show up in another.
class NamespacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = Server::Start({.tls = false});
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    client_ = std::make_unique<Client>(Conn());
  }
  // Built on demand because a WatchStream opens a connection of its own beside the shared client.
  Connection Conn() const { return {server_->URL(), server_->Token(), server_->CAPem()}; }

  std::unique_ptr<Server> server_;
  // Declared after the server and therefore destroyed before it, so the client is gone by the time
  // the server stops.
  std::unique_ptr<Client> client_;
};

TEST_F(NamespacesTest, AFreshClusterHasItsFourNamespaces) {
  json list = client_->Get("/api/v1/namespaces").Json();
  std::vector<std::string> names;
  for (const json& ns : list["items"]) {
    std::string name = ns["metadata"]["name"];
    names.push_back(name);
    EXPECT_EQ(ns["metadata"]["labels"]["kubernetes.io/metadata.name"], name);
    EXPECT_EQ(ns["status"]["phase"], "Active");
    EXPECT_EQ(ns["spec"]["finalizers"], json({"kubernetes"}));
  }
  // ElementsAre also checks the order: the list must come back sorted by name, with nothing
  // besides these four.
  EXPECT_THAT(names,
              ::testing::ElementsAre("default", "kube-node-lease", "kube-public", "kube-system"));

  auto created = client_->Post("/api/v1/namespaces", Namespace("team"));
  ASSERT_EQ(created.code, 201) << created.body;
  EXPECT_EQ(created.Json()["metadata"]["labels"]["kubernetes.io/metadata.name"], "team");
  // The label names the namespace whatever an update says.
  auto relabelled =
      client_->Do("PATCH", "/api/v1/namespaces/team",
                  R"({"metadata":{"labels":{"kubernetes.io/metadata.name":"x","a":"b"}}})",
                  "application/merge-patch+json");
  ASSERT_EQ(relabelled.code, 200) << relabelled.body;
  // The patch sets two labels. The free one, "a", is kept, while the name label is put back to
  // "team" instead of the "x" that was sent.
  EXPECT_EQ(relabelled.Json()["metadata"]["labels"],
            json({{"a", "b"}, {"kubernetes.io/metadata.name", "team"}}));

  // The second name is not even well formed, yet it gets the same 404: the namespace of a create
  // is looked up, not checked for its syntax.
  for (auto [ns, message] : std::initializer_list<std::pair<std::string, std::string>>{
           {"nowhere", "namespaces \"nowhere\" not found"},
           {"Bad_NS", "namespaces \"Bad_NS\" not found"}}) {
    auto refused = client_->Post(Ops(ns), Op("x"));
    EXPECT_EQ(refused.code, 404) << ns;
    EXPECT_EQ(refused.Json()["message"], message);
  }
}

TEST_F(NamespacesTest, DeletingANamespaceDeletesWhatItHoldsThenItself) {
  ASSERT_EQ(client_->Post("/api/v1/namespaces", Namespace("team")).code, 201);
  ASSERT_EQ(client_->Post(Ops("team"), Op("free")).code, 201);
  // The finalizer is what keeps this operation, and through it the namespace, in existence after
  // the delete.
  auto held = client_->Post(Ops("team"), Op("held", {"example.com/cleanup"}));
  ASSERT_EQ(held.code, 201);
  // A control in another namespace: the sweep must stay within the one being deleted.
  ASSERT_EQ(client_->Post(Ops("default"), Op("elsewhere")).code, 201);
  // Starting at the version of the last create in this namespace leaves both creates out of the
  // stream, so the first two events are those the deletion causes.
  WatchStream watch(Conn(), Ops("team") + "?watch=true&resourceVersion=" +
                                held.Json()["metadata"]["resourceVersion"].get<std::string>());

  auto deleted = client_->Delete("/api/v1/namespaces/team");
  ASSERT_EQ(deleted.code, 200) << deleted.body;
  EXPECT_EQ(deleted.Json()["status"]["phase"], "Terminating");
  EXPECT_TRUE(deleted.Json()["metadata"].contains("deletionTimestamp"));

  // The agent sees its operation marked for deletion, and one without finalizers go.
  std::map<std::string, json> seen;
  for (int i = 0; i < 2; ++i) {
    auto event = watch.Next();
    ASSERT_TRUE(event.has_value());
    seen[(*event)["object"]["metadata"]["name"]] = *event;
  }
  EXPECT_EQ(seen["free"]["type"], "DELETED");
  EXPECT_EQ(seen["held"]["type"], "MODIFIED");
  EXPECT_TRUE(seen["held"]["object"]["metadata"].contains("deletionTimestamp"));
  // The create gives generation 1, and marking the object for deletion adds one.
  EXPECT_EQ(seen["held"]["object"]["metadata"]["generation"], 2);

  // The namespace still exists here, so the refusal is a 403 about its termination and not the 404
  // of a missing one.
  auto refused = client_->Post(Ops("team"), Op("late"));
  EXPECT_EQ(refused.code, 403);
  EXPECT_EQ(refused.Json()["reason"], "Forbidden");
  EXPECT_EQ(refused.Json()["message"],
            "operations.service.ovix.io \"late\" is forbidden: unable to create new content in "
            "namespace team because it is being terminated");
  // One held object is enough to keep the namespace: the sweep found it not empty and left it
  // Terminating.
  EXPECT_EQ(client_->Get("/api/v1/namespaces/team").Json()["status"]["phase"], "Terminating");

  // The last finalizer goes: the operation, then the namespace.
  auto released = client_->Do("PATCH", Ops("team") + "/held", R"({"metadata":{"finalizers":null}})",
                              "application/merge-patch+json");
  ASSERT_EQ(released.code, 200) << released.body;
  // No waiting or polling is needed: the operation and the namespace are both removed before the
  // patch request is answered.
  EXPECT_EQ(client_->Get(Ops("team") + "/held").code, 404);
  EXPECT_EQ(client_->Get("/api/v1/namespaces/team").code, 404);
  EXPECT_EQ(client_->Get(Ops("default") + "/elsewhere").code, 200);
}

}  // namespace
}  // namespace jw::apiserver
