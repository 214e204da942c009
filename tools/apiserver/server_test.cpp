// Reads and writes over HTTP: metadata, versions, the status subresource, validation,
// selectors, pages, patches, the protobuf form, finalizers and collections.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "kube/core/objects.h"
#include "kube/meta/status.h"
#include "kube/runtime/protobuf.h"
#include "tools/apiserver/test_fixture.h"

namespace jw::apiserver {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A single create is followed through its stored form, a duplicate and a generated name. The
// duplicate check needs the name x to be taken by the first create, so the order of the steps
// matters.
TEST_F(ServerTest, CreateAssignsServerFieldsAndDropsStatus) {
  json body = Op("x", {{"a", "b"}});
  body["status"] = {{"phase", "done"}};
  // A uid sent by a client must not survive the create. The checks below want a different value in
  // the form of a version 4 UUID, with a 4 opening the third group and 8, 9, a or b opening the
  // fourth.
  body["metadata"]["uid"] = "forged";
  json created = Create(body);
  const json& meta = created["metadata"];
  EXPECT_EQ(created["apiVersion"], "service.ovix.io/v1");
  EXPECT_EQ(created["kind"], "Operation");
  EXPECT_EQ(meta["namespace"], "default");
  EXPECT_EQ(meta["generation"], 1);
  EXPECT_NE(meta["uid"], "forged");
  EXPECT_THAT(meta["uid"].get<std::string>(),
              MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_THAT(meta["creationTimestamp"].get<std::string>(),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  // The object's version is compared with the server's current one, so no other write may come
  // between the create and this line.
  EXPECT_EQ(meta["resourceVersion"], std::to_string(server_->ResourceVersion()));
  EXPECT_FALSE(created.contains("status"));

  auto got = client_->Get(OpPath("x"));
  EXPECT_EQ(got.code, 200);
  // The two answers are compared whole, so the reply to the create has to show every field the
  // server filled in exactly as it was stored.
  EXPECT_EQ(got.Json(), created);
  EXPECT_EQ(got.headers["content-type"], "application/json");

  // This body differs from the stored object, as it has no label, so the name alone makes it a
  // duplicate. The code is the 409 that a stale update gets too; the reason, AlreadyExists or
  // Conflict, tells them apart.
  auto again = client_->Post(kOps, Op("x"));
  EXPECT_EQ(again.code, 409);
  EXPECT_EQ(again.Json()["reason"], "AlreadyExists");
  EXPECT_EQ(again.Json()["message"], "operations.service.ovix.io \"x\" already exists");

  json generated = Op("");
  // Assigning the whole metadata object drops the empty name, which leaves generateName as the
  // only source of a name. The server must then add five characters to the prefix, as in
  // run-x7k2p.
  generated["metadata"] = {{"generateName", "run-"}};
  json g = Create(generated);
  EXPECT_THAT(g["metadata"]["name"].get<std::string>(), MatchesRegex("run-[a-z0-9]{5}"));
}

// Each PUT is judged by the resource version in its body. `changed` is a copy of the create's
// answer and keeps rv1 through two PUTs: the first is current and succeeds, which makes the second
// stale.
TEST_F(ServerTest, UpdatesAreOptimisticallyConcurrent) {
  json created = Create(Op("x"));
  std::string rv1 = created["metadata"]["resourceVersion"];

  json changed = created;
  changed["spec"]["procedure"] = "p2";
  auto ok = client_->Put(OpPath("x"), changed);
  ASSERT_EQ(ok.code, 200) << ok.body;
  std::string rv2 = ok.Json()["metadata"]["resourceVersion"];
  // The versions are compared as numbers because strings would order them wrongly: "10" sorts
  // before "9".
  EXPECT_GT(std::stoll(rv2), std::stoll(rv1));

  changed["spec"]["procedure"] = "p3";  // still carries rv1
  auto stale = client_->Put(OpPath("x"), changed);
  EXPECT_EQ(stale.code, 409);
  json st = stale.Json();
  EXPECT_EQ(st["kind"], "Status");
  EXPECT_EQ(st["reason"], "Conflict");
  EXPECT_EQ(
      st["message"],
      "Operation cannot be fulfilled on operations.service.ovix.io \"x\": the object has been "
      "modified; please apply your changes to the latest version and try again");
  // The details are compared whole, so an unexpected extra key fails the test just as a wrong
  // value does.
  EXPECT_EQ(st["details"],
            json({{"name", "x"}, {"group", "service.ovix.io"}, {"kind", "operations"}}));

  // Nothing but the version changes before the retry. The spec still holds the refused p3, so
  // success here shows that the earlier refusal rested on the version alone.
  changed["metadata"]["resourceVersion"] = rv2;
  auto forced = client_->Put(OpPath("x"), changed);
  ASSERT_EQ(forced.code, 200);
  EXPECT_EQ(forced.Json()["spec"]["procedure"], "p3");

  // Writing the same object again changes nothing, not even the version.
  int64_t before = server_->ResourceVersion();
  // The body is the server's own last answer, so its version is current and no field differs. Both
  // the object's version and the server's counter are checked, since a write could raise the
  // counter even if the object looked unchanged.
  auto same = client_->Put(OpPath("x"), forced.Json());
  EXPECT_EQ(same.code, 200);
  EXPECT_EQ(same.Json()["metadata"]["resourceVersion"],
            forced.Json()["metadata"]["resourceVersion"]);
  EXPECT_EQ(server_->ResourceVersion(), before);
}

// Four threads raise one number by reading, adding one and writing back, with no lock between
// them. Safety comes from the version in each PUT: a writer that read an old value gets 409 and
// starts again from a fresh read. If a stale write were taken, n would end below 100.
TEST_F(ServerTest, ConcurrentWritersLoseNoUpdate) {
  Create(Op("counter", {}, {{"procedure", "p"}, {"arguments", {{"n", 0}}}}));
  constexpr int kThreads = 4, kIncrements = 25;
  std::atomic<int> conflicts{0};
  {
    // The jthreads join when this vector is destroyed at the end of the inner block. That scope
    // has to close before the final read, or writers could still be running when n is checked.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        // Each thread makes its own Client instead of using the fixture's, so no Client is used by
        // two threads at once.
        Client c(Conn(*server_));
        // `i` counts successful writes, while `attempts` rises on every turn, after a `continue`
        // too, because it sits in the loop header. The cap of 10000 ends a thread that keeps
        // losing, so the test fails on the final count instead of hanging.
        for (int i = 0, attempts = 0; i < kIncrements && attempts < 10000; ++attempts) {
          json cur = c.Get(OpPath("counter")).Json();
          cur["spec"]["arguments"]["n"] = cur["spec"]["arguments"]["n"].get<int>() + 1;
          auto res = c.Put(OpPath("counter"), cur);
          if (res.code == 409) {
            ++conflicts;
            continue;
          }
          // A failed ASSERT returns from the lambda, not from the test. This thread then stops
          // early while the others go on, and the total below comes out short as well.
          ASSERT_EQ(res.code, 200) << res.body;
          ++i;
        }
      });
    }
  }
  json final = client_->Get(OpPath("counter")).Json();
  EXPECT_EQ(final["spec"]["arguments"]["n"], kThreads * kIncrements);
  // The object starts at generation 1 and each accepted PUT changes the spec once, giving 1 + 4 *
  // 25 = 101. A refused write that still raised the generation would show up here.
  EXPECT_EQ(final["metadata"]["generation"], 1 + kThreads * kIncrements);
}

