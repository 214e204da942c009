// Server-side apply: creating and updating through applied configurations, the fields
// each manager owns, conflicts and forcing, the status subresource, and the refusals of
// a real server.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "tools/apiserver/test_fixture.h"

namespace jw::apiserver {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sent as the Content-Type of an apply; the OpenAPI test looks up the same string as a key. Bodies
// may be JSON too, since JSON reads as YAML.
constexpr std::string_view kApplyType = "application/apply-patch+yaml";
// Collection path of a kind that exists for these tests only once
// TheSchemaChecksAndPrunesAppliedObjects has posted its definition.
constexpr std::string_view kSettings = "/apis/service.ovix.io/v1/namespaces/default/settings";

// The fields of each manager, by "manager/operation/subresource".
std::map<std::string, json> Owners(const json& object) {
  // Keyed by text so that a test can compare the whole ownership of an object in one EXPECT_EQ.
  // The order of the entries is lost, and two entries with the same key would collapse into the
  // later one.
  std::map<std::string, json> by;
  // The default covers an object without managedFields, which gives an empty map. The metadata
  // itself must be there, because operator[] on a const json does not add a missing key.
  for (const json& e : object["metadata"].value("managedFields", json::array())) {
    EXPECT_EQ(e["fieldsType"], "FieldsV1");
    // Checked for presence and then left out of the result, since its value changes from run to
    // run and would defeat exact comparison.
    EXPECT_TRUE(e.contains("time"));
    by[fmt::format("{}/{}/{}", e.value("manager", ""), e.value("operation", ""),
                   e.value("subresource", ""))] = e["fieldsV1"];
  }
  // An entry without a subresource keeps the trailing slash: alice applying to the object itself
  // is "alice/Apply/", agent applying to the status is "agent/Apply/status".
  return by;
}

// Malformed text throws from json::parse and fails the test, so a typo in an expected field set
// can't pass as an empty one.
json Fields(std::string_view text) {
  return json::parse(text);
}

// Adds the apply request to the server and client that ServerTest provides.
class ApplyTest : public ServerTest {
 protected:
  // The path must carry no query of its own, because "?fieldManager=" is appended here and any
  // further query follows with "&". Nothing is escaped, so callers pass names and parameters that
  // are already valid in a URL.
  testing::Response Apply(std::string_view path, std::string_view manager, std::string_view body,
                          std::string_view query = "") {
    std::string url = fmt::format("{}?fieldManager={}", path, manager);
    if (!query.empty()) url += "&" + std::string(query);
    return client_->Do("PATCH", url, body, kApplyType);
  }
};

// An applied configuration creates the object, a second one that is the same changes
// nothing, and a field the manager no longer applies goes.
TEST_F(ApplyTest, CreatesUpdatesAndRemovesWhatTheManagerNoLongerApplies) {
  // The arguments exercise how YAML scalars are typed: the bare yes must arrive as the boolean
  // true, while the quoted "007" must stay a string and not become the number 7.
  const std::string config = R"(apiVersion: service.ovix.io/v1
kind: Operation
metadata:
  name: a
  labels: {team: blue}
spec:
  procedure: deploy
  arguments: {size: 3, debug: yes, tag: "007"}
)";
  auto created = Apply(OpPath("a"), "alice", config);
  ASSERT_EQ(created.code, 201) << created.body;
  // Kept whole, because the repeated apply below is compared with it field by field,
  // resourceVersion and managedFields included.
  json object = created.Json();
  EXPECT_EQ(object["spec"]["arguments"], json({{"size", 3}, {"debug", true}, {"tag", "007"}}));
  EXPECT_EQ(object["metadata"]["generation"], 1);
  EXPECT_EQ(object["metadata"]["managedFields"][0]["operation"], "Apply");
  EXPECT_EQ(object["metadata"]["managedFields"][0]["apiVersion"], "service.ovix.io/v1");
  // Each argument is owned as its own leaf, so managers can share a map. The apiVersion, kind and
  // name from the configuration identify the object and are not listed as owned.
  EXPECT_EQ(Owners(object), (std::map<std::string, json>{{"alice/Apply/", Fields(R"({
      "f:metadata": {"f:labels": {"f:team": {}}},
      "f:spec": {"f:procedure": {}, "f:arguments": {"f:size": {}, "f:debug": {}, "f:tag": {}}}})")}}));
  // The version right after the creation, so the watch reports later writes and not the creation
  // itself.
  const std::string rv = object["metadata"]["resourceVersion"];

  // Opened before the second apply; otherwise an unwanted write could slip by before anyone was
  // listening.
  WatchStream watch(Conn(*server_), WatchPath("resourceVersion=" + rv));
  auto again = Apply(OpPath("a"), "alice", config);
  ASSERT_EQ(again.code, 200) << again.body;
  EXPECT_EQ(again.Json(), object) << "the same configuration is no write";
  // Silence can only be shown by waiting for a while. An event arriving later than this would
  // still be caught by the loop at the end, which expects generation 2 first.
  EXPECT_FALSE(watch.Next(std::chrono::milliseconds(300)).has_value());

  // Another manager's field stays when alice drops hers; the label and the arguments,
  // which only she had, go with the map they leave empty.
  ASSERT_EQ(
      client_->MergePatch(OpPath("a") + "?fieldManager=bob", {{"spec", {{"cancel", true}}}}).code,
      200);
  // Leaves out the labels and arguments that alice applied before. Leaving a field out is how an
  // applier gives it up.
  auto trimmed = Apply(OpPath("a"), "alice", R"({"apiVersion": "service.ovix.io/v1",
      "kind": "Operation", "metadata": {"name": "a"}, "spec": {"procedure": "deploy"}})");
  ASSERT_EQ(trimmed.code, 200) << trimmed.body;
  object = trimmed.Json();
  // Compares the whole spec, so an empty "arguments" map left behind would fail as well.
  EXPECT_EQ(object["spec"], json({{"procedure", "deploy"}, {"cancel", true}}));
  EXPECT_FALSE(object["metadata"].contains("labels"));
  // Creation gave 1, bob's patch 2 and this apply 3; the repeated apply in between added nothing.
  EXPECT_EQ(object["metadata"]["generation"], 3);
  EXPECT_EQ(Owners(object), (std::map<std::string, json>{
                                {"alice/Apply/", Fields(R"({"f:spec": {"f:procedure": {}}})")},
                                {"bob/Update/", Fields(R"({"f:spec": {"f:cancel": {}}})")}}));
  for (int generation : {2, 3}) {  // bob's patch, then alice's apply
    auto event = watch.Next();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ((*event)["type"], "MODIFIED");
    EXPECT_EQ((*event)["object"]["metadata"]["generation"], generation);
  }
}

// Changing another manager's field is a conflict naming it; the same value is shared;
// force takes the field from everyone else; an update takes it back from the applier.
TEST_F(ApplyTest, ConflictsNameTheOtherManagersAndForceTakesTheFieldsOver) {
  // A plain POST records its manager with the operation Update, so "creator" owns the procedure
  // without being an applier. Op() sets it to "deploy", the value the sharing step below relies
  // on.
  ASSERT_EQ(client_->Post(std::string(kOps) + "?fieldManager=creator", Op("c")).code, 201);
  // The doubled braces are fmt escapes for the literal braces of a YAML flow mapping. The
  // procedure goes in unquoted, so it has to be a plain word.
  auto apply = [&](std::string_view manager, std::string_view procedure,
                   std::string_view query = "") {
    return Apply(OpPath("c"), manager,
                 fmt::format("{{apiVersion: service.ovix.io/v1, kind: Operation, metadata: {{name: "
                             "c}}, spec: {{procedure: {}}}}}",
                             procedure),
                 query);
  };
  auto one = apply("bob", "other");
  EXPECT_EQ(one.code, 409) << one.body;
  EXPECT_EQ(one.Json()["reason"], "Conflict");
  // A single conflict is written on one line, with the field after the colon; several are grouped
  // by manager with a list of fields, as checked further down.
  EXPECT_EQ(one.Json()["message"],
            "Apply failed with 1 conflict: conflict with \"creator\" using service.ovix.io/v1: "
            ".spec.procedure");
  EXPECT_EQ(one.Json()["details"]["causes"],
            json::parse(R"([{"type": "FieldManagerConflict", "field": ".spec.procedure",
                "message": "conflict with \"creator\" using service.ovix.io/v1"}])"));

  // "deploy" is already the stored value, so there is nothing to dispute and alice becomes a
  // second owner beside creator.
  auto shared = apply("alice", "deploy");
  ASSERT_EQ(shared.code, 200) << shared.body;
  const json procedure = Fields(R"({"f:spec": {"f:procedure": {}}})");
  EXPECT_EQ(Owners(shared.Json()), (std::map<std::string, json>{{"alice/Apply/", procedure},
                                                                {"creator/Update/", procedure}}));
  // Read from the array itself, because the map from Owners() sorts its keys and can't show the
  // order of entries.
  EXPECT_EQ(shared.Json()["metadata"]["managedFields"][0]["manager"], "alice")
      << "appliers come first";

  // An explicit false acts like no force at all. With alice now a co-owner, one field yields two
  // conflicts; alice, an applier, is named without the version that follows creator, an updater.
  auto two = apply("bob", "other", "force=false");
  EXPECT_EQ(two.code, 409);
  EXPECT_EQ(two.Json()["message"],
            "Apply failed with 2 conflicts: conflict with \"alice\":\n- .spec.procedure\n"
            "conflict with \"creator\" using service.ovix.io/v1:\n- .spec.procedure");
  EXPECT_EQ(two.Json()["details"]["causes"].size(), 2u);
  // A refused apply must leave the stored object as it was, not merely answer with an error.
  EXPECT_EQ(client_->Get(OpPath("c")).Json()["spec"]["procedure"], "deploy") << "unchanged";

  auto forced = apply("bob", "other", "force=true");
  ASSERT_EQ(forced.code, 200) << forced.body;
  EXPECT_EQ(forced.Json()["spec"]["procedure"], "other");
  // The procedure was all that alice and creator owned, so their entries disappear entirely
  // instead of staying with an empty field set.
  EXPECT_EQ(Owners(forced.Json()), (std::map<std::string, json>{{"bob/Apply/", procedure}}));

  // A merge patch needs no force: it changes the value and takes the field from bob, whose entry
  // goes.
  auto updated = client_->MergePatch(OpPath("c") + "?fieldManager=editor",
                                     {{"spec", {{"procedure", "edited"}}}});
  ASSERT_EQ(updated.code, 200) << updated.body;
  EXPECT_EQ(Owners(updated.Json()), (std::map<std::string, json>{{"editor/Update/", procedure}}));
  // Having forced once gives bob no lasting claim. The field is now editor's, so the same
  // configuration conflicts again.
  auto back = apply("bob", "other");
  EXPECT_EQ(back.code, 409);
  EXPECT_THAT(back.Json().value("message", ""), HasSubstr("conflict with \"editor\" using"));
}

// Through the status subresource only the status is applied and owned; through the
// object the status is left alone.
TEST_F(ApplyTest, TheStatusSubresourceAppliesTheStatusOnly) {
  // Carries a spec as well as a status, and its procedure differs from the one Op() sets, so a
  // leak of the spec through the subresource would show.
  const std::string status_config = R"(apiVersion: service.ovix.io/v1
kind: Operation
metadata: {name: s}
spec: {procedure: ignored}
status: {phase: running}
)";
  // Has to run before Create() below, while the object does not exist yet. Apply on the main path
  // would have created it.
  auto missing = Apply(OpPath("s") + "/status", "agent", status_config);
  EXPECT_EQ(missing.code, 404) << "the status subresource creates nothing";
  Create(Op("s"));
  auto running = Apply(OpPath("s") + "/status", "agent", status_config);
  ASSERT_EQ(running.code, 200) << running.body;
  json object = running.Json();
  EXPECT_EQ(object["status"], json({{"phase", "running"}}));
  EXPECT_EQ(object["spec"]["procedure"], "deploy");
  // Writing the status does not count as a change of the desired state, so the generation stays
  // where creation put it.
  EXPECT_EQ(object["metadata"]["generation"], 1);
  // Looked up by key and not compared whole, since the entry is the point here and not who else
  // owns something. A missing key makes at() throw, which fails the test.
  const auto owners = Owners(object);
  EXPECT_EQ(owners.at("agent/Apply/status"), Fields(R"({"f:status": {"f:phase": {}}})"));

