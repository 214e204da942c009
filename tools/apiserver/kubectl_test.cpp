// kubectl against the emulator: discovery, apply (also on the server side), get, patch
// of the status subresource, delete and the protobuf requests of built-in kinds must work
// as they do against a real API server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tools/apiserver/server.h"

namespace jw::apiserver {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Returns the first executable kubectl along PATH, as a shell would find it, or an empty string,
// on which the fixture skips the test.
std::string FindKubectl() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // With "/a:/b" the first round takes "/a" and moves start past the colon; the second finds no
  // colon, takes "/b" and stops. An empty entry, as after a trailing colon, is passed over by the
  // check on dir below.
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    std::string dir =
        dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string candidate = dir + "/kubectl";
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}

struct KubectlRun {
  // Stays -1 when kubectl could not be started or did not exit by itself, so a check for status 0
  // fails in those cases too.
  int status = -1;
  std::string output;  // stdout and stderr
};

// Each test gets a fresh server, directory and discovery cache, so what one test applies is not
// seen by the next. Tests write manifests with Write, run the real binary with Kubectl and judge
// its exit status and printed text.
class KubectlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kubectl_ = FindKubectl();
    // Skipping in SetUp also skips the test body, but TearDown still runs, which is why it has to
    // cope with an empty dir_ and a null server_.
    if (kubectl_.empty()) GTEST_SKIP() << "kubectl is not installed";
    // The process id keeps test processes that run side by side apart. Tests within one process
    // reuse the path one after another, so TearDown has to remove it.
    dir_ = fs::path(::testing::TempDir()) / ("kubectl-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // A bare cluster: each test applies the definitions it uses, as on a real one.
    auto server = Server::Start(
        {.kubeconfig_path = (dir_ / "kubeconfig").string(), .with_definitions = false});
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
  }

  void TearDown() override {
    // The server goes first, because its kubeconfig lies in the directory that is deleted next.
    if (server_) server_->Stop();
    // With an error code remove_all does not throw, so a failed cleanup does not fail the test.
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  void Write(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // kubectl starts. Writing to the same name replaces the content, which the tests use to change
    // a manifest between two applies.
    std::ofstream(dir_ / name) << text;
  }

  // Runs kubectl with our kubeconfig and its own discovery cache; arguments are ours and
  // contain no shell metacharacters except inside single quotes.
  KubectlRun Kubectl(const std::string& args) {
    // The private cache directory keeps kubectl from using discovery results of another cluster or
    // test. Standard error is merged into the output because the tests check error messages and,
    // with -v=8, request logs that kubectl prints there. A test that parses JSON therefore needs a
    // run that prints nothing else.
    std::string cmd =
        fmt::format("'{}' --kubeconfig '{}' --cache-dir '{}' --request-timeout 20s {} 2>&1",
                    kubectl_, (dir_ / "kubeconfig").string(), (dir_ / "cache").string(), args);
    KubectlRun run;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) return run;
    // The pipe is read to its end before pclose, so kubectl is not cut off or blocked while it
    // still has output to write.
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) run.output.append(buf.data(), n);
    int status = ::pclose(pipe);
    // An ended shell reports kubectl's own exit code; death by a signal becomes -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }

  std::string kubectl_;
  fs::path dir_;
  std::unique_ptr<Server> server_;
};

// The schema accepts any field, so tests with this definition are about the verbs and not about
// validation. The status subresource is declared because tests patch the status separately from
// the rest.
constexpr char kCRD[] = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: operations.service.ovix.io
spec:
  group: service.ovix.io
  names: {kind: Operation, listKind: OperationList, plural: operations, singular: operation}
  scope: Namespaced
  versions:
  - name: v1
    served: true
    storage: true
    subresources: {status: {}}
    schema: {openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}}
)";

std::string OperationYAML(const std::string& procedure) {
  // The doubled braces come out of fmt as single ones, giving {"size": 3}; the lone pair takes the
  // procedure. Name and namespace are fixed, so applying a second text updates the same object.
  return fmt::format(R"(apiVersion: service.ovix.io/v1
kind: Operation
metadata:
  name: x
  namespace: default
  labels:
    service.ovix.io/operator: inst
spec:
  procedure: {}
  arguments: {{"size": 3}}
)",
                     procedure);
}