// Every body is built from an earlier answer and carries that answer's version. The order of the
// writes therefore decides which PUT is current, and a step added in between must pass its own
// answer on to the next one.
TEST_F(ServerTest, StatusSubresourceSeparatesSpecAndStatus) {
  json op = Create(Op("x"));

  // The main resource ignores status; spec changes raise the generation, label changes do not.
  op["status"] = {{"phase", "done"}};
  op["metadata"]["labels"] = {{"k", "v"}};
  json after_labels = client_->Put(OpPath("x"), op).Json();
  EXPECT_FALSE(after_labels.contains("status"));
  EXPECT_EQ(after_labels["metadata"]["labels"]["k"], "v");
  EXPECT_EQ(after_labels["metadata"]["generation"], 1);

  // The status subresource changes only the status.
  json st = after_labels;
  st["status"] = {{"phase", "running"}, {"reason", "started"}};
  // The spec and label edits travel with the status to show that they are dropped, not refused:
  // the request gets 200, yet the answer keeps procedure deploy, label v and generation 1.
  st["spec"]["procedure"] = "ignored";
  st["metadata"]["labels"] = {{"k", "other"}};
  auto res = client_->Put(OpPath("x") + "/status", st);
  ASSERT_EQ(res.code, 200) << res.body;
  json after_status = res.Json();
  EXPECT_EQ(after_status["status"]["phase"], "running");
  EXPECT_EQ(after_status["spec"]["procedure"], "deploy");
  EXPECT_EQ(after_status["metadata"]["labels"]["k"], "v");
  EXPECT_EQ(after_status["metadata"]["generation"], 1);

  // A stale version is refused on the status subresource too.
  auto stale = client_->Put(OpPath("x") + "/status", st);
  // `st` still has the version from before the first status write, which raised it. The same body
  // sent twice therefore conflicts, even though the status it asks for is already stored: the
  // version check comes before any test for an unchanged object.
  EXPECT_EQ(stale.code, 409);

  // The copy comes from the status write's answer because that holds the newest version; one made
  // from `after_labels` would be refused as stale.
  json spec_change = after_status;
  spec_change["spec"]["cancel"] = true;
  json after_spec = client_->Put(OpPath("x"), spec_change).Json();
  // The create gave generation 1 and the label and status writes left it there, so the change to
  // `cancel` is the first to raise it.
  EXPECT_EQ(after_spec["metadata"]["generation"], 2);
  EXPECT_EQ(after_spec["status"]["phase"], "running");  // kept from before

  // Environment has no status subresource: status is ordinary content there (kept by a
  // definition that keeps every field).
  ReplaceDefinition(*client_, json::parse(R"({
    "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
    "metadata": {"name": "environments.service.ovix.io"},
    "spec": {"group": "service.ovix.io", "scope": "Namespaced",
      "names": {"kind": "Environment", "plural": "environments", "singular": "environment"},
      "versions": [{"name": "v1", "served": true, "storage": true,
        "schema": {"openAPIV3Schema": {"type": "object",
                                       "x-kubernetes-preserve-unknown-fields": true}}}]}})"));
  json env = {{"apiVersion", "service.ovix.io/v1"},
              {"kind", "Environment"},
              {"metadata", {{"name", "e"}}},
              {"status", {{"x", 1}}}};
  auto created = client_->Post("/apis/service.ovix.io/v1/namespaces/default/environments", env);
  ASSERT_EQ(created.code, 201);
  EXPECT_EQ(created.Json()["status"]["x"], 1);
  // The object e exists at this point, so the 404 can only mean that the kind has no status path,
  // not that the object is missing.
  EXPECT_EQ(client_->Get("/apis/service.ovix.io/v1/namespaces/default/environments/e/status").code,
            404);
}