  // The status is the only content beyond the identity of the object, so once it is set aside the
  // apply has nothing left to write.
  auto main = Apply(OpPath("s"), "agent",
                    R"({"apiVersion": "service.ovix.io/v1", "kind": "Operation",
                        "metadata": {"name": "s"}, "status": {"phase": "lost"}})");
  ASSERT_EQ(main.code, 200) << main.body;
  EXPECT_EQ(main.Json()["status"]["phase"], "running");
  EXPECT_EQ(main.Json()["metadata"]["resourceVersion"], object["metadata"]["resourceVersion"])
      << "nothing to apply outside the status";
}

// One row of the table below. The content type comes last with a default, so a row names it only
// when it is not sending an apply.
struct Refusal {
  std::string what;
  std::string path;  // with the query
  std::string body;
  int code;
  std::string message;  // the start of the message
  std::string content_type = std::string(kApplyType);
};

TEST_F(ApplyTest, RefusesWhatARealServerRefuses) {
  Create(Op("r"));
  // Valid by itself. Rows that reuse it are refused for their path or query, not for their
  // content.
  const std::string op_config =
      R"({"apiVersion": "service.ovix.io/v1", "kind": "Operation", "metadata": {"name": "r"}})";
  // Shared start of the messages about bad patch options. The quoted empty string is where such a
  // message names an object, and options have no name.
  const std::string options = "PatchOptions.meta.k8s.io \"\" is invalid: ";
  // Apart from the merge patch row, each takes an otherwise acceptable apply and breaks one thing.
  // The list in "not an object" parses as YAML, yet is reported as a decoding error because an
  // object is required. The row "another name" aims at an object that does not exist, so the
  // mismatch must be found on the way to creating it too.
  const std::vector<Refusal> refusals = {
      {"no manager", OpPath("r"), op_config, 422,
       options + "fieldManager: Required value: is required for apply patch"},
      {"force with a merge patch", OpPath("r") + "?force=true", R"({"spec": {}})", 422,
       options + "force: Forbidden: may not be specified for non-apply patch",
       "application/merge-patch+json"},
      {"another version", OpPath("r") + "?fieldManager=m",
       R"({"apiVersion": "service.ovix.io/v2", "kind": "Operation", "metadata": {"name": "r"}})",
       400,
       "Incorrect version specified in apply patch. Specified patch version: service.ovix.io/v2, "
       "expected: service.ovix.io/v1"},
      {"managed fields", OpPath("r") + "?fieldManager=m",
       R"({"apiVersion": "service.ovix.io/v1", "kind": "Operation",
           "metadata": {"name": "r", "managedFields": []}})",
       400, "metadata.managedFields must be nil"},
      {"not YAML", OpPath("r") + "?fieldManager=m", "kind: [unclosed", 400,
       "error decoding YAML: "},
      {"not an object", OpPath("r") + "?fieldManager=m", "- a\n- b\n", 400,
       "error decoding YAML: "},
      {"another name", OpPath("new") + "?fieldManager=m", op_config, 400,
       "the name of the object (r) does not match the name on the URL (new)"},
      {"a stale version", OpPath("r") + "?fieldManager=m",
       R"({"apiVersion": "service.ovix.io/v1", "kind": "Operation",
           "metadata": {"name": "r", "resourceVersion": "1"}})",
       409, "Operation cannot be fulfilled on operations.service.ovix.io \"r\""},
      {"a bad force", OpPath("r") + "?fieldManager=m&force=maybe", op_config, 400,
       "invalid value \"maybe\" for the boolean parameter force"},
      {"a bad dry run", OpPath("r") + "?fieldManager=m&dryRun=Some", op_config, 400,
       "dryRun: Unsupported value"},
      {"a missing namespace", OpPath("r", "nowhere") + "?fieldManager=m", op_config, 404,
       "namespaces \"nowhere\" not found"},
  };
  // EXPECT and not ASSERT, so one failing row does not hide the rest; r.what tells which row it
  // was.
  for (const Refusal& r : refusals) {
    // Calls the client directly, because Apply() would add a fieldManager, which the first row
    // must lack, and would fix the content type.
    auto res = client_->Do("PATCH", r.path, r.body, r.content_type);
    EXPECT_EQ(res.code, r.code) << r.what << ": " << res.body;
    EXPECT_THAT(res.Json().value("message", ""), StartsWith(r.message)) << r.what;
  }
  // A dry run answers what would be created and stores nothing.
  auto dry = Apply(OpPath("dry"), "m",
                   R"({"apiVersion": "service.ovix.io/v1", "kind": "Operation",
                       "metadata": {"name": "dry"}, "spec": {"procedure": "p"}})",
                   "dryRun=All");
  // Answers 201 like a real creation, so only the lookup that follows can tell that nothing was
  // stored.
  EXPECT_EQ(dry.code, 201) << dry.body;
  EXPECT_EQ(dry.Json()["spec"]["procedure"], "p");
  EXPECT_EQ(client_->Get(OpPath("dry")).code, 404);
}

