// Authentication and authorization: tokens from the TokenRequest API, RBAC rules applied
// through the API, the 403 answers a real server gives, impersonation and the reviews.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/apiserver/request_info.h"
#include "tools/apiserver/server.h"
#include "tools/apiserver/test_client.h"

namespace jw::apiserver {
namespace {

using nlohmann::json;
using testing::Client;
using testing::Connection;
using ::testing::HasSubstr;

// Checks who may do what on the emulator, from the reading of a URL up to complete HTTP exchanges.
// A table first feeds ParseRequestInfo without any server. The other tests share a fixture that
// starts a server, seeds an account and its RBAC objects as admin, and then fetches a token for
// that account. They send requests as the admin or as the robot and compare status codes and exact
// messages, so a change in the server's wording shows up here too.
TEST(RequestInfoTest, ReadsVerbAndResourceFromTheURL) {
  // Both members are filled by position. In the line, a third value of true turns a GET of a
  // collection into "watch", and a fourth value becomes the expected name while the verb stays
  // "list".
  struct Case {
    RequestLine line;
    RequestInfo want;
  };
  // The verb depends on the method and on whether the path names an object: DELETE on .../pods is
  // "deletecollection", GET on .../namespaces is "list", but GET on .../namespaces/a is "get". A
  // namespace is its own scope, so there "a" is both ns and name. PATCH on a collection stays
  // "patch" with an empty name. Paths that stop before a resource, such as
  // /apis/service.ovix.io/v1, are not resource requests, and their verb is the method in lower
  // case.
  const Case cases[] = {
      {{"GET", "/apis/service.ovix.io/v1/namespaces/a/operations"},
       {true, "", "list", "service.ovix.io", "v1", "a", "operations", "", ""}},
      {{"GET", "/apis/service.ovix.io/v1/namespaces/a/operations", true},
       {true, "", "watch", "service.ovix.io", "v1", "a", "operations", "", ""}},
      {{"GET", "/apis/service.ovix.io/v1/namespaces/a/operations", false, "x"},
       {true, "", "list", "service.ovix.io", "v1", "a", "operations", "", "x"}},
      {{"PUT", "/apis/service.ovix.io/v1/namespaces/a/operations/x/status"},
       {true, "", "update", "service.ovix.io", "v1", "a", "operations", "status", "x"}},
      {{"DELETE", "/api/v1/namespaces/a/pods"},
       {true, "", "deletecollection", "", "v1", "a", "pods", "", ""}},
      {{"POST", "/api/v1/namespaces/a/serviceaccounts/sa/token"},
       {true, "", "create", "", "v1", "a", "serviceaccounts", "token", "sa"}},
      {{"GET", "/api/v1/namespaces/a"}, {true, "", "get", "", "v1", "a", "namespaces", "", "a"}},
      {{"PUT", "/api/v1/namespaces/a/finalize"},
       {true, "", "update", "", "v1", "a", "namespaces", "finalize", "a"}},
      {{"GET", "/api/v1/namespaces"}, {true, "", "list", "", "v1", "", "namespaces", "", ""}},
      {{"PATCH", "/apis/service.ovix.io/v1/operations"},
       {true, "", "patch", "service.ovix.io", "v1", "", "operations", "", ""}},
      {{"GET", "/apis/service.ovix.io/v1"}, {false, "", "get"}},
      {{"GET", "/api"}, {false, "", "get"}},
      {{"POST", "/emulator/faults"}, {false, "", "post"}},
  };
  for (const Case& c : cases) {
    RequestInfo got = ParseRequestInfo(c.line);
    std::string at = fmt::format("{} {}", c.line.method, c.line.path);
    EXPECT_EQ(got.resource_request, c.want.resource_request) << at;
    // The path is compared with the input, since the table leaves it empty in the expected value.
    EXPECT_EQ(got.path, c.line.path) << at;
    EXPECT_EQ(got.verb, c.want.verb) << at;
    EXPECT_EQ(got.api_group, c.want.api_group) << at;
    EXPECT_EQ(got.api_version, c.want.api_version) << at;
    EXPECT_EQ(got.ns, c.want.ns) << at;
    EXPECT_EQ(got.resource, c.want.resource) << at;
    EXPECT_EQ(got.subresource, c.want.subresource) << at;
    EXPECT_EQ(got.name, c.want.name) << at;
  }
}

// The user name a service account authenticates as: the prefix, its namespace, then its name. It
// has to agree with the namespace and account that SetUp creates.
constexpr char kRobot[] = "system:serviceaccount:team:robot";

// Builds an object from its type, metadata and remaining top-level members. The default for `rest`
// is a JSON null, not an object, hence the check before it is used as the base. The three named
// members are written last and win over the same keys in `rest`.
json Object(std::string_view api_version, std::string_view kind, json metadata, json rest = {}) {
  json o = rest.is_object() ? rest : json::object();
  o["apiVersion"] = api_version;
  o["kind"] = kind;
  o["metadata"] = std::move(metadata);
  return o;
}

json TokenRequest(json spec = json::object()) {
  return {{"apiVersion", "authentication.k8s.io/v1"}, {"kind", "TokenRequest"}, {"spec", spec}};
}

// A TLS emulator with a service account team/robot, bound by a Role to reading
// operations, writing their status and one lease, and by a ClusterRole (through its
// group) to reading every status subresource.
class AccessTest : public ::testing::Test {
 protected:
  // A failed ASSERT here also keeps the test body from running, so the tests can rely on the
  // server, both clients and the seeded objects.
  void SetUp() override {
    auto server = Server::Start({});
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    admin_ =
        std::make_unique<Client>(Connection{server_->URL(), server_->Token(), server_->CAPem()});
    const std::string rbac = "/apis/rbac.authorization.k8s.io/v1";
    // The list is posted in order, the namespace ahead of what lives in it. The RoleBinding's
    // subject gives no namespace and so means the robot of the binding's own namespace, team. The
    // ClusterRoleBinding reaches the same account by its group, and in every namespace.
    for (auto [path, body] : std::initializer_list<std::pair<std::string, json>>{
             {"/api/v1/namespaces", Object("v1", "Namespace", {{"name", "team"}})},
             {"/api/v1/namespaces/team/serviceaccounts",
              Object("v1", "ServiceAccount", {{"name", "robot"}})},
             {rbac + "/namespaces/team/roles",
              Object("rbac.authorization.k8s.io/v1", "Role", {{"name", "worker"}},
                     {{"rules", json::parse(R"([
                        {"apiGroups": ["service.ovix.io"], "resources": ["operations"],
                         "verbs": ["get", "list", "watch"]},
                        {"apiGroups": ["service.ovix.io"], "resources": ["operations/status"],
                         "verbs": ["update"]},
                        {"apiGroups": ["coordination.k8s.io"], "resources": ["leases"],
                         "resourceNames": ["lock"], "verbs": ["get", "update"]}])")}})},
             {rbac + "/namespaces/team/rolebindings",
              Object("rbac.authorization.k8s.io/v1", "RoleBinding", {{"name", "worker"}},
                     {{"roleRef",
                       {{"apiGroup", "rbac.authorization.k8s.io"},
                        {"kind", "Role"},
                        {"name", "worker"}}},
                      {"subjects", {{{"kind", "ServiceAccount"}, {"name", "robot"}}}}})},
             {rbac + "/clusterroles",
              Object(
                  "rbac.authorization.k8s.io/v1", "ClusterRole", {{"name", "status-reader"}},
                  {{"rules",
                    {{{"apiGroups", {"*"}}, {"resources", {"*/status"}}, {"verbs", {"get"}}}}}})},
             {rbac + "/clusterrolebindings",
              Object(
                  "rbac.authorization.k8s.io/v1", "ClusterRoleBinding", {{"name", "status"}},
                  {{"roleRef",
                    {{"apiGroup", "rbac.authorization.k8s.io"},
                     {"kind", "ClusterRole"},
                     {"name", "status-reader"}}},
                   {"subjects", {{{"kind", "Group"}, {"name", "system:serviceaccounts:team"}}}}})},
         }) {
      auto res = admin_->Post(path, body);
      ASSERT_EQ(res.code, 201) << path << ": " << res.body;
    }
    // The account has to exist by now, as the token is issued through its own token subresource.
    robot_token_ = Token();
    ASSERT_FALSE(robot_token_.empty());
    robot_ = std::make_unique<Client>(Conn(robot_token_));
  }

  // Takes the address and CA from server_, so the clients it describes fit a restarted server only
  // if that one keeps both.
  Connection Conn(std::string token) const { return {server_->URL(), token, server_->CAPem()}; }

  // Uses EXPECT because ASSERT cannot return from a function that has a result. A response without
  // /status/token yields an empty string, which SetUp checks for.
  std::string Token(json spec = json::object(), std::string_view account = "robot") {
    auto res =
        admin_->Post(fmt::format("/api/v1/namespaces/team/serviceaccounts/{}/token", account),
                     TokenRequest(spec));
    EXPECT_EQ(res.code, 201) << res.body;
    return res.Json().value(json::json_pointer("/status/token"), "");
  }

  // Declared first and therefore destroyed last, after the clients that talk to it.
  std::unique_ptr<Server> server_;
  std::unique_ptr<Client> admin_;
  std::string robot_token_;
  std::unique_ptr<Client> robot_;
};

// Issues a token, uses it to ask the server who it stands for, then goes through the requests that
// must be refused.
TEST_F(AccessTest, TokenRequestIssuesABoundToken) {
  auto res = admin_->Post("/api/v1/namespaces/team/serviceaccounts/robot/token",
                          TokenRequest({{"expirationSeconds", 7200}}));
  ASSERT_EQ(res.code, 201) << res.body;
  json answer = res.Json();
  EXPECT_EQ(answer["kind"], "TokenRequest");
  EXPECT_EQ(answer["spec"]["expirationSeconds"], 7200);
  // The request named no audience, so the answer shows the one the server filled in.
  EXPECT_EQ(answer["spec"]["audiences"], json({"https://kubernetes.default.svc.cluster.local"}));
  // The expiry depends on the clock, so only its form is checked.
  EXPECT_THAT(answer["status"]["expirationTimestamp"].get<std::string>(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"));
  std::string token = answer["status"]["token"];
  // Two dots separate the three parts of a signed JWT: header, payload and signature.
  EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2) << "a JWT";

  // The review's body names nobody, so the user in the answer can only come from the bearer token.
  auto who = Client(Conn(token))
                 .Post("/apis/authentication.k8s.io/v1/selfsubjectreviews",
                       {{"apiVersion", "authentication.k8s.io/v1"}, {"kind", "SelfSubjectReview"}});
  ASSERT_EQ(who.code, 201) << who.body;
  EXPECT_EQ(who.Json()["status"]["userInfo"]["username"], kRobot);
  // JSON arrays compare in order, so the sequence of groups matters here. The team group is the
  // one that SetUp's ClusterRoleBinding names.
  EXPECT_EQ(
      who.Json()["status"]["userInfo"]["groups"],
      json({"system:serviceaccounts", "system:serviceaccounts:team", "system:authenticated"}));

  struct Refused {
    std::string what;
    std::string path;
    json body;
    int code;
    std::string message;
  };
  const std::string base = "/api/v1/namespaces/team/serviceaccounts/";
  // The cases differ in what is wrong: the account in the URL (404), a value in the spec (422, as
  // 10 seconds is under the minimum of 600), or the type of the body (400).
  for (const Refused& c : std::initializer_list<Refused>{
           {"no such account", base + "ghost/token", TokenRequest(), 404,
            "serviceaccounts \"ghost\" not found"},
           {"too short", base + "robot/token", TokenRequest({{"expirationSeconds", 10}}), 422,
            "TokenRequest.authentication.k8s.io \"robot\" is invalid: spec.expirationSeconds: "
            "Invalid value: 10: may not specify a duration less than 10 minutes"},
           {"wrong kind",
            base + "robot/token",
            {{"apiVersion", "authentication.k8s.io/v1"}, {"kind", "Token"}},
            400,
            "the kind in the data (Token) does not match the expected kind (TokenRequest)"},
       }) {
    auto refused = admin_->Post(c.path, c.body);
    EXPECT_EQ(refused.code, c.code) << c.what << ": " << refused.body;
    EXPECT_EQ(refused.Json()["message"], c.message) << c.what;
  }
  // The subresource only takes POST. Even the admin gets 405, not 403, for reading it.
  EXPECT_EQ(admin_->Get(base + "robot/token").code, 405);
}

TEST_F(AccessTest, TokensThatDoNotHoldAreUnauthorized) {
  // This token is properly issued to the same account and fails only because its audience is not
  // the API server.
  std::string other_audience = Token({{"audiences", {"https://vault.example"}}});
  std::string tampered = robot_token_;
  // The replacement always differs from what was there: an 'A' becomes 'B' and anything else
  // becomes 'A'.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  for (const std::string& token : {other_audience, tampered, std::string("a.b.c")}) {
    auto res = Client(Conn(token)).Get("/apis/service.ovix.io/v1/namespaces/team/operations");
    // 401 and not 403: the caller is never identified, so no RBAC rule comes into play.
    EXPECT_EQ(res.code, 401) << token;
  }
  // The control: the same path answers 200 to the intact token, so the failures above are due to
  // the tokens.
  EXPECT_EQ(robot_->Get("/apis/service.ovix.io/v1/namespaces/team/operations").code, 200);

  // The token outlives a restart of the server, but not its account: a new account of
  // the same name has another uid.
  Options again = server_->RestartOptions();
  // The options were taken from the running server, which has to stop before its successor starts
  // with them.
  server_->Stop();
  auto restarted = Server::Start(again);
  ASSERT_TRUE(restarted) << restarted.error().Message();
  // Conn still reads the stopped server's URL and CA. The 200 below therefore needs the new server
  // to keep the address, the CA, the stored objects and whatever it verifies tokens with.
  Client robot(Conn(robot_token_));
  EXPECT_EQ(robot.Get("/apis/service.ovix.io/v1/namespaces/team/operations").code, 200);
  Client admin({(*restarted)->URL(), (*restarted)->Token(), (*restarted)->CAPem()});
  ASSERT_EQ(admin.Delete("/api/v1/namespaces/team/serviceaccounts/robot").code, 200);
  EXPECT_EQ(robot.Get("/apis/service.ovix.io/v1/namespaces/team/operations").code, 401);
  // The RoleBinding refers to the account by name and still stands, so the 401 that follows is
  // about the token and not about missing rights.
  ASSERT_EQ(admin
                .Post("/api/v1/namespaces/team/serviceaccounts",
                      Object("v1", "ServiceAccount", {{"name", "robot"}}))
                .code,
            201);
  EXPECT_EQ(robot.Get("/apis/service.ovix.io/v1/namespaces/team/operations").code, 401);
}

// An allowed request for an object that does not exist answers 404, which shows that it got past
// authorization. A refused one answers 403 whether or not the object or even the resource exists,
// as with widgets.
TEST_F(AccessTest, RulesGrantWhatTheySayAndRefuseTheRestWithTheServersMessage) {
  struct Case {
    std::string method;
    std::string path;
    int code;  // 403, or the answer of an allowed request
    // Compared only when the code is 403.
    std::string message = "";
  };
  const std::string ops = "/apis/service.ovix.io/v1/namespaces/team/operations";
  const std::string leases = "/apis/coordination.k8s.io/v1/namespaces/team/leases";
  const std::string robot = "User \"system:serviceaccount:team:robot\"";
  for (const Case& c : std::initializer_list<Case>{
           {"GET", ops, 200},
           {"GET", ops + "?watch=true&timeoutSeconds=1", 200},
           {"GET", ops + "/x", 404},
           {"PUT", ops + "/x/status", 404},
           {"GET", ops + "/x/status", 404},  // */status of the cluster role
           {"GET", "/apis/apps/v1/namespaces/default/deployments/d/status", 404},
           {"GET", leases + "/lock", 404},
           {"GET", "/apis", 200},
           {"GET", "/api/v1", 200},
           {"GET", "/openapi/v3", 200},
           {"GET", "/version", 200},
           {"POST", ops, 403,
            "operations.service.ovix.io is forbidden: " + robot +
                " cannot create resource \"operations\" in API group \"service.ovix.io\" in the "
                "namespace \"team\""},
           {"PATCH", ops + "/x/status", 403,
            "operations.service.ovix.io \"x\" is forbidden: " + robot +
                " cannot patch resource \"operations/status\" in API group \"service.ovix.io\" "
                "in the namespace \"team\""},
           {"PUT", ops + "/x", 403,
            "operations.service.ovix.io \"x\" is forbidden: " + robot +
                " cannot update resource \"operations\" in API group \"service.ovix.io\" in the "
                "namespace \"team\""},
           {"GET", "/apis/service.ovix.io/v1/namespaces/default/operations", 403,
            "operations.service.ovix.io is forbidden: " + robot +
                " cannot list resource \"operations\" in API group \"service.ovix.io\" in the "
                "namespace \"default\""},
           {"GET", "/apis/service.ovix.io/v1/operations", 403,
            "operations.service.ovix.io is forbidden: " + robot +
                " cannot list resource \"operations\" in API group \"service.ovix.io\" at the "
                "cluster scope"},
           {"GET", leases + "/other", 403,
            "leases.coordination.k8s.io \"other\" is forbidden: " + robot +
                " cannot get resource \"leases\" in API group \"coordination.k8s.io\" in the "
                "namespace \"team\""},
           {"GET", "/api/v1/namespaces", 403,
            "namespaces is forbidden: " + robot +
                " cannot list resource \"namespaces\" in API group \"\" at the cluster scope"},
           {"GET", "/apis/example.com/v1/namespaces/team/widgets", 403,
            "widgets.example.com is forbidden: " + robot +
                " cannot list resource \"widgets\" in API group \"example.com\" in the "
                "namespace \"team\""},
           {"POST", "/emulator/drop-watches", 403,
            "forbidden: " + robot + " cannot post path \"/emulator/drop-watches\""},
       }) {
    // Writes carry a bare "{}", which is no valid object. The refused ones still answer 403, so
    // rights are checked before the body.
    auto res =
        robot_->Do(c.method, c.path, c.method == "GET" ? "" : "{}",
                   c.method == "PATCH" ? "application/merge-patch+json" : "application/json");
    EXPECT_EQ(res.code, c.code) << c.method << " " << c.path << ": " << res.body;
    if (c.code != 403) continue;
    json status = res.Json();
    EXPECT_EQ(status["reason"], "Forbidden") << c.path;
    EXPECT_EQ(status["message"], c.message) << c.method << " " << c.path;
  }
}

TEST_F(AccessTest, ReviewsAnswerForTheCaller) {
  // Posts an access review as the given client and returns its status. The code is 201 even when
  // the answer is no, because the review itself succeeded; the verdict is in "allowed". The flag
  // picks which of the two attribute members the spec carries.
  auto ask = [&](Client& client, json attributes, bool resource = true) {
    json review = {
        {"apiVersion", "authorization.k8s.io/v1"},
        {"kind", "SelfSubjectAccessReview"},
        {"spec", {{resource ? "resourceAttributes" : "nonResourceAttributes", attributes}}}};
    auto res = client.Post("/apis/authorization.k8s.io/v1/selfsubjectaccessreviews", review);
    EXPECT_EQ(res.code, 201) << res.body;
    return res.Json()["status"];
  };
  json status = ask(*robot_, {{"namespace", "team"},
                              {"verb", "update"},
                              {"group", "service.ovix.io"},
                              {"resource", "operations"},
                              {"subresource", "status"}});
  EXPECT_EQ(status["allowed"], true);
  // The reason names the binding that granted the access, with names written as name/namespace:
  // "worker/team" is the binding worker in team.
  EXPECT_EQ(status["reason"],
            "RBAC: allowed by RoleBinding \"worker/team\" of Role \"worker\" to ServiceAccount "
            "\"robot/team\"");
  EXPECT_EQ(ask(*robot_, {{"namespace", "team"},
                          {"verb", "delete"},
                          {"group", "service.ovix.io"},
                          {"resource", "operations"}})["allowed"],
            false);
  // The lease rule is limited by resourceNames, so the review has to name "lock" for the rule to
  // match.
  EXPECT_EQ(ask(*robot_, {{"namespace", "team"},
                          {"verb", "get"},
                          {"group", "coordination.k8s.io"},
                          {"resource", "leases"},
                          {"name", "lock"}})["allowed"],
            true);
  // No rule from SetUp mentions URLs, so reading /apis is granted by what the server itself
  // provides. That grant does not extend to the emulator's own paths.
  EXPECT_EQ(ask(*robot_, {{"path", "/apis"}, {"verb", "get"}}, false)["allowed"], true);
  EXPECT_EQ(ask(*robot_, {{"path", "/emulator/stats"}, {"verb", "get"}}, false)["allowed"], false);
  // Without a group and a namespace, the question is about the core group at cluster scope.
  EXPECT_EQ(ask(*admin_, {{"verb", "delete"}, {"resource", "namespaces"}})["allowed"], true);

  // An empty spec asks nothing, which makes the review invalid and not merely denied: 422 in place
  // of a 201 with "allowed" false.
  auto neither = robot_->Post("/apis/authorization.k8s.io/v1/selfsubjectaccessreviews",
                              {{"apiVersion", "authorization.k8s.io/v1"},
                               {"kind", "SelfSubjectAccessReview"},
                               {"spec", json::object()}});
  EXPECT_EQ(neither.code, 422);
  EXPECT_THAT(
      neither.Json()["message"].get<std::string>(),
      HasSubstr("exactly one of nonResourceAttributes or resourceAttributes must be specified"));

  auto rules = robot_->Post("/apis/authorization.k8s.io/v1/selfsubjectrulesreviews",
                            {{"apiVersion", "authorization.k8s.io/v1"},
                             {"kind", "SelfSubjectRulesReview"},
                             {"spec", {{"namespace", "team"}}}});
  ASSERT_EQ(rules.code, 201) << rules.body;
  json resource_rules = rules.Json()["status"]["resourceRules"];
  // dump() writes no spaces, so these substrings match the compact form and do not depend on the
  // order of the rules. Together they show that rules from both the Role and the ClusterRole are
  // reported.
  EXPECT_THAT(resource_rules.dump(), HasSubstr(R"("resourceNames":["lock"])"));
  EXPECT_THAT(resource_rules.dump(), HasSubstr(R"("resources":["*/status"])"));
  EXPECT_THAT(resource_rules.dump(), HasSubstr(R"("resources":["operations/status"])"));
}

TEST_F(AccessTest, ImpersonationNeedsTheImpersonateVerb) {
  // The robot may not list operations in the default namespace but the admin may, so the answer
  // tells whose rights were applied.
  const std::string ops = "/apis/service.ovix.io/v1/namespaces/default/operations";
  auto as_robot =
      admin_->Do("GET", ops, "", "application/json", {std::string("Impersonate-User: ") + kRobot});
  EXPECT_EQ(as_robot.code, 403);
  EXPECT_THAT(as_robot.Json()["message"].get<std::string>(),
              HasSubstr(fmt::format("User \"{}\" cannot list resource \"operations\"", kRobot)));
  // Nothing is bound to "someone", so the 200 comes from the impersonated group alone.
  auto as_group = admin_->Do("GET", ops, "", "application/json",
                             {"Impersonate-User: someone", "Impersonate-Group: system:masters"});
  EXPECT_EQ(as_group.code, 200) << as_group.body;

  // The robot could not list these operations under its own name either, so 403 alone proves
  // little. The message settles it: the refusal concerns "impersonate" on users, which is checked
  // before the request itself.
  auto refused =
      robot_->Do("GET", ops, "", "application/json", {"Impersonate-User: kubernetes-admin"});
  EXPECT_EQ(refused.code, 403);
  EXPECT_EQ(refused.Json()["message"],
            fmt::format("users \"kubernetes-admin\" is forbidden: User \"{}\" cannot impersonate "
                        "resource \"users\" in API group \"\" at the cluster scope",
                        kRobot));
}

}  // namespace
}  // namespace jw::apiserver