TEST_F(ServerTest, RejectsBadRequestsWithStatus) {
  // This object has to exist for the rows that rename it, ask for its /scale or POST to its path.
  // Those errors are then about the request itself and not about an absent object.
  Create(Op("exists"));
  // 64 characters is one more than the 63 a label value may have.
  json long_value = Op("y", {{"a", std::string(64, 'v')}});
  json wrong_group = Op("y");
  wrong_group["apiVersion"] = "other.io/v1";
  json wrong_kind = Op("y");
  wrong_kind["kind"] = "Node";
  json no_kind = Op("y");
  no_kind.erase("kind");
  json other_ns = Op("y");
  other_ns["metadata"]["namespace"] = "elsewhere";
  // This object is valid by itself. It becomes an error only when it is sent to the URL of
  // `exists`, where the two names disagree.
  json renamed = Op("other");
  // Each annotation is below the limit; together they are one byte over it.
  json big_annotations = Op("y");
  // Keys count towards the size as well as values: a takes 1 + 131072 bytes and b takes 1 +
  // 131071, together 262145 against a limit of 262144. If the values alone were counted, the sum
  // would be 262143 and the object would pass.
  big_annotations["metadata"]["annotations"] = {{"a", std::string(128 * 1024, 'v')},
                                                {"b", std::string(128 * 1024 - 1, 'v')}};

  // The code and reason must match exactly, while `message` is a part of the expected text, so a
  // row can name just the piece that matters to it.
  struct Case {
    std::string name, method, path, body;
    int code;
    std::string reason, message;
  };
  // The "two errors" row expects validation to go on after the first failure: the bad name A and
  // the bad label key -x come back in one answer, as a bracketed list that starts with the name.
  std::vector<Case> cases = {
      {"upper-case name", "POST", std::string(kOps), Op("Bad").dump(), 422, "Invalid",
       "Operation.service.ovix.io \"Bad\" is invalid: metadata.name: Invalid value: \"Bad\": a "
       "lowercase "
       "RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and "
       "must start "
       "and end with an alphanumeric character (e.g. 'example.com', regex used for validation is "
       "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')"},
      {"no name", "POST", std::string(kOps), Op("").dump(), 422, "Invalid",
       "Operation.service.ovix.io \"\" is invalid: metadata.name: Required value: name or "
       "generateName is required"},
      {"bad label key", "POST", std::string(kOps), Op("y", {{"a b", "c"}}).dump(), 422, "Invalid",
       "metadata.labels: Invalid value: \"a b\": name part must consist of alphanumeric "
       "characters"},
      {"label value too long", "POST", std::string(kOps), long_value.dump(), 422, "Invalid",
       "must be no more than 63 characters"},
      {"bad label prefix", "POST", std::string(kOps), Op("y", {{"Ex.com/a", "c"}}).dump(), 422,
       "Invalid", "prefix part a lowercase RFC 1123 subdomain"},
      {"two errors", "POST", std::string(kOps), Op("A", {{"-x", "y"}}).dump(), 422, "Invalid",
       "is invalid: [metadata.name: Invalid value: \"A\""},
      {"annotations too large", "POST", std::string(kOps), big_annotations.dump(), 422, "Invalid",
       "metadata.annotations: Too long: may not be more than 262144 bytes"},
      {"not json", "POST", std::string(kOps), "{nope", 400, "BadRequest",
       "the request body is not valid JSON"},
      {"wrong group", "POST", std::string(kOps), wrong_group.dump(), 400, "BadRequest",
       "the API version in the data (other.io/v1) does not match the expected API version "
       "(service.ovix.io/v1)"},
      {"wrong kind", "POST", std::string(kOps), wrong_kind.dump(), 400, "BadRequest",
       "the kind in the data (Node) does not match the expected kind (Operation)"},
      {"missing kind", "POST", std::string(kOps), no_kind.dump(), 400, "BadRequest",
       "Object 'Kind' is missing"},
      {"namespace mismatch", "POST", std::string(kOps), other_ns.dump(), 400, "BadRequest",
       "the namespace of the provided object does not match the namespace sent on the request"},
      {"name mismatch", "PUT", OpPath("exists"), renamed.dump(), 400, "BadRequest",
       "the name of the object (other) does not match the name on the URL (exists)"},
      {"missing object", "GET", OpPath("nope"), "", 404, "NotFound",
       "operations.service.ovix.io \"nope\" not found"},
      {"update missing", "PUT", OpPath("nope"), Op("nope").dump(), 404, "NotFound",
       "operations.service.ovix.io \"nope\" not found"},
      {"unknown resource", "GET", "/apis/service.ovix.io/v1/namespaces/default/widgets", "", 404,
       "NotFound", "the server could not find the requested resource"},
      {"unknown subresource", "GET", OpPath("exists") + "/scale", "", 404, "NotFound",
       "the server could not find the requested resource"},
      {"post on object", "POST", OpPath("exists"), Op("exists").dump(), 405, "MethodNotAllowed",
       "the server does not allow this method"},
      {"bad selector", "GET", std::string(kOps) + "?labelSelector=a%20in%20b", "", 400,
       "BadRequest", "unable to parse requirement"},
      {"impossible namespace", "POST", "/apis/service.ovix.io/v1/namespaces/Bad_NS/operations",
       Op("y").dump(), 404, "NotFound", "namespaces \"Bad_NS\" not found"},
      {"bad field selector", "GET", std::string(kOps) + "?fieldSelector=spec.x%3Dy", "", 400,
       "BadRequest", "field label not supported: spec.x"},
  };
  // The rows share one server and many of them post the name y. That works because each of those
  // creates is refused, so y never exists. A row whose create succeeded would change what later
  // rows meet.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client_->Do(c.method, c.path, c.body);
    EXPECT_EQ(res.code, c.code) << res.body;
    json st = res.Json();
    EXPECT_EQ(st["kind"], "Status");
    EXPECT_EQ(st["status"], "Failure");
    // The code is checked twice, as the HTTP status above and as a field of the Status body here,
    // because clients may read either one.
    EXPECT_EQ(st["code"], c.code);
    EXPECT_EQ(st["reason"], c.reason);
    EXPECT_THAT(st["message"].get<std::string>(), HasSubstr(c.message));
  }

  auto missing = client_->Get(OpPath("nope")).Json();
  EXPECT_EQ(missing["details"],
            json({{"name", "nope"}, {"group", "service.ovix.io"}, {"kind", "operations"}}));
  auto invalid = client_->Post(kOps, Op("Bad")).Json();
  ASSERT_EQ(invalid["details"]["causes"].size(), 1u);
  EXPECT_EQ(invalid["details"]["causes"][0]["field"], "metadata.name");
  EXPECT_EQ(invalid["details"]["causes"][0]["reason"], "FieldValueInvalid");
  // A validation failure names the kind, Operation, in its details, while the NotFound answer
  // above names the plural resource, operations.
  EXPECT_EQ(invalid["details"]["kind"], "Operation");
}