TEST_F(KubectlTest, AppliesGetsPatchesAndDeletesOperations) {
  // Without the definition the kind is missing from discovery, so kubectl gives up by itself
  // before asking for any object.
  KubectlRun unknown = Kubectl("get operations");
  EXPECT_NE(unknown.status, 0);
  EXPECT_THAT(unknown.output,
              HasSubstr("the server doesn't have a resource type \"operations\""));
  Write("crd.yaml", kCRD);
  KubectlRun crd = Kubectl("apply -f '" + (dir_ / "crd.yaml").string() + "'");
  ASSERT_EQ(crd.status, 0) << crd.output;
  EXPECT_THAT(
      crd.output,
      HasSubstr(
          "customresourcedefinition.apiextensions.k8s.io/operations.service.ovix.io created"));
  // Waits until the new resource is served; without this the apply below might still find no such
  // type.
  KubectlRun established =
      Kubectl("wait --for condition=established --timeout=10s crd/operations.service.ovix.io");
  EXPECT_EQ(established.status, 0) << established.output;

  std::string op = (dir_ / "op.yaml").string();
  Write("op.yaml", OperationYAML("deploy"));
  KubectlRun created = Kubectl("apply -f '" + op + "'");
  ASSERT_EQ(created.status, 0) << created.output;
  EXPECT_THAT(created.output, HasSubstr("operation.service.ovix.io/x created"));

  KubectlRun list = Kubectl("get operations -o json");
  ASSERT_EQ(list.status, 0) << list.output;
  // Parsing without exceptions turns bad output into a value that is not an object, so the next
  // check fails and prints what kubectl said.
  auto items = nlohmann::json::parse(list.output, nullptr, false);
  ASSERT_TRUE(items.is_object()) << list.output;
  ASSERT_EQ(items["items"].size(), 1u);
  EXPECT_EQ(items["items"][0]["metadata"]["name"], "x");
  EXPECT_EQ(items["items"][0]["spec"]["arguments"]["size"], 3);

  // A jsonpath answer has no newline at its end, so the output can be compared whole.
  KubectlRun procedure = Kubectl("get operation x -o jsonpath='{.spec.procedure}'");
  EXPECT_EQ(procedure.output, "deploy");

  Write("op.yaml", OperationYAML("redeploy"));
  KubectlRun configured = Kubectl("apply -f '" + op + "'");
  EXPECT_THAT(configured.output, HasSubstr("operation.service.ovix.io/x configured"));
  // The object was created with generation 1, and the changed spec raises it to 2.
  EXPECT_EQ(
      Kubectl("get operation x -o jsonpath='{.spec.procedure} {.metadata.generation}'").output,
      "redeploy 2");
  // The same file again: kubectl compares it with the live object, finds no difference and reports
  // it as unchanged.
  EXPECT_THAT(Kubectl("apply -f '" + op + "'").output,
              HasSubstr("operation.service.ovix.io/x unchanged"));

  // The patch goes to the status subresource, as it must for a definition that declares one; a
  // write to the main resource would not store the status.
  KubectlRun patched = Kubectl(
      "patch operation x --subresource=status --type=merge -p '{\"status\":{\"phase\":\"done\"}}'");
  EXPECT_EQ(patched.status, 0) << patched.output;
  EXPECT_EQ(Kubectl("get operation x -o jsonpath='{.status.phase}'").output, "done");

  KubectlRun table = Kubectl("get operations -A");
  EXPECT_EQ(table.status, 0) << table.output;
  // The age is matched in seconds, the form kubectl prints for an object that is less than two
  // minutes old.
  EXPECT_THAT(table.output, ::testing::ContainsRegex("NAMESPACE +NAME +AGE\ndefault +x +[0-9]+s"));

  KubectlRun deleted = Kubectl("delete operation x");
  EXPECT_THAT(deleted.output, HasSubstr("operation.service.ovix.io \"x\" deleted"));
  // The lookup after the delete shows that the object is really gone, and checks the NotFound text
  // that scripts tend to rely on.
  KubectlRun missing = Kubectl("get operation x");
  EXPECT_NE(missing.status, 0);
  EXPECT_THAT(
      missing.output,
      HasSubstr("Error from server (NotFound): operations.service.ovix.io \"x\" not found"));
}

