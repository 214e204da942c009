// The rules a real server applies to writes, each with its status code and message:
// updates that must name a version, server-owned fields, no-op writes, field
// validation, schema checks beyond types, limits of size and nesting, and dry runs.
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
using ::testing::HasSubstr;
using testing::WatchStream;

// Both collections lie in the namespace "default"; tests add a name, a subresource or a query to
// them.
constexpr std::string_view kOps = "/apis/service.ovix.io/v1/namespaces/default/operations";
constexpr std::string_view kSettings = "/apis/service.ovix.io/v1/namespaces/default/settings";

std::string OpPath(std::string_view name) {
  return fmt::format("{}/{}", kOps, name);
}

// The smallest Operation the tests use. It carries no resourceVersion, so it can be created as it
// is but not sent as an update.
json Op(std::string_view name) {
  return {{"apiVersion", "service.ovix.io/v1"},
          {"kind", "Operation"},
          {"metadata", {{"name", name}}},
          {"spec", {{"procedure", "deploy"}}}};
}

// The spec is taken as given and not checked here, so that tests can pass in values the schema
// must refuse.
json Settings(std::string_view name, json spec) {
  return {{"apiVersion", "service.ovix.io/v1"},
          {"kind", "Settings"},
          {"metadata", {{"name", name}}},
          {"spec", std::move(spec)}};
}

// A definition of Settings whose schema has one field per kind of check.
json SettingsDefinition() {
  // `mode` is the one required field, so a spec meant to fail on another field must still carry a
  // valid mode. In this schema exclusiveMinimum is a flag that sharpens `minimum`: ratio must be
  // greater than 0, while initial may be 0.
  return json::parse(R"({
    "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
    "metadata": {"name": "settings.service.ovix.io"},
    "spec": {"group": "service.ovix.io", "scope": "Namespaced",
      "names": {"kind": "Settings", "plural": "settings", "singular": "settings"},
      "versions": [{"name": "v1", "served": true, "storage": true,
        "subresources": {"status": {}},
        "schema": {"openAPIV3Schema": {"type": "object", "properties": {
          "spec": {"type": "object", "required": ["mode"], "properties": {
            "cpu": {"x-kubernetes-int-or-string": true, "pattern": "^[0-9]+m?$"},
            "initial": {"type": "integer", "minimum": 0, "maximum": 10},
            "ratio": {"type": "number", "exclusiveMinimum": true, "minimum": 0},
            "mode": {"type": "string", "enum": ["fast", "slow"]},
            "since": {"type": "string", "format": "date-time"}}},
          "status": {"type": "object", "x-kubernetes-preserve-unknown-fields": true}}}}}]}})");
}

// Each test gets a server and a client of its own, so names such as "x" and "s" can be used again
// from test to test and no stored object carries over.
class RulesTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves SetUp at once, and GoogleTest then skips the test body, so the tests
  // may take both pointers as set.
  void SetUp() override {
    auto server = Server::Start({.tls = false});
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    client_ = std::make_unique<Client>(Conn());
    // The built-in definition of Settings gives way to one that tries every check.
    const std::string path =
        "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/settings.service.ovix.io";
    json definition = SettingsDefinition();
    // Replacing the definition is an update, and it has to name the stored version; that is read
    // from the server just before the PUT.
    definition["metadata"]["resourceVersion"] =
        client_->Get(path).Json()["metadata"]["resourceVersion"];
    auto crd = client_->Put(path, definition);
    ASSERT_EQ(crd.code, 200) << crd.body;
  }
  // Builds a fresh connection description from the running server, for the shared client and for
  // tests that open a watch beside it.
  Connection Conn() const { return {server_->URL(), server_->Token(), server_->CAPem()}; }

  // For setup steps that must succeed. The check is an EXPECT, so after a failure the test goes on
  // with the error body as its object.
  json Create(const json& op) {
    auto res = client_->Post(kOps, op);
    EXPECT_EQ(res.code, 201) << res.body;
    return res.Json();
  }

  // Declared before the client so that it is destroyed after it: members go in reverse order, and
  // the client is gone before its server.
  std::unique_ptr<Server> server_;
  std::unique_ptr<Client> client_;
};