// The schema of the kind prunes and checks an applied object as any other write, and
// pruned fields are nobody's.
TEST_F(ApplyTest, TheSchemaChecksAndPrunesAppliedObjects) {
  // The schema knows a single field, spec.mode, a string. That makes "bogus" an unknown field and
  // a numeric mode a type error, the two cases tested below.
  ReplaceDefinition(*client_, json::parse(R"({
    "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
    "metadata": {"name": "settings.service.ovix.io"},
    "spec": {"group": "service.ovix.io", "scope": "Namespaced",
      "names": {"kind": "Settings", "plural": "settings", "singular": "settings"},
      "versions": [{"name": "v1", "served": true, "storage": true,
        "subresources": {"status": {}},
        "schema": {"openAPIV3Schema": {"type": "object", "properties": {
          "spec": {"type": "object", "properties": {"mode": {"type": "string"}}}}}}}]}})"));
  const std::string path = std::string(kSettings) + "/s";
  const std::string config = R"(apiVersion: service.ovix.io/v1
kind: Settings
metadata: {name: s}
spec: {mode: fast, bogus: 1}
)";
  // Strict turns an unknown field into an error. Without the parameter the same configuration is
  // accepted further down with a warning.
  auto strict = Apply(path, "m", config, "fieldValidation=Strict");
  EXPECT_EQ(strict.code, 400);
  EXPECT_THAT(strict.Json().value("message", ""), HasSubstr("unknown field \"spec.bogus\""));
  // An unquoted 5 is a YAML integer. A wrong type is refused even without strict validation, and
  // with 422 where the unknown field gave 400.
  auto wrong = Apply(path, "m",
                     "{apiVersion: service.ovix.io/v1, kind: Settings, "
                     "metadata: {name: s}, spec: {mode: 5}}");
  EXPECT_EQ(wrong.code, 422);
  EXPECT_THAT(wrong.Json().value("message", ""),
              HasSubstr("spec.mode in body must be of type string"));

  // The 201 also shows that neither refused apply left an object behind, since an existing one
  // would answer 200.
  auto applied = Apply(path, "m", config);
  ASSERT_EQ(applied.code, 201) << applied.body;
  // A warning header has a code, an agent and a quoted text; 299 is the code for a persistent
  // warning and "-" stands in for the agent. The quotes around the field are escaped inside the
  // text.
  EXPECT_EQ(applied.headers["warning"], R"(299 - "unknown field \"spec.bogus\"")");
  EXPECT_EQ(applied.Json()["spec"], json({{"mode", "fast"}}));
  // Ownership is worked out after pruning: m owns mode, and the dropped field leaves no trace.
  EXPECT_EQ(Owners(applied.Json()),
            (std::map<std::string, json>{{"m/Apply/", Fields(R"({"f:spec": {"f:mode": {}}})")}}));
}