// Server-side apply as kubectl does it: the first apply creates, a changed field is
// applied, and a second manager that changes a field of the first conflicts until it
// forces the field over.
TEST_F(KubectlTest, AppliesOnTheServerSide) {
  Write("crd.yaml", kCRD);
  ASSERT_EQ(Kubectl("apply -f '" + (dir_ / "crd.yaml").string() + "'").status, 0);
  const std::string op = (dir_ / "op.yaml").string();
  Write("op.yaml", OperationYAML("deploy"));
  KubectlRun created = Kubectl("apply --server-side -f '" + op + "'");
  ASSERT_EQ(created.status, 0) << created.output;
  EXPECT_THAT(created.output, HasSubstr("operation.service.ovix.io/x serverside-applied"));
  // The star prints the managers of all entries and then their operations, so "kubectl Apply" also
  // proves that there is exactly one entry.
  EXPECT_EQ(Kubectl("get operation x -o jsonpath='{.metadata.managedFields[*].manager} "
                    "{.metadata.managedFields[*].operation}'")
                .output,
            "kubectl Apply");

  // The manager changes a field it already owns, so no force is needed, and the changed spec
  // brings the generation to 2.
  Write("op.yaml", OperationYAML("redeploy"));
  KubectlRun changed = Kubectl("apply --server-side -f '" + op + "'");
  ASSERT_EQ(changed.status, 0) << changed.output;
  EXPECT_EQ(
      Kubectl("get operation x -o jsonpath='{.spec.procedure} {.metadata.generation}'").output,
      "redeploy 2");

  const std::string other = (dir_ / "other.yaml").string();
  // The second manager sends the same label and size as the first and differs in the procedure
  // alone. Equal values do not conflict, hence exactly one conflict, on .spec.procedure.
  Write("other.yaml", OperationYAML("rollback"));
  KubectlRun conflict = Kubectl("apply --server-side --field-manager=other -f '" + other + "'");
  EXPECT_NE(conflict.status, 0);
  EXPECT_THAT(conflict.output, HasSubstr("Apply failed with 1 conflict: conflict with "
                                         "\"kubectl\": .spec.procedure"));
  // The refused apply must have written nothing, so the value is still the one of the first
  // manager.
  EXPECT_EQ(Kubectl("get operation x -o jsonpath='{.spec.procedure}'").output, "redeploy");

  KubectlRun forced =
      Kubectl("apply --server-side --field-manager=other --force-conflicts -f '" + other + "'");
  ASSERT_EQ(forced.status, 0) << forced.output;
  auto stored = nlohmann::json::parse(Kubectl("get operation x -o json").output);
  EXPECT_EQ(stored["spec"]["procedure"], "rollback");
  // Forcing moves the ownership of the procedure: "other" has it now and "kubectl" no longer does.
  // Both entries still have f:spec, because both managers applied the size under it; the lookup on
  // a const value depends on that key being there.
  for (const auto& entry : stored["metadata"]["managedFields"]) {
    bool owns = entry["fieldsV1"]["f:spec"].contains("f:procedure");
    EXPECT_EQ(owns, entry["manager"] == "other") << entry.dump();
  }
}