// One request and the exact answer it must get. `what` only labels a failure.
struct Case {
  std::string what;
  std::string method;
  std::string path;
  std::string body;
  int code;
  std::string message;  // the whole message
  // Comes last and has a default, so a case can leave it out unless it sends something other than
  // plain JSON.
  std::string content_type = "application/json";
};

// The cases run in order against the same server, so what one of them stores is there for the
// next.
void ExpectAnswers(Client& client, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto res = client.Do(c.method, c.path, c.body, c.content_type);
    EXPECT_EQ(res.code, c.code) << c.what << ": " << res.body;
    // An answer without a "message" field reads as "", which is what cases that succeed put down.
    EXPECT_EQ(res.Json().value("message", ""), c.message) << c.what;
  }
}

TEST_F(RulesTest, WritesAreRefusedAsByARealServer) {
  // The stored object, with the uid and version the server gave it, is the base for the bad
  // updates below; each copy is spoiled in one respect, so that the expected rule is the one that
  // answers.
  json stored = Create(Op("x"));
  json no_version = stored;
  no_version["metadata"].erase("resourceVersion");
  // Built from the copy that already lacks its version, with a changed status, to show that the
  // status path asks for a version as well.
  json status_no_version = no_version;
  status_no_version["status"] = {{"phase", "done"}};
  // Keeps the valid resourceVersion, so the refusal can only come from the uid.
  json other_uid = stored;
  other_uid["metadata"]["uid"] = "other";
  // The reverse of the update rule: an object that is still to be created may not bring a version.
  json with_version = Op("y");
  with_version["metadata"]["resourceVersion"] = "5";
  json config_map = {{"apiVersion", "v1"},
                     {"kind", "ConfigMap"},
                     {"metadata", {{"name", "c"}}},
                     {"data", {{"a", "1"}}}};
  const std::string cms = "/api/v1/namespaces/default/configmaps";
  // The ConfigMap must exist before the table runs, since its last case updates it.
  ASSERT_EQ(client_->Post(cms, config_map).code, 201);
  const std::string invalid = "Operation.service.ovix.io \"x\" is invalid: ";
  ExpectAnswers(
      *client_,
      {
          {"update without a version", "PUT", OpPath("x"), no_version.dump(), 422,
           invalid +
               "metadata.resourceVersion: Invalid value: 0x0: must be specified for an update"},
          {"status update without a version", "PUT", OpPath("x") + "/status",
           status_no_version.dump(), 422,
           invalid +
               "metadata.resourceVersion: Invalid value: 0x0: must be specified for an update"},
          {"changed uid", "PUT", OpPath("x"), other_uid.dump(), 422,
           invalid + "metadata.uid: Invalid value: \"other\": field is immutable"},
          {"create with a version", "POST", std::string(kOps), with_version.dump(), 500,
           "resourceVersion should not be set on objects to be created"},
          {"unknown dry run", "POST", std::string(kOps) + "?dryRun=Maybe", Op("z").dump(), 400,
           "dryRun: Unsupported value: []string{\"Maybe\"}: supported values: \"All\""},
          {"unknown field validation", "POST", std::string(kOps) + "?fieldValidation=Loose",
           Op("z").dump(), 400,
           "fieldValidation: Unsupported value: \"Loose\": supported values: \"Ignore\", "
           "\"Strict\", "
           "\"Warn\""},
          // Built-in kinds take an unconditional update.
          {"config map without a version", "PUT", cms + "/c", config_map.dump(), 200, ""},
      });
  // The refused creates of "y" and "z" must have left nothing in the store.
  EXPECT_EQ(client_->Get(OpPath("y")).code, 404);
  EXPECT_EQ(client_->Get(OpPath("z")).code, 404);
}