TEST_F(ServerTest, ListFiltersBySelectors) {
  Create(Op("a1", {{"app", "a"}, {"tier", "1"}}));
  Create(Op("a2", {{"app", "a"}, {"tier", "2"}}));
  Create(Op("b1", {{"app", "b"}, {"tier", "1"}}));
  Create(Op("plain"));
  // The namespace must be made before the create into it, since the server refuses objects for a
  // namespace it does not have. The second a1 then shows whether a list of the default namespace
  // leaks objects from another one.
  CreateNamespace("other");
  Create(Op("a1", {{"app", "a"}}), "other");

  struct Case {
    std::string query;
    std::vector<std::string> names;  // default namespace, in key order
  };
  // The queries are percent-encoded: %3D is an equals sign, %2C a comma, %20 a space and %3E a
  // greater-than sign. The negative forms also match objects that lack the label, so app!=a gives
  // both b1 and plain. For tier>1 the label must exist and hold a larger number, which leaves a2.
  std::vector<Case> cases = {
      {"", {"a1", "a2", "b1", "plain"}},
      {"labelSelector=app%3Da", {"a1", "a2"}},
      {"labelSelector=app%3D%3Da", {"a1", "a2"}},
      {"labelSelector=app!%3Da", {"b1", "plain"}},
      {"labelSelector=app%20in%20(a%2Cb)%2Ctier%3D1", {"a1", "b1"}},
      {"labelSelector=app%20notin%20(a)", {"b1", "plain"}},
      {"labelSelector=tier", {"a1", "a2", "b1"}},
      {"labelSelector=!tier", {"plain"}},
      {"labelSelector=tier%3E1", {"a2"}},
      {"fieldSelector=metadata.name%3Db1", {"b1"}},
      {"fieldSelector=metadata.name!%3Db1%2Cmetadata.namespace%3Ddefault", {"a1", "a2", "plain"}},
      {"labelSelector=app%3Dzzz", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // The first row has an empty query, so its path ends in a bare question mark and must act like
    // a list without parameters.
    auto res = client_->Get(std::string(kOps) + "?" + c.query);
    ASSERT_EQ(res.code, 200) << res.body;
    json list = res.Json();
    EXPECT_EQ(list["kind"], "OperationList");
    EXPECT_EQ(list["apiVersion"], "service.ovix.io/v1");
    // A list carries the server's current version and not that of its newest item, so even the
    // empty result for app=zzz has one. The comparison holds because nothing writes during the
    // loop.
    EXPECT_EQ(list["metadata"]["resourceVersion"], std::to_string(server_->ResourceVersion()));
    std::vector<std::string> names;
    for (const json& item : list["items"]) names.push_back(item["metadata"]["name"]);
    // The names are not sorted first, so the order of the items is part of the check.
    EXPECT_EQ(names, c.names);
  }

  // Without a namespace in the path the list covers all of them. Names alone would be ambiguous,
  // as a1 occurs twice, so the check pairs each with its namespace; the order is by namespace,
  // then by name.
  json all = client_->Get("/apis/service.ovix.io/v1/operations?labelSelector=app%3Da").Json();
  std::vector<std::string> where;
  for (const json& item : all["items"]) {
    where.push_back(item["metadata"]["namespace"].get<std::string>() + "/" +
                    item["metadata"]["name"].get<std::string>());
  }
  EXPECT_EQ(where, (std::vector<std::string>{"default/a1", "default/a2", "other/a1"}));
}

TEST_F(ServerTest, ListPagesWithLimitAndContinue) {
  // Odd numbers get the label value y and even ones n, so the selector further down matches op1,
  // op3 and op5.
  for (int i = 0; i < 7; ++i) Create(Op(fmt::format("op{}", i), {{"odd", i % 2 ? "y" : "n"}}));
  // Follows the continue tokens and gathers names in the order they arrive. `query` is appended
  // after the limit, so it must be empty or start with an ampersand, and it is sent again with
  // every page. The cap of 20 pages ends the loop if the server never stops handing out tokens.
  auto collect = [&](std::string query, std::vector<int64_t>* remaining) {
    std::vector<std::string> names;
    std::string token;
    for (int page = 0; page < 20; ++page) {
      std::string path =
          fmt::format("{}?limit=3{}{}", kOps, query, token.empty() ? "" : "&continue=" + token);
      json list = client_->Get(path).Json();
      EXPECT_LE(list["items"].size(), 3u);
      for (const json& item : list["items"]) names.push_back(item["metadata"]["name"]);
      // -1 stands for a page without remainingItemCount, which keeps an absent count apart from a
      // count of zero.
      if (remaining)
        remaining->push_back(list["metadata"].value("remainingItemCount", int64_t{-1}));
      // A missing token reads as empty and ends the loop. The token goes into the next URL
      // unescaped, so it has to consist of characters that need no encoding.
      token = list["metadata"].value("continue", "");
      if (token.empty()) break;
    }
    return names;
  };
  std::vector<int64_t> remaining;
  EXPECT_EQ(collect("", &remaining),
            (std::vector<std::string>{"op0", "op1", "op2", "op3", "op4", "op5", "op6"}));
  // Seven objects at three a page leave 7 - 3 = 4 after the first page and 1 after the second. The
  // last page holds one item and carries no count, hence -1.
  EXPECT_EQ(remaining, (std::vector<int64_t>{4, 1, -1}));
  EXPECT_EQ(collect("&labelSelector=odd%3Dy", nullptr),
            (std::vector<std::string>{"op1", "op3", "op5"}));
  // A token the server cannot read must be refused. Treating it as absent would restart the list
  // at the first page and give the client duplicates.
  EXPECT_EQ(client_->Get(std::string(kOps) + "?continue=%21%21").code, 400);
}

TEST_F(ServerTest, MergeAndJSONPatch) {
  json op = Create(Op("x", {{"a", "1"}}));
  // In a merge patch null removes a key and keys left out stay as they are: label a goes, b is
  // added and the procedure survives. The change to `cancel` touches the spec, so the generation
  // rises to 2.
  auto merged = client_->MergePatch(
      OpPath("x"),
      {{"metadata", {{"labels", {{"a", nullptr}, {"b", "2"}}}}}, {"spec", {{"cancel", true}}}});
  ASSERT_EQ(merged.code, 200) << merged.body;
  EXPECT_EQ(merged.Json()["metadata"]["labels"], json({{"b", "2"}}));
  EXPECT_EQ(merged.Json()["spec"]["cancel"], true);
  EXPECT_EQ(merged.Json()["spec"]["procedure"], "deploy");
  EXPECT_EQ(merged.Json()["metadata"]["generation"], 2);

  // As with a PUT, the status path takes the status from the patch and drops the spec part without
  // an error.
  auto status = client_->MergePatch(
      OpPath("x") + "/status", {{"status", {{"phase", "done"}}}, {"spec", {{"procedure", "no"}}}});
  ASSERT_EQ(status.code, 200);
  EXPECT_EQ(status.Json()["status"]["phase"], "done");
  EXPECT_EQ(status.Json()["spec"]["procedure"], "deploy");

  // The patches above carry no version and apply to whatever is stored. Naming one turns it into a
  // precondition, and `op` still holds the version of the create, which two patches have since
  // replaced.
  auto stale = client_->MergePatch(
      OpPath("x"), {{"metadata", {{"resourceVersion", op["metadata"]["resourceVersion"]}}},
                    {"spec", {{"procedure", "p"}}}});
  EXPECT_EQ(stale.code, 409);

  auto jp = client_->Do("PATCH", OpPath("x"),
                        R"([{"op":"replace","path":"/spec/procedure","value":"jp"}])",
                        "application/json-patch+json");
  ASSERT_EQ(jp.code, 200) << jp.body;
  EXPECT_EQ(jp.Json()["spec"]["procedure"], "jp");

  // The patch is empty and its target exists, so the content type is all that can cause the 415.
  auto smp = client_->Do("PATCH", OpPath("x"), "{}", "application/strategic-merge-patch+json");
  EXPECT_EQ(smp.code, 415);
  EXPECT_EQ(smp.Json()["reason"], "UnsupportedMediaType");
  // A merge patch does not create its target: with no such object the answer is 404.
  EXPECT_EQ(client_->MergePatch(OpPath("missing"), json::object()).code, 404);
}

// Built-in kinds with a protobuf form travel in it when the client asks; every other kind
// stays JSON-only, refusing protobuf bodies (415) and protobuf-only answers (406).
TEST_F(ServerTest, ProtobufForBuiltInKindsOnly) {
  namespace runtime = kube::runtime;
  const std::string protobuf(runtime::kProtobufContentType);
  // The order states a preference. A kind with a protobuf form is answered in it, and one without
  // falls back to JSON; with protobuf alone in the header, the same request to a custom kind gets
  // 406.
  const std::vector<std::string> accept_protobuf = {"Accept: " + protobuf + ", application/json"};
  kube::core::Namespace ns;
  ns.ObjectMeta.Name = "pb";
  ns.ObjectMeta.Labels = {{"team", "a"}};

  auto created =
      client_->Do("POST", "/api/v1/namespaces", runtime::EncodeObject(ns, "v1", "Namespace"),
                  protobuf, accept_protobuf);
  ASSERT_EQ(created.code, 201) << created.body;
  EXPECT_EQ(created.headers["content-type"], protobuf);
  kube::core::Namespace answer;
  ASSERT_TRUE(runtime::DecodeObject(created.body, "Namespace", answer));
  EXPECT_EQ(answer.ObjectMeta.Name, "pb");
  // The whole map is compared: the server adds its name label beside the client's own and must
  // neither lose that one nor add others.
  EXPECT_EQ(answer.ObjectMeta.Labels, (std::map<std::string, std::string>{
                                          {"kubernetes.io/metadata.name", "pb"}, {"team", "a"}}));
  EXPECT_FALSE(answer.ObjectMeta.UID.empty());
  EXPECT_EQ(answer.Status.Phase, "Active");

  // The stored object is the same in JSON; lists come in the list's envelope.
  auto stored = client_->Get("/api/v1/namespaces/pb");
  ASSERT_EQ(stored.code, 200);
  EXPECT_EQ(stored.Json()["metadata"]["uid"], answer.ObjectMeta.UID);
  auto list = client_->Do("GET", "/api/v1/namespaces", {}, {}, {"Accept: " + protobuf});
  ASSERT_EQ(list.code, 200) << list.body;
  kube::core::NamespaceList namespaces;
  ASSERT_TRUE(runtime::DecodeObject(list.body, "NamespaceList", namespaces));
  // The server has other namespaces besides this one, such as default, so the check looks for pb
  // among the items and does not count them.
  EXPECT_TRUE(std::ranges::any_of(namespaces.Items,
                                  [](const auto& n) { return n.ObjectMeta.Name == "pb"; }));

  kube::core::ConfigMap cm;
  cm.ObjectMeta.Name = "c";
  struct Case {
    const char* name;
    std::string method, path, body, content_type;
    std::vector<std::string> headers;
    long code;
    const char* message;
  };
  // Each row fails at a different stage. The custom kind is refused for its content type before
  // the body matters, the ConfigMap has a sound envelope that names the wrong kind, and plain JSON
  // lacks the envelope's prefix. The last row has a sound envelope around content that is cut
  // short, so it gets past the prefix and fails in decoding.
  const Case cases[] = {
      {"protobuf body of a custom kind", "POST", std::string(kOps),
       runtime::EncodeObject(ns, "service.ovix.io/v1", "Operation"), protobuf, accept_protobuf, 415,
       "accepted media types include: application/json, application/yaml"},
      {"protobuf-only answer of a custom kind",
       "GET",
       std::string(kOps),
       "",
       "",
       {"Accept: " + protobuf},
       406,
       "only the following media types are accepted"},
      {"another kind in the envelope",
       "POST",
       "/api/v1/namespaces",
       runtime::EncodeObject(cm, "v1", "ConfigMap"),
       protobuf,
       {},
       400,
       "the kind in the data (ConfigMap) does not match the expected kind (Namespace)"},
      {"no envelope",
       "POST",
       "/api/v1/namespaces",
       R"({"kind":"Namespace"})",
       protobuf,
       {},
       400,
       "expected prefix [107 56 115 0]"},
      {"malformed namespace",
       "POST",
       "/api/v1/namespaces",
       runtime::EncodeEnvelope("v1", "Namespace", "\x0a\x05"),
       protobuf,
       {},
       400,
       "unexpected EOF"},
  };
  for (const Case& c : cases) {
    auto res = client_->Do(c.method, c.path, c.body, c.content_type, c.headers);
    EXPECT_EQ(res.code, c.code) << c.name << ": " << res.body;
    // The errors are read as JSON, even in the first row, whose headers prefer protobuf: its kind
    // has no such form. The missing namespace below gets its Status in protobuf for the same
    // headers.
    EXPECT_THAT(res.Json().value("message", ""), HasSubstr(c.message)) << c.name;
  }
  // Errors of a protobuf request are a Status in the envelope.
  auto missing = client_->Do("GET", "/api/v1/namespaces/missing", {}, {}, accept_protobuf);
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.headers["content-type"], protobuf);
  kube::meta::Status status;
  ASSERT_TRUE(runtime::DecodeObject(missing.body, "Status", status));
  EXPECT_EQ(status.Reason, "NotFound");
  EXPECT_EQ(status.Message, "namespaces \"missing\" not found");
  EXPECT_EQ(status.Code, 404);

  // A custom kind is answered in JSON when the client also accepts JSON.
  auto ops = client_->Do("GET", kOps, {}, {}, accept_protobuf);
  EXPECT_EQ(ops.code, 200);
  EXPECT_EQ(ops.Json()["kind"], "OperationList");
}