// Removes the newline that commands print after their answer, so that it can be compared or put
// inside a quoted argument.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The agent's service account as deploy/rbac.yaml binds it: the written kubeconfig is
// the administrator, `kubectl create token` gives the account a token, and the server
// enforces what the shipped roles grant, to the token and to `--as`.
TEST_F(KubectlTest, ServiceAccountTokensGetWhatTheShippedRolesGrant) {
  // The account asked for below lives in this namespace, so the namespace has to exist before the
  // roles and the account are applied.
  ASSERT_EQ(Kubectl("create namespace ovix-system").status, 0);
  KubectlRun rbac = Kubectl("apply -f '" JW_SOURCE_DIR "/deploy/rbac.yaml'");
  ASSERT_EQ(rbac.status, 0) << rbac.output;
  KubectlRun token = Kubectl("create token jobwarden -n ovix-system --duration=1h");
  ASSERT_EQ(token.status, 0) << token.output;
  // Goes in front of the arguments, hence the space at the end. Runs without this prefix use the
  // kubeconfig alone and act as the administrator.
  const std::string agent = "--token '" + Trimmed(token.output) + "' ";
  ASSERT_EQ(
      Kubectl("apply -f '" JW_SOURCE_DIR "/deploy/crds/service.ovix.io_operations.json'").status,
      0);
  // The administrator creates the operation, since the agent itself is not allowed to, as the
  // table below says.
  Write("op.yaml", OperationYAML("deploy"));
  ASSERT_EQ(Kubectl("apply -f '" + (dir_ / "op.yaml").string() + "'").status, 0);

  // Shows that the server maps the token back to the account, in the usual form
  // system:serviceaccount:namespace:name.
  KubectlRun whoami = Kubectl(agent + "auth whoami -o jsonpath='{.status.userInfo.username}'");
  EXPECT_EQ(whoami.output, "system:serviceaccount:ovix-system:jobwarden");
  KubectlRun listed = Kubectl(agent + "get operations -A -o name");
  EXPECT_EQ(listed.status, 0) << listed.output;
  EXPECT_EQ(listed.output, "operation.service.ovix.io/x\n");

  struct Case {
    std::string question;
    std::string answer;
  };
  const std::string sa = "system:serviceaccount:ovix-system:jobwarden";
  // The cases pin down where the grant ends. A subresource is a separate permission: the agent may
  // update operations/status but neither patch nor get it. Leases are limited to ovix-system, and
  // even there they cannot be listed.
  for (const Case& c : std::initializer_list<Case>{
           {"get operations -n default", "yes"},
           {"watch operations -A", "yes"},
           {"update operations --subresource=status -n default", "yes"},
           {"patch operations --subresource=status -n default", "no"},
           {"update operations -n team", "yes"},
           {"patch operations -n default", "no"},
           {"delete operations -n default", "no"},
           {"create operations -n default", "no"},
           {"get operations --subresource=status -n default", "no"},
           {"create leases -n ovix-system", "yes"},
           {"update leases -n ovix-system", "yes"},
           {"list leases -n ovix-system", "no"},
           {"get leases -n default", "no"},
       }) {
    // Each question is asked with the token and again by the administrator through --as, and both
    // ways must agree. The printed answer is compared and not the exit status, which is nonzero
    // for a plain "no".
    EXPECT_EQ(Trimmed(Kubectl(agent + "auth can-i " + c.question).output), c.answer) << c.question;
    EXPECT_EQ(Trimmed(Kubectl("auth can-i " + c.question + " --as=" + sa).output), c.answer)
        << c.question << " --as";
  }
  // The same kind of question with the plain kubeconfig is answered "yes", so the refusals above
  // come from the agent's roles and not from a server that refuses everybody.
  EXPECT_EQ(Trimmed(Kubectl("auth can-i delete operations -A").output), "yes")
      << "the administrator";

  // Beyond the can-i answers, a real request has to be refused too, with the user, verb, resource,
  // group and namespace spelled out in the message.
  KubectlRun refused = Kubectl(agent + "delete operation x");
  EXPECT_NE(refused.status, 0);
  EXPECT_THAT(refused.output,
              HasSubstr("Error from server (Forbidden): operations.service.ovix.io \"x\" is "
                        "forbidden: User \"" +
                        sa +
                        "\" cannot delete resource \"operations\" in "
                        "API group \"service.ovix.io\" in the namespace \"default\""));
  KubectlRun status = Kubectl(agent +
                              "patch operation x --subresource=status --type=merge "
                              "-p '{\"status\":{\"phase\":\"done\"}}'");
  EXPECT_NE(status.status, 0);
  // (kubectl reads the subresource first, which the role does not grant either.)
  EXPECT_THAT(status.output, HasSubstr("resource \"operations/status\" in API group"));
  // The administrator still finds the object, so the refused delete had no effect.
  EXPECT_EQ(Kubectl("get operation x").status, 0) << "still there";
}