// Most cases post the same name "s". That works because a refused create stores nothing; the name
// is taken only by the case "all good", which is why the one after it uses "t".
TEST_F(RulesTest, SchemaChecksValuesBeyondTheirType) {
  const std::string invalid = "Settings.service.ovix.io \"s\" is invalid: ";
  // Gives the request body as text, since a Case holds the bytes to send.
  auto create = [](json spec) { return Settings("s", std::move(spec)).dump(); };
  const std::string path(kSettings);
  // Each bad spec breaks one rule, except for "two at once", where both errors must come in one
  // message, in brackets and with spec.initial ahead of spec.mode. The case "exclusive minimum"
  // sends 0, the bound itself, which a plain minimum would let through.
  ExpectAnswers(
      *client_,
      {
          {"pattern", "POST", path, create({{"mode", "fast"}, {"cpu", "lots"}}), 422,
           invalid +
               "spec.cpu: Invalid value: \"lots\": spec.cpu in body should match '^[0-9]+m?$'"},
          {"minimum", "POST", path, create({{"mode", "fast"}, {"initial", -5}}), 422,
           invalid +
               "spec.initial: Invalid value: -5: spec.initial in body should be greater than or "
               "equal to 0"},
          {"maximum", "POST", path, create({{"mode", "fast"}, {"initial", 11}}), 422,
           invalid + "spec.initial: Invalid value: 11: spec.initial in body should be less than or "
                     "equal to 10"},
          {"exclusive minimum", "POST", path, create({{"mode", "fast"}, {"ratio", 0}}), 422,
           invalid + "spec.ratio: Invalid value: 0: spec.ratio in body should be greater than 0"},
          {"required", "POST", path, create({{"initial", 1}}), 422,
           invalid + "spec.mode: Required value"},
          {"enum", "POST", path, create({{"mode", "medium"}}), 422,
           invalid +
               "spec.mode: Unsupported value: \"medium\": supported values: \"fast\", \"slow\""},
          {"format", "POST", path, create({{"mode", "slow"}, {"since", "yesterday"}}), 422,
           invalid + "spec.since: Invalid value: \"yesterday\": spec.since in body must be of type "
                     "date-time: \"yesterday\""},
          {"two at once", "POST", path, create({{"mode", "x"}, {"initial", 20}}), 422,
           invalid +
               "[spec.initial: Invalid value: 20: spec.initial in body should be less than or "
               "equal to 10, spec.mode: Unsupported value: \"x\": supported values: \"fast\", "
               "\"slow\"]"},
          {"all good", "POST", path,
           create({{"mode", "slow"},
                   {"cpu", "250m"},
                   {"initial", 0},
                   {"ratio", 0.5},
                   {"since", "2026-12-17T10:00:00Z"}}),
           201, ""},
          {"integer where a pattern is", "POST", path,
           Settings("t", {{"mode", "fast"}, {"cpu", 2}}).dump(), 201, ""},
      });
}

// A write whose only change the schema prunes is no write at all; the request's
// fieldValidation decides whether the unknown field is passed over, warned about or
// refused.
TEST_F(RulesTest, UnknownFieldsAreNoChangeAndAreReportedAsAsked) {
  auto created = client_->Post(kSettings, Settings("s", {{"mode", "fast"}}));
  ASSERT_EQ(created.code, 201) << created.body;
  // This version is both the starting point of the watch and the value that every patch without
  // effect must leave in place.
  std::string rv = created.Json()["metadata"]["resourceVersion"];
  // Starting from the version of the create leaves the create itself out of the stream, so any
  // event that arrives would come from the patches.
  WatchStream watch(Conn(), std::string(kSettings) + "?watch=true&resourceVersion=" + rv);
  // Repeated so that a version or generation creeping up with each request would show as well.
  for (int i = 0; i < 3; ++i) {
    auto patched = client_->Do("PATCH", std::string(kSettings) + "/s?fieldValidation=Ignore",
                               R"({"spec":{"bogus":1}})", "application/merge-patch+json");
    ASSERT_EQ(patched.code, 200) << patched.body;
    EXPECT_EQ(patched.Json()["metadata"]["generation"], 1);
    EXPECT_EQ(patched.Json()["metadata"]["resourceVersion"], rv);
    // With Ignore the unknown field is dropped without a word, not even a warning header.
    EXPECT_EQ(patched.headers.count("warning"), 0u);
  }
  // No event can only be shown by waiting: the watch gets 300 milliseconds to deliver one.
  EXPECT_FALSE(watch.Next(std::chrono::milliseconds(300)).has_value()) << "no event";

  // The same patch without the fieldValidation parameter: it succeeds too, but the answer names
  // the field in a warning header.
  auto warned = client_->Do("PATCH", std::string(kSettings) + "/s", R"({"spec":{"bogus":1}})",
                            "application/merge-patch+json");
  EXPECT_EQ(warned.code, 200);
  EXPECT_EQ(warned.headers["warning"], R"(299 - "unknown field \"spec.bogus\"")");
  // Two unknown fields at different depths, to show that Strict reports them all in one message
  // instead of stopping at the first.
  auto strict = client_->Do("PATCH", std::string(kSettings) + "/s?fieldValidation=Strict",
                            R"({"spec":{"bogus":1},"extra":2})", "application/merge-patch+json");
  EXPECT_EQ(strict.code, 400);
  EXPECT_EQ(strict.Json()["message"],
            "Settings in version \"v1\" cannot be handled as a Settings: strict decoding error: "
            "unknown field \"extra\", unknown field \"spec.bogus\"");
}