// Creating through apply needs the right to create: the right to patch is not enough.
TEST_F(ApplyTest, CreatingNeedsTheRightToCreate) {
  // Holds get and patch but deliberately not create, so the two requests below differ only in
  // whether their object exists.
  json role = {{"apiVersion", "rbac.authorization.k8s.io/v1"},
               {"kind", "Role"},
               {"metadata", {{"name", "patcher"}}},
               {"rules",
                {{{"apiGroups", {"service.ovix.io"}},
                  {"resources", {"operations"}},
                  {"verbs", {"get", "patch"}}}}}};
  json binding = {
      {"apiVersion", "rbac.authorization.k8s.io/v1"},
      {"kind", "RoleBinding"},
      {"metadata", {{"name", "patcher"}}},
      {"roleRef",
       {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "Role"}, {"name", "patcher"}}},
      {"subjects", {{{"kind", "User"}, {"name", "pat"}}}}};
  const std::string rbac = "/apis/rbac.authorization.k8s.io/v1/namespaces/default/";
  ASSERT_EQ(client_->Post(rbac + "roles", role).code, 201);
  ASSERT_EQ(client_->Post(rbac + "rolebindings", binding).code, 201);
  // Created with the fixture's own client, since pat could not do it.
  Create(Op("exists"));
  // Bypasses Apply() because the request needs an extra header: the fixture's client sends it, but
  // it is authorized as pat. The second argument of Op() becomes the labels, which the last check
  // reads back.
  auto as_pat = [&](std::string_view name) {
    return client_->Do("PATCH", OpPath(name) + "?fieldManager=pat",
                       Op(name, {{"by", "pat"}}).dump(), kApplyType, {"Impersonate-User: pat"});
  };
  // The object does not exist, so this apply would be a creation, and the refusal names the verb
  // create although the request is a PATCH.
  auto refused = as_pat("new");
  EXPECT_EQ(refused.code, 403) << refused.body;
  EXPECT_EQ(refused.Json()["message"],
            "operations.service.ovix.io \"new\" is forbidden: User \"pat\" cannot create resource "
            "\"operations\" in API group \"service.ovix.io\" in the namespace \"default\"");
  EXPECT_EQ(client_->Get(OpPath("new")).code, 404);
  // The same kind of request on an existing object passes, which shows that the role and its
  // binding work and that create was the right missing above.
  auto patched = as_pat("exists");
  EXPECT_EQ(patched.code, 200) << patched.body;
  EXPECT_EQ(patched.Json()["metadata"]["labels"]["by"], "pat");
}

// kubectl finds the apply patch type among those of the PATCH operations.
TEST_F(ApplyTest, OpenAPIListsTheApplyPatchType) {
  auto doc = client_->Get("/openapi/v3/apis/service.ovix.io/v1");
  ASSERT_EQ(doc.code, 200);
  json paths = doc.Json()["paths"];
  // A json that is not const adds null for a missing key, so a missing path ends as an empty
  // content and a failed check that prints it, not as a crash.
  json content = paths["/apis/service.ovix.io/v1/namespaces/{namespace}/operations/{name}"]["patch"]
                      ["requestBody"]["content"];
  EXPECT_TRUE(content.contains(kApplyType)) << content.dump();
}

}  // namespace
}  // namespace jw::apiserver