// Events about an operation, written in events.k8s.io/v1 as the agent writes
// them, appear under "Events:" in `kubectl describe`, which asks for core v1
// events by a field selector on the regarded object; a series shows its count.
TEST_F(KubectlTest, DescribeShowsTheEventsOfAnOperation) {
  Write("crd.yaml", kCRD);
  ASSERT_EQ(Kubectl("apply -f '" + (dir_ / "crd.yaml").string() + "'").status, 0);
  Write("op.yaml", OperationYAML("deploy"));
  ASSERT_EQ(Kubectl("apply -f '" + (dir_ / "op.yaml").string() + "'").status, 0);
  // kubectl describe selects events by the object's uid as well, so the events have to carry the
  // real one, which the server assigned at creation.
  std::string uid = Kubectl("get operation x -o jsonpath='{.metadata.uid}'").output;
  ASSERT_FALSE(uid.empty());
  // The format string takes name, reason, type, note, regarding_name and uid, in another order
  // than the parameters. All of them are strings, so the compiler would not notice two that are
  // swapped.
  auto event = [&](const std::string& name, const std::string& regarding_name,
                   const std::string& type, const std::string& reason, const std::string& note) {
    return fmt::format(R"(apiVersion: events.k8s.io/v1
kind: Event
metadata: {{name: {}, namespace: default}}
eventTime: "2026-12-13T21:25:32.048123Z"
reportingController: jobwarden
reportingInstance: agent-a
action: Act
reason: {}
type: {}
note: "{}"
regarding: {{apiVersion: service.ovix.io/v1, kind: Operation, namespace: default, name: {}, uid: "{}"}}
)",
                       name, reason, type, note, regarding_name, uid);
  };
  // Three documents in one file. The third regards "y" but carries the uid of "x", so it is the
  // name that has to keep it out of the description of "x".
  Write("events.yaml", event("x.1", "x", "Normal", "Claimed", "claimed by agent agent-a") +
                           "---\n" +
                           event("x.2", "x", "Warning", "Failed", "procedure default::deploy failed") +
                           "---\n" + event("y.1", "y", "Normal", "Claimed", "not about x"));
  KubectlRun created = Kubectl("create -f '" + (dir_ / "events.yaml").string() + "'");
  ASSERT_EQ(created.status, 0) << created.output;
  // The long form resource.version.group picks the events.k8s.io kind rather than the core one.
  // The series says the event was seen 3 times, the last time one minute after its eventTime.
  KubectlRun series = Kubectl(
      "patch events.v1.events.k8s.io x.1 --type=merge "
      "-p '{\"series\":{\"count\":3,\"lastObservedTime\":\"2026-12-13T21:26:32.000000Z\"}}'");
  ASSERT_EQ(series.status, 0) << series.output;

  KubectlRun described = Kubectl("describe operation x");
  ASSERT_EQ(described.status, 0) << described.output;
  EXPECT_THAT(described.output, ::testing::ContainsRegex("Events:\n +Type +Reason +Age +From +Message\n"));
  // The count of the series appears as "x3 over" a span. Ages depend on the clock, so any digits
  // and unit letters will do.
  EXPECT_THAT(described.output,
              ::testing::ContainsRegex("Normal +Claimed +[0-9a-z]+ \\(x3 over [0-9a-z]+\\) +jobwarden +"
                                       "claimed by agent agent-a"));
  EXPECT_THAT(described.output,
              ::testing::ContainsRegex("Warning +Failed +[0-9a-z]+ +jobwarden +"
                                       "procedure default::deploy failed"));
  // The event about "y" is stored in the same namespace, so its absence shows that the field
  // selector is applied.
  EXPECT_THAT(described.output, ::testing::Not(HasSubstr("not about x")));
}

// With the repository's CRD applied, tables show its printer columns.
TEST_F(KubectlTest, GetShowsThePrinterColumnsOfTheAppliedCRD) {
  KubectlRun crd =
      Kubectl("apply -f '" JW_SOURCE_DIR "/deploy/crds/service.ovix.io_operations.json'");
  ASSERT_EQ(crd.status, 0) << crd.output;
  Write("op.yaml", OperationYAML("deploy"));
  KubectlRun created = Kubectl("apply -f '" + (dir_ / "op.yaml").string() + "'");
  ASSERT_EQ(created.status, 0) << created.output;

  // Read before any status exists: PHASE and REASON have no value, so just the name, the procedure
  // and the age appear in the row. The anchors make the expression cover the whole output, so an
  // extra row or a warning would fail it.
  KubectlRun before = Kubectl("get operations");
  EXPECT_EQ(before.status, 0) << before.output;
  EXPECT_THAT(before.output, ::testing::ContainsRegex(
                                 "^NAME +PHASE +PROCEDURE +REASON +AGE\nx +deploy +[0-9]+s\n$"))
      << "fields that are not set yet stay empty";

  // Phase and reason are status fields, so they are set through the subresource; the next listing
  // has to show them in their columns.
  KubectlRun patched = Kubectl(
      "patch operation x --subresource=status --type=merge "
      "-p '{\"status\":{\"phase\":\"done\",\"reason\":\"all-went-well\"}}'");
  ASSERT_EQ(patched.status, 0) << patched.output;
  // With -A kubectl puts a NAMESPACE column in front of the definition's own columns.
  KubectlRun after = Kubectl("get operations -A");
  EXPECT_EQ(after.status, 0) << after.output;
  EXPECT_THAT(after.output,
              ::testing::ContainsRegex("NAMESPACE +NAME +PHASE +PROCEDURE +REASON +AGE\n"
                                       "default +x +done +deploy +all-went-well +[0-9]+s\n"));
}