TEST_F(RulesTest, SizeAndNestingAreBounded) {
  json big = Op("big");
  // 2 << 20 is 2097152 bytes, below the request limit of 3145728, so this body gets past the first
  // check and fails at the storage limit.
  big["spec"]["arguments"] = {{"blob", std::string(2 << 20, 'x')}};
  json huge = Op("huge");
  // 4 << 20 is 4194304 bytes, above the request limit, so this one is refused before storage
  // matters.
  huge["spec"]["arguments"] = {{"blob", std::string(4 << 20, 'x')}};
  // Put together as text, so the test itself never has to build or dump a document this deep. At
  // 100000 levels it is ten times the allowed depth, yet its 200000 brackets stay far below the
  // size limits, so only the nesting rule can refuse it.
  std::string nested = R"({"apiVersion":"service.ovix.io/v1","kind":"Operation",)"
                       R"("metadata":{"name":"deep"},"spec":{"arguments":)" +
                       std::string(100000, '[') + std::string(100000, ']') + "}}";
  ExpectAnswers(*client_, {
                              {"above the request limit", "POST", std::string(kOps), huge.dump(),
                               413, "Request entity too large: limit is 3145728"},
                              {"above the storage limit", "POST", std::string(kOps), big.dump(),
                               500, "etcdserver: request is too large"},
                              {"nested too deep", "POST", std::string(kOps), nested, 400,
                               "exceeded max depth"},
                          });
  // An ordinary request afterwards shows that none of the three bodies took the server down.
  EXPECT_EQ(client_->Get(kOps).code, 200) << "still serving";
}

TEST_F(RulesTest, DeletionRules) {
  json kept = Op("kept");
  // The finalizer keeps the object in the store after its deletion, so the mark left on it can be
  // looked at below.
  kept["metadata"]["finalizers"] = {"example.com/hold"};
  Create(kept);
  Create(Op("x"));
  // The order tells something here: if the first dry run had really deleted "x", the second would
  // no longer find it.
  ExpectAnswers(
      *client_,
      {
          {"dry run in the body", "DELETE", OpPath("x"), R"({"dryRun":["All"]})", 200, ""},
          {"dry run in the query", "DELETE", OpPath("x") + "?dryRun=All", "", 200, ""},
          {"unknown dry run in the body", "DELETE", OpPath("x"), R"({"dryRun":["Some"]})", 400,
           "dryRun: Unsupported value: []string{\"Some\"}: supported values: \"All\""},
      });
  EXPECT_EQ(client_->Get(OpPath("x")).code, 200) << "a dry run deletes nothing";

  // The first deletion timestamp is a change of generation.
  auto marked = client_->Delete(OpPath("kept"));
  // The delete answers with the object itself, still there because of its finalizer. Its
  // generation goes from 1 to 2 although the spec is unchanged.
  ASSERT_EQ(marked.code, 200);
  EXPECT_EQ(marked.Json()["metadata"]["generation"], 2);
  EXPECT_TRUE(marked.Json()["metadata"].contains("deletionTimestamp"));
}