TEST_F(ServerTest, FinalizersDelayDeletion) {
  json body = Op("x");
  body["metadata"]["finalizers"] = {"example.com/cleanup"};
  json op = Create(body);
  // The watch opens before the delete and starts from the create's version, so the create itself
  // is not replayed and the first event is the one the delete causes.
  WatchStream watch(Conn(*server_), std::string(kOps) + "?watch=true&resourceVersion=" +
                                        op["metadata"]["resourceVersion"].get<std::string>());

  auto del = client_->Delete(OpPath("x"));
  ASSERT_EQ(del.code, 200) << del.body;
  json deleting = del.Json();
  EXPECT_TRUE(deleting["metadata"].contains("deletionTimestamp"));
  EXPECT_EQ(deleting["metadata"]["deletionGracePeriodSeconds"], 0);
  // While a finalizer remains, the delete only marks the object, so it can still be read and
  // updated. Marking it is a write, which the watch reports as MODIFIED.
  EXPECT_EQ(client_->Get(OpPath("x")).code, 200);
  auto ev = watch.Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["type"], "MODIFIED");

  // A second delete changes nothing; new finalizers are refused while deleting.
  EXPECT_EQ(client_->Delete(OpPath("x")).Json()["metadata"]["resourceVersion"],
            deleting["metadata"]["resourceVersion"]);
  // The second delete wrote nothing, so `deleting` still has the current version. This PUT is
  // therefore refused with 422 for its new finalizer and not with 409 as stale.
  json more = deleting;
  more["metadata"]["finalizers"].push_back("example.com/more");
  auto refused = client_->Put(OpPath("x"), more);
  EXPECT_EQ(refused.code, 422);
  EXPECT_THAT(refused.Json()["message"].get<std::string>(),
              HasSubstr("no new finalizers can be added"));

  json done = deleting;
  // Removing the last finalizer completes the deletion: the PUT is answered with 200 and the
  // object is gone afterwards, with no further delete request.
  done["metadata"]["finalizers"] = json::array();
  auto last = client_->Put(OpPath("x"), done);
  EXPECT_EQ(last.code, 200) << last.body;
  EXPECT_EQ(client_->Get(OpPath("x")).code, 404);
  // The next event is already DELETED, which shows that neither the second delete nor the refused
  // PUT sent one in between.
  ev = watch.Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["type"], "DELETED");
  // The removal takes a version of its own, and the event carries that one instead of the last
  // version the object was stored with.
  EXPECT_EQ((*ev)["object"]["metadata"]["resourceVersion"],
            std::to_string(server_->ResourceVersion()));

  // Without finalizers the object goes at once; preconditions are honoured.
  json y = Create(Op("y"));
  // Version 1 cannot be that of y, as x was written before it. The refused delete must leave y in
  // place, which the plain delete on the next lines confirms by succeeding.
  auto wrong = client_->Delete(OpPath("y"), R"({"preconditions":{"resourceVersion":"1"}})");
  EXPECT_EQ(wrong.code, 409);
  EXPECT_EQ(client_->Delete(OpPath("y")).code, 200);
  EXPECT_EQ(client_->Get(OpPath("y")).code, 404);
  EXPECT_EQ(client_->Delete(OpPath("y")).code, 404);
}

TEST_F(ServerTest, DeleteCollectionBySelector) {
  Create(Op("a", {{"x", "1"}}));
  Create(Op("b", {{"x", "1"}}));
  Create(Op("c"));
  // A DELETE on the collection's path removes what the selector matches. Object c has no label x,
  // so it must stay.
  auto res = client_->Delete(std::string(kOps) + "?labelSelector=x%3D1");
  ASSERT_EQ(res.code, 200);
  // The answer is a list of the objects the request deleted, so its size shows how many the
  // selector matched.
  EXPECT_EQ(res.Json()["items"].size(), 2u);
  json left = client_->Get(kOps).Json();
  ASSERT_EQ(left["items"].size(), 1u);
  EXPECT_EQ(left["items"][0]["metadata"]["name"], "c");
}

}  // namespace
}  // namespace jw::apiserver