// The generated definition says what each field is, and an operation that
// names no procedure is refused by the server through the definition's schema
// (kubectl's own validation is off, so the server is the one that checks).
TEST_F(KubectlTest, TheOperationDefinitionExplainsItsFieldsAndRequiresAProcedure) {
  KubectlRun crd =
      Kubectl("apply -f '" JW_SOURCE_DIR "/deploy/crds/service.ovix.io_operations.json'");
  ASSERT_EQ(crd.status, 0) << crd.output;

  // explain has no knowledge of the kind built in; it prints the descriptions that the server
  // publishes in the OpenAPI document of the group.
  KubectlRun procedure = Kubectl("explain operations.spec.procedure");
  EXPECT_EQ(procedure.status, 0) << procedure.output;
  EXPECT_THAT(procedure.output, HasSubstr("Procedure to run, as module::plan"));
  KubectlRun spec = Kubectl("explain operations.spec");
  EXPECT_EQ(spec.status, 0) << spec.output;
  EXPECT_THAT(spec.output, ::testing::ContainsRegex("procedure\\s+<string> -required-"));
  EXPECT_THAT(spec.output, HasSubstr("Set to true to cancel the operation"));
  // Each field listed under the spec needs a description, as kubectl prints this placeholder for
  // one without.
  EXPECT_THAT(spec.output, Not(HasSubstr("<no description>")));

  struct Case {
    std::string name, spec, message;
  };
  // The first case has a spec without a procedure, so the error names the inner field. The second
  // has no spec at all, so the error stops at the spec itself. With an empty c.spec the manifest
  // just ends in a blank line.
  for (const Case& c : std::vector<Case>{
           {"no-procedure", "spec: {arguments: {size: 3}}", "spec.procedure: Required value"},
           {"no-spec", "", "spec: Required value"},
       }) {
    Write(c.name + ".yaml", "apiVersion: service.ovix.io/v1\nkind: Operation\nmetadata: {name: " +
                                c.name + ", namespace: default}\n" + c.spec + "\n");
    KubectlRun refused =
        Kubectl("apply --validate=false -f '" + (dir_ / (c.name + ".yaml")).string() + "'");
    EXPECT_NE(refused.status, 0) << c.name << "\n" << refused.output;
    EXPECT_THAT(refused.output, HasSubstr(c.message)) << c.name;
    // A refusal must come before the object is stored, so the name must not be found afterwards.
    EXPECT_NE(Kubectl("get operation " + c.name).status, 0) << c.name << " was stored";
  }
  // A complete operation goes through the same command, which shows that the refusals above are
  // due to the missing fields.
  Write("op.yaml", OperationYAML("deploy"));
  KubectlRun accepted = Kubectl("apply --validate=false -f '" + (dir_ / "op.yaml").string() + "'");
  EXPECT_EQ(accepted.status, 0) << accepted.output;
}

// kubectl's typed requests for built-in kinds are in protobuf (a namespace or a config map
// is created with a protobuf body, accepting a protobuf answer); what they store reads
// back the same in JSON.
TEST_F(KubectlTest, CreatesBuiltInKindsInProtobuf) {
  // At this verbosity kubectl logs the headers and bodies it exchanges, and the checks below read
  // them from the merged output.
  KubectlRun created = Kubectl("create namespace team-a -v=8");
  ASSERT_EQ(created.status, 0) << created.output;
  EXPECT_THAT(created.output, HasSubstr("Content-Type: application/vnd.kubernetes.protobuf"));
  // The answer is in the envelope too: kubectl dumps its bytes, magic first.
  EXPECT_THAT(created.output, HasSubstr("6b 38 73 00"));
  EXPECT_THAT(created.output, HasSubstr("namespace/team-a created"));
  // The second create has to find the object that the protobuf request stored, and the error must
  // reach kubectl in a form it can read.
  KubectlRun again = Kubectl("create namespace team-a");
  EXPECT_NE(again.status, 0);
  EXPECT_THAT(again.output, HasSubstr("namespaces \"team-a\" already exists"));

  KubectlRun ns = Kubectl("get namespace team-a -o json");
  ASSERT_EQ(ns.status, 0) << ns.output;
  auto doc = nlohmann::json::parse(ns.output);
  EXPECT_EQ(doc["kind"], "Namespace");
  EXPECT_EQ(doc["metadata"]["name"], "team-a");
  // The phase is not given on the command line, so this checks the status that goes with a new
  // namespace.
  EXPECT_EQ(doc["status"]["phase"], "Active");

  KubectlRun cm =
      Kubectl("create configmap settings -n team-a --from-literal=a=1 --from-literal=b=two");
  ASSERT_EQ(cm.status, 0) << cm.output;
  auto stored = nlohmann::json::parse(Kubectl("get configmap settings -n team-a -o json").output);
  // Values in a config map are strings: the literal a=1 has to come back as "1", not as a number.
  EXPECT_EQ(stored["data"], nlohmann::json({{"a", "1"}, {"b", "two"}}));
  EXPECT_EQ(stored["metadata"]["namespace"], "team-a");
}