// Every write is recorded in metadata.managedFields: the fields it changed become its
// manager's and no other manager's.
TEST_F(RulesTest, WritesAreRecordedInManagedFields) {
  // Turns managedFields into a map from "manager/subresource" to the fields owned, so a write to
  // the object itself has a key that ends in the slash, such as "creator/". The parts that are the
  // same for every entry are checked on the way, and the time is only required to be there because
  // its value varies.
  auto entries = [](const json& object) {
    std::map<std::string, json> by;
    for (json e : object["metadata"].value("managedFields", json::array())) {
      EXPECT_EQ(e["operation"], "Update");
      EXPECT_EQ(e["fieldsType"], "FieldsV1");
      EXPECT_EQ(e["apiVersion"], "service.ovix.io/v1");
      EXPECT_TRUE(e.contains("time"));
      by[e.value("manager", "") + "/" + e.value("subresource", "")] = e["fieldsV1"];
    }
    return by;
  };
  // The object has a label and a procedure so that the creator starts with two fields, which later
  // writes take over one at a time.
  json op = Op("m");
  op["metadata"]["labels"] = {{"team", "a"}};
  auto created = client_->Post(std::string(kOps) + "?fieldManager=creator", op);
  ASSERT_EQ(created.code, 201) << created.body;
  EXPECT_EQ(entries(created.Json()),
            (std::map<std::string, json>{
                {"creator/", json::parse(R"({"f:metadata":{"f:labels":{"f:team":{}}},
                                             "f:spec":{"f:procedure":{}}})")}}));

  // Starts from the answer to the create, since the status update has to name the current version.
  json status = created.Json();
  status["status"] = {{"phase", "running"}};
  auto running = client_->Put(OpPath("m") + "/status?fieldManager=agent", status);
  ASSERT_EQ(running.code, 200) << running.body;
  auto after_status = entries(running.Json());
  // The same manager gets a separate entry for the subresource, and it covers the status alone,
  // although the whole object was sent.
  EXPECT_EQ(after_status["agent/status"], json::parse(R"({"f:status":{"f:phase":{}}})"));
  // The creator's entry and the agent's status entry; the unchanged spec and labels did not give
  // the agent a third one.
  EXPECT_EQ(after_status.size(), 2u);

  // The agent changes the procedure: the field is its own now, the creator keeps the label.
  auto patched = client_->Do("PATCH", OpPath("m") + "?fieldManager=agent",
                             R"({"spec":{"procedure":"other"}})", "application/merge-patch+json");
  ASSERT_EQ(patched.code, 200) << patched.body;
  auto after_patch = entries(patched.Json());
  // The creator's "f:spec" is gone altogether, not left behind as an empty object.
  EXPECT_EQ(after_patch["creator/"], json::parse(R"({"f:metadata":{"f:labels":{"f:team":{}}}})"));
  EXPECT_EQ(after_patch["agent/"], json::parse(R"({"f:spec":{"f:procedure":{}}})"));
  // Without fieldManager the client's name is the User-Agent's first word; a write
  // that changes nothing records nothing.
  auto same = client_->Do("PATCH", OpPath("m"), R"({"spec":{"procedure":"other"}})",
                          "application/merge-patch+json", {"User-Agent: curious/1.0"});
  // The patch sets the value already stored, so the comparison covers every manager and the
  // "curious" client must not appear.
  EXPECT_EQ(entries(same.Json()), after_patch);
  // Sent by the same client as before, but now with a new value, so this time it is recorded as
  // "curious", the part of the User-Agent before the slash.
  auto labelled = client_->Do("PATCH", OpPath("m"), R"({"metadata":{"labels":{"team":"b"}}})",
                              "application/merge-patch+json", {"User-Agent: curious/1.0"});
  auto after_label = entries(labelled.Json());
  EXPECT_EQ(after_label["curious/"], json::parse(R"({"f:metadata":{"f:labels":{"f:team":{}}}})"));
  // The label was the last field the creator owned, and a manager left with no fields loses its
  // entry.
  EXPECT_EQ(after_label.count("creator/"), 0u) << "its only field went to another manager";
}

}  // namespace
}  // namespace jw::apiserver