// A JSON value without its null members and elements: a server drops those
// that its schema does not allow to be null.
nlohmann::json WithoutNulls(const nlohmann::json& v) {
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, child] : v.items()) {
      // The members are cleaned recursively: {"a": null, "b": {"c": null}} becomes {"b": {}}, so
      // an object that loses its last member stays as an empty object.
      if (!child.is_null()) out[key] = WithoutNulls(child);
    }
    return out;
  }
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& child : v) out.push_back(WithoutNulls(child));
    return out;
  }
  return v;
}

// The group's definitions (deploy/crds) with their schemas: every fixture of
// the kinds applies, lists and explains; unknown fields are pruned and wrong
// types refused as a real server does.
TEST_F(KubectlTest, AppliesEveryKindAgainstItsGeneratedDefinition) {
  KubectlRun crds = Kubectl("apply -f '" JW_SOURCE_DIR "/deploy/crds/'");
  ASSERT_EQ(crds.status, 0) << crds.output;
  EXPECT_THAT(crds.output, HasSubstr("customresourcedefinition.apiextensions.k8s.io/"
                                     "definitions.service.ovix.io created"));

  const fs::path fixtures = JW_SOURCE_DIR "/apis/service/v1/testdata";
  // The namespaces of the fixtures come first, as in a cluster.
  std::set<std::string> namespaces;
  // A first pass over the fixtures just collects namespaces; the set removes duplicates. Metadata
  // without a namespace counts as "default", the one kubectl falls back to.
  for (const auto& entry : fs::directory_iterator(fixtures)) {
    auto doc = nlohmann::json::parse(std::ifstream(entry.path()));
    if (doc.contains("metadata")) namespaces.insert(doc["metadata"].value("namespace", "default"));
  }
  for (const std::string& ns : namespaces) {
    // "default" is already there, and creating it again would fail.
    if (ns == "default") continue;
    ASSERT_EQ(Kubectl("create namespace " + ns).status, 0) << ns;
  }
  std::set<std::string> plurals;
  for (const auto& entry : fs::directory_iterator(fixtures)) {
    auto doc = nlohmann::json::parse(std::ifstream(entry.path()));
    const std::string kind = doc["kind"];
    // List fixtures are not objects that can be stored, so they are not applied.
    if (kind.ends_with("List")) continue;
    KubectlRun applied = Kubectl("apply -f '" + entry.path().string() + "'");
    EXPECT_EQ(applied.status, 0) << entry.path() << "\n" << applied.output;
    // Derives the plural from the kind: "Operation" becomes "operations". "Settings" is its own
    // plural and must not get a second "s".
    std::string plural = kind == "Settings" ? "settings" : kind + "s";
    // tolower is undefined for a negative char, hence the cast.
    for (char& c : plural) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    plurals.insert(plural);
    const std::string name = doc["metadata"]["name"];
    KubectlRun got = Kubectl("get " + plural + " -A");
    EXPECT_EQ(got.status, 0) << got.output;
    EXPECT_THAT(got.output, HasSubstr(name)) << plural;
    // The schema knows every field the records declare: nothing of the
    // fixture is pruned (status aside, which a create does not write).
    const std::string ns = doc["metadata"].value("namespace", "default");
    KubectlRun stored = Kubectl("get " + plural + " " + name + " -n " + ns + " -o json");
    ASSERT_EQ(stored.status, 0) << stored.output;
    auto back = nlohmann::json::parse(stored.output, nullptr, false);
    // Compares the remaining top-level members, such as spec or data. The server changes metadata,
    // and the type fields were settled by the lookup. `back` is not const, so a member that was
    // pruned reads as null and fails the comparison.
    for (const auto& [key, value] : doc.items()) {
      if (key == "apiVersion" || key == "kind" || key == "metadata" || key == "status") continue;
      EXPECT_EQ(WithoutNulls(back[key]), WithoutNulls(value)) << entry.path() << ": " << key;
    }
  }
  // The kinds table has eleven kinds in this group, so each of them needs at least one fixture. A
  // new kind has to raise this number and bring a fixture.
  EXPECT_EQ(plurals.size(), 11u);
  for (const std::string& plural : plurals) {
    KubectlRun explained = Kubectl("explain " + plural);
    EXPECT_EQ(explained.status, 0) << plural << "\n" << explained.output;
    EXPECT_THAT(explained.output, HasSubstr("apiVersion")) << plural;
  }
  // Walks from the spec through the list of clusters into a nested object, so the published schema
  // has to describe the inner levels as well.
  KubectlRun deep = Kubectl("explain definitions.spec.clusters.sizing");
  EXPECT_EQ(deep.status, 0) << deep.output;
  EXPECT_THAT(deep.output, HasSubstr("specific"));
  EXPECT_THAT(deep.output, HasSubstr("maximum"));

  // Nested known fields are kept, unknown ones pruned.
  KubectlRun full = Kubectl("get definition db-1.2 -n acme -o json");
  ASSERT_EQ(full.status, 0) << full.output;
  auto stored = nlohmann::json::parse(full.output);
  // Reads values several levels down, through lists and nested objects, where a schema that stops
  // too early would have had them pruned.
  EXPECT_EQ(stored["spec"]["podspec"]["containers"][0]["image"], "postgres:16");
  EXPECT_EQ(stored["spec"]["clusters"][0]["sizing"]["specific"]["additional"]["name"], "more");
  // Environment keeps its content in a top-level "data", so the unknown member is placed beside it
  // and not in a spec. With validation off, kubectl sends it along and the server has to drop it
  // without an error, while the free-form content of "data" stays.
  Write("extra.yaml",
        "apiVersion: service.ovix.io/v1\nkind: Environment\nmetadata: {name: extra}\n"
        "data: {keep: {deep: 1}}\nbogus: 1\n");
  KubectlRun extra = Kubectl("apply --validate=false -f '" + (dir_ / "extra.yaml").string() + "'");
  ASSERT_EQ(extra.status, 0) << extra.output;
  auto env = nlohmann::json::parse(Kubectl("get environment extra -o json").output);
  EXPECT_FALSE(env.contains("bogus"));
  EXPECT_EQ(env["data"]["keep"]["deep"], 1);

  // The quotes make "yes" a string where a boolean belongs. The manifest also has a negative size,
  // but the check is for the message about the type.
  Write("wrong.yaml",
        "apiVersion: service.ovix.io/v1\nkind: Definition\nmetadata: {name: wrong}\n"
        "spec: {onlyinclude: \"yes\", clusters: [{sizing: {initial: -1}}]}\n");
  KubectlRun wrong = Kubectl("apply --validate=false -f '" + (dir_ / "wrong.yaml").string() + "'");
  EXPECT_NE(wrong.status, 0);
  EXPECT_THAT(wrong.output, HasSubstr("spec.onlyinclude in body must be of type boolean"));

  // Updates and status patches are checked as well.
  KubectlRun bad_status = Kubectl(
      "patch operation op1 -n prod --subresource=status --type=merge -p "
      "'{\"status\":{\"phase\":5}}'");
  EXPECT_NE(bad_status.status, 0);
  // The message names the type that was sent: the 5 in the patch is reported as "integer".
  EXPECT_THAT(bad_status.output,
              HasSubstr("status.phase in body must be of type string: \"integer\""));
  KubectlRun pruned = Kubectl(
      "patch provision db-prod -n prod --type=merge -p "
      "'{\"spec\":{\"progress\":\"x\",\"unknown\":1}}'");
  // Unknown fields in a patch are not an error: the request succeeds and the fields are missing
  // from what is stored.
  EXPECT_EQ(pruned.status, 0) << pruned.output;
  auto provision = nlohmann::json::parse(Kubectl("get provision db-prod -n prod -o json").output);
  EXPECT_FALSE(provision["spec"].contains("unknown"));
  EXPECT_FALSE(provision["spec"].contains("progress")) << "a status field, not one of the spec";
  // The merge patch does not mention the dependencies, so they must survive both the merge and the
  // pruning.
  EXPECT_TRUE(provision["spec"].contains("dependencies"));
}

}  // namespace
}  // namespace jw::apiserver
