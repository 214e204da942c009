// The kinds of the group: JSON fixtures round-trip, deep copies, the status
// each kind's CommonStatus reaches, and the hand-written operations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "apis/service/v1/cluster.h"
#include "apis/service/v1/config.h"
#include "apis/service/v1/definition.h"
#include "apis/service/v1/endpoint.h"
#include "apis/service/v1/environment.h"
#include "apis/service/v1/groupversion_info.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"
#include "apis/service/v1/operation.h"
#include "apis/service/v1/provision.h"
#include "apis/service/v1/settings.h"
#include "apis/service/v1/state.h"
#include "utils/testing/files.h"

namespace jw::apis::service::v1 {
namespace {

// Checks the kinds from the outside, mostly through JSON. Fixture files are read by DecodeFile,
// which decodes them with one shared scheme, and Load turns the result into a concrete type for
// tests that need its fields. Other tests build records in code and compare the text they write,
// the status record that CommonStatus() reaches, the independence of copies, and the debug text.
// Tests that name a fixture also rely on particular values in it, so editing testdata can break
// them.
const std::string kFixtures = JW_SOURCE_DIR "/apis/service/v1/testdata";

// Filled once on first use and shared by the tests, which only decode with it. A test that
// registers types needs a scheme of its own.
kube::Scheme& TestScheme() {
  static kube::Scheme scheme = [] {
    kube::Scheme s;
    // EXPECT is used because ASSERT needs a function that returns void, and this lambda returns a
    // scheme; the same holds for the helpers below.
    EXPECT_TRUE(AddToScheme(s));
    return s;
  }();
  return scheme;
}

std::unique_ptr<kube::RuntimeObject> DecodeFile(const std::string& name) {
  auto obj = TestScheme().Decode(testing::ReadFileText(kFixtures + "/" + name));
  EXPECT_TRUE(obj) << name << ": " << (obj ? "" : obj.error().Message());
  // A failed decode is recorded above and then gives null, so callers have to check before they
  // dereference.
  return obj ? std::move(*obj) : nullptr;
}

// Every fixture decodes, encodes to the same document (so "always" keys,
// inline merges and omitted empty values are all checked by the file
// itself), and copies and compares as itself.
TEST(KindFixtures, RoundTripThroughJson) {
  std::set<std::string> kinds;
  // The iteration order of a directory is unspecified, so nothing here may depend on it. A new
  // fixture is picked up without a change to the code, and any file placed here must decode as a
  // kind of the group.
  for (const auto& entry : std::filesystem::directory_iterator(kFixtures)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const std::string text = testing::ReadFileText(entry.path().string());
    auto obj = DecodeFile(name);
    // Ends the whole test on a bad file, since every later line dereferences obj; the trace above
    // names the file.
    ASSERT_NE(obj, nullptr);
    kinds.insert(obj->GetGroupVersionKind().Kind);

    // Comparing parsed documents ignores spacing and key order, so a fixture may be laid out
    // freely, but an extra or missing key fails.
    EXPECT_EQ(nlohmann::json::parse(obj->ToJsonText()), nlohmann::json::parse(text));
    // Encoding is stable: decoding the output gives an equal object.
    auto again = TestScheme().Decode(obj->ToJsonText());
    ASSERT_TRUE(again);
    EXPECT_TRUE((*again)->Equals(*obj));
    // Equals and Diff must agree: equal objects give an empty list of changes.
    EXPECT_THAT((*again)->Diff(*obj), ::testing::IsEmpty());

    auto copy = obj->Clone();
    EXPECT_TRUE(copy->Equals(*obj));
    EXPECT_EQ(copy->String(), obj->String());
    // Resetting the copy clears the spec and the type metadata, so "kind" goes too, while
    // "metadata" stays as an empty object. The last check of the loop shows that the original kept
    // its content.
    copy->Reset();
    auto blank = nlohmann::json::parse(copy->ToJsonText());
    EXPECT_EQ(blank["metadata"], nlohmann::json::object());
    EXPECT_FALSE(blank.contains("kind"));
    EXPECT_FALSE(blank.contains("spec"));
    EXPECT_FALSE(copy->Equals(*obj));
  }
  // One fixture or more for every kind of the group.
  for (std::string kind : {"Cluster", "Config", "Definition", "Endpoint", "Environment", "Instance",
                           "Node", "Operation", "Provision", "Settings", "State"}) {
    // EXPECT lets the loop go on, so one run names every kind that has no fixture.
    EXPECT_TRUE(kinds.contains(kind)) << kind;
  }
}

template <typename T>
T Load(const std::string& name) {
  auto obj = DecodeFile(name);
  // Null passes through the cast, so a fixture that failed to decode and one of another kind both
  // end as a null pointer here.
  auto* typed = dynamic_cast<T*>(obj.get());
  EXPECT_NE(typed, nullptr) << name;
  // Returns a copy, because obj and the object it owns are destroyed at the end of the function.
  return typed ? *typed : T{};
}

// A sequence or map has no absent state of its own here: an "always" key
// is written as an empty array or object, also after it was read as null.
TEST(KindJson, AlwaysKeysAreWrittenEvenWhenEmpty) {
  DefinitionSpec spec;
  EXPECT_EQ(spec.ToJsonText(), R"({"dependencies":{}})");
  // Reading null is accepted and leaves the map empty, not in a third state, so the output is the
  // same as before.
  ASSERT_TRUE(spec.FromJsonText(R"({"dependencies":null})"));
  EXPECT_EQ(spec.ToJsonText(), R"({"dependencies":{}})");
  ClusterSettings settings;
  EXPECT_EQ(settings.ToJsonText(), R"({"sizing":{}})");
  EndpointSettings endpoint;
  EXPECT_EQ(endpoint.ToJsonText(), R"({"ports":[]})");
  ASSERT_TRUE(endpoint.FromJsonText(R"({"ports":null})"));
  EXPECT_EQ(endpoint.ToJsonText(), R"({"ports":[]})");
  EndpointBackend backend;
  EXPECT_EQ(backend.ToJsonText(), R"({"ready":false})");
  NodeStatus node;
  // The contrast to the cases above: a NodeStatus has no key that is written when empty.
  EXPECT_EQ(node.ToJsonText(), "{}");
  Environment env;
  EXPECT_EQ(env.ToJsonText(), R"({"metadata":{}})");
  DefinitionList list;
  EXPECT_EQ(list.ToJsonText(), R"({"metadata":{},"items":[]})");
}

TEST(KindJson, MergedKeysStandAtOneLevel) {
  ClusterDefinition cluster;
  auto& meta = cluster.RuntimeDefinitionMeta;
  meta.DefinitionMeta.Name = "n";
  meta.DefinitionMeta.Labels["l"] = "1";
  meta.DefinitionMeta.Annotations["a"] = "2";
  meta.DefinitionMeta.Flags.emplace_back().Flag.Key = "f";
  meta.DefinitionMeta.Settings.emplace_back().Name = "s";
  // The subscript alone inserts an entry with a default value, which is enough to make the map
  // non-empty.
  meta.DefinitionMeta.Extensions["e"];
  // An attached record counts as present even when all its fields are blank, so "limits" is
  // expected in the output.
  meta.Limits.emplace();
  meta.PodSpec.emplace();
  cluster.Sizing.emplace();
  cluster.TopologyQueries.emplace_back();
  cluster.Provides.emplace_back();
  cluster.Consumes.emplace_back();
  cluster.Nodes.emplace();
  auto doc = nlohmann::json::parse(cluster.ToJsonText());
  std::vector<std::string> keys;
  // Collects only the top-level keys: a record that was nested by mistake would show its own name
  // here in place of its keys.
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_THAT(keys,
              ::testing::UnorderedElementsAre("name", "labels", "annotations", "flags", "settings",
                                              "extensions", "limits", "podspec", "sizing",
                                              "topologyqueries", "provides", "consumes", "nodes"));

  NodeState state;
  state.StateMeta.Actual = "a";
  state.StateMeta.UID = "u";
  state.NodeStatus.CommonStatus.Phase = "running";
  state.NodeStatus.CommonStatus.Reason = "r";
  state.NodeStatus.PodPhase = "Running";
  state.NodeStatus.Ready = true;
  state.NodeStatus.Minion = "m";
  state.NodeStatus.EndpointAddress.IP = "10.0.0.1";
  state.NodeStatus.EndpointAddress.FQDN = "f";
  state.NodeStatus.Ports.emplace_back().Port = 1;
  // Compared as exact text, so the order of the keys is checked too: the state's own keys come
  // first, then the common status, then the node's fields, all merged from nested records.
  EXPECT_EQ(state.ToJsonText(),
            R"({"actual":"a","uid":"u","phase":"running","reason":"r","podPhase":"Running",)"
            R"("ready":true,"minion":"m","ip":"10.0.0.1","fqdn":"f","ports":[{"port":1}]})");
}

TEST(KindJson, WrongTypesAreRefusedWithThePath) {
  Definition def;
  // The error has to name the field, so that someone with a long document can find the bad value.
  auto ok = def.FromJsonText(R"({"spec":{"clusters":[{"sizing":{"initial":"three"}}]}})");
  ASSERT_FALSE(ok);
  EXPECT_THAT(ok.error().Message(), ::testing::HasSubstr("initial"));
  // A quantity must parse: "lots" is no number with a unit.
  EXPECT_FALSE(def.FromJsonText(R"({"spec":{"limits":{"cpu":"lots"}}})"));
  EXPECT_FALSE(def.FromJsonText(R"({"spec":{"clusters":[{"sizing":{"minimum":-1}}]}})"));
  Config config;
  // The field holds bytes, which JSON carries as base64 text; the space and the exclamation mark
  // are not in that alphabet.
  EXPECT_FALSE(config.FromJsonText(R"({"data":{"credentials":{"a":{"reason":"not base64!"}}}})"));
}

// CommonStatus reaches the status record of the table, attaching an empty
// one first; kinds without status have none.
TEST(KindStatus, CommonStatusLandsInTheRightRecord) {
  Cluster cluster;
  cluster.CommonStatus().Phase = "running";
  ASSERT_TRUE(cluster.Status);
  EXPECT_EQ(cluster.Status->ClusterStatus.CommonStatus.Phase, "running");
  // Without a call to CommonStatus() no status is attached, and the copy does not add one.
  EXPECT_EQ(Cluster().DeepCopy().ToJsonText(), R"({"metadata":{}})");
  Cluster fresh;
  fresh.CommonStatus();
  // The call alone, with nothing assigned, makes "status" appear, and inside it "endpoints", which
  // is written even when empty.
  EXPECT_EQ(fresh.ToJsonText(), R"({"metadata":{},"status":{"endpoints":{}}})");

  Endpoint endpoint;
  endpoint.CommonStatus().Reason = "r";
  EXPECT_EQ(endpoint.Status->EndpointStatus.CommonStatus.Reason, "r");

  State state = Load<State>("state.json");
  // A State also carries the state of an instance, so the test keeps that part to prove that the
  // write went to the State's own status. The fixture must hold an instance, as it is dereferenced
  // here.
  const InstanceState before = *state.Instance;
  state.CommonStatus().Phase = "done";
  EXPECT_EQ(state.Status->CommonStatus.Phase, "done");
  EXPECT_TRUE(record::Equal(*state.Instance, before));

  Provision provision;
  provision.CommonStatus();
  ASSERT_TRUE(provision.Status);
  // An attached status starts from zero values: not complete, and with empty progress.
  EXPECT_FALSE(provision.Status->InitComplete);
  EXPECT_EQ(provision.Status->Progress, "");

  // Writes through the generic StatusObject and reads back through status_of, which knows the
  // concrete type. The lambda must run after CommonStatus(), as it dereferences the Status that
  // the call attaches.
  auto check = [](StatusObject& obj, auto&& status_of) {
    obj.CommonStatus().Phase = "done";
    EXPECT_EQ(status_of(), "done") << obj.RecordName();
    // The phase "done" counts as terminal, so the generic check has to see the value just written.
    EXPECT_TRUE(obj.IsTerminalPhase());
    auto copy = obj.DeepCopyClientObject();
    EXPECT_TRUE(copy->Equals(obj));
  };
  Config config;
  check(config, [&] { return config.Status->CommonStatus.Phase; });
  Definition def;
  check(def, [&] { return def.Status->CommonStatus.Phase; });
  Instance instance;
  check(instance, [&] { return instance.Status->CommonStatus.Phase; });
  Node node;
  check(node, [&] { return node.Status->CommonStatus.Phase; });
  Settings settings;
  check(settings, [&] { return settings.Status->CommonStatus.Phase; });
  // Checked at compile time: giving Environment a status base would stop this file from compiling.
  static_assert(!std::is_base_of_v<StatusObject, Environment>);
}

TEST(KindCopy, DeepCopiesShareNothing) {
  Provision source = Load<Provision>("provision.json");
  Provision copy = source.DeepCopy();
  ASSERT_TRUE(record::Equal(copy, source));
  // Three levels of dependencies, each with its settings.
  auto& level1 = copy.Spec->Dependencies.at("storage").MetaDependencyProvision;
  auto& level2 = level1.Dependencies.at("disk");
  auto& level3 = level2.Dependencies.at("controller");
  // Bytes() gives the raw text, including the space after the colon, so the value was not parsed
  // and written anew.
  EXPECT_EQ(level1.Settings.Bytes(), R"({"level": 1})");
  EXPECT_EQ(level2.Settings.Bytes(), R"({"level": 2})");
  EXPECT_EQ(level3.Settings.Bytes(), R"({"level": 3})");
  // Both changes to the dependencies lie inside a map, so the Diff below reports them together as
  // Spec.Dependencies, while the changes to plain fields each get their full path.
  level3.Settings = record::RawJSON(R"({"level":"changed"})");
  level2.Dependencies["new"];
  copy.SetLabels({{"x", "y"}});
  copy.Spec->RuntimeProvisionMeta.ProvisionMeta.Labels["env"] = "dev";
  copy.Spec->RuntimeProvisionMeta.Limits->CPU = kube::resource::Quantity::MustParse("8");

  const auto& source_l2 =
      source.Spec->Dependencies.at("storage").MetaDependencyProvision.Dependencies.at("disk");
  // One entry is left, "controller": the "new" entry went only into the copy's map.
  EXPECT_EQ(source_l2.Dependencies.size(), 1u);
  EXPECT_EQ(source_l2.Dependencies.at("controller").Settings.Bytes(), R"({"level": 3})");
  // The object's labels and the labels in the provision's spec are separate maps; the first was
  // empty in the source and the second keeps "prod".
  EXPECT_TRUE(source.GetLabels().empty());
  EXPECT_EQ(source.Spec->RuntimeProvisionMeta.ProvisionMeta.Labels.at("env"), "prod");
  EXPECT_EQ(source.Spec->RuntimeProvisionMeta.Limits->CPU->String(), "1500m");

  // The change detection sees each change at its path.
  EXPECT_THAT(copy.Diff(source),
              ::testing::ElementsAre(
                  ::testing::StartsWith("ObjectMeta.Labels: "),
                  ::testing::StartsWith("Spec.RuntimeProvisionMeta.ProvisionMeta.Labels: "),
                  ::testing::StartsWith("Spec.RuntimeProvisionMeta.Limits.CPU: "),
                  ::testing::StartsWith("Spec.Dependencies: ")));

  // Dependency settings recurse the same way.
  Settings settings = Load<Settings>("settings.json");
  // Uses the plain copy constructor, not DeepCopy(), to show that ordinary value copies are just
  // as independent.
  Settings settings_copy = settings;
  auto& deep =
      settings_copy.Spec->Dependencies.at("storage").Dependencies.at("disk").Dependencies.at(
          "controller");
  EXPECT_EQ(deep.RuntimeSettingsMeta.SettingsMeta.Schema.Bytes(), R"({"c": 3})");
  deep.RuntimeSettingsMeta.SettingsMeta.Schema = record::RawJSON("{}");
  EXPECT_FALSE(record::Equal(settings_copy, settings));

  // A present but empty raw value stays present in the copy.
  Environment env;
  env.Data = record::RawJSON("");
  EXPECT_TRUE(env.DeepCopy().Data.IsPresent());
  EXPECT_FALSE(Environment().DeepCopy().Data.IsPresent());
}

TEST(KindInterfaces, ReferencesAndMetadata) {
  DefinitionReference empty;
  EXPECT_EQ(empty.Pretty(), "/@");
  EXPECT_EQ(empty.Self(), "/");

  Definition def = Load<Definition>("definition.json");
  DefinitionReference ref = def.GetDefinitionReference();
  EXPECT_EQ(ref.Pretty(), "acme/db@1.2");
  def.Spec.reset();
  // The first part survives the loss of the spec while the name and version turn empty, so it is
  // read from outside Spec.
  EXPECT_EQ(def.GetDefinitionReference().Pretty(), "acme/@");

  // Loaded again because the spec was reset just above.
  def = Load<Definition>("definition.json");
  const RunDependency& dep = def.Spec->Dependencies.at("storage");
  EXPECT_EQ(dep.Pretty(), "acme/disk@3");
  EXPECT_EQ(dep.Self(), "acme/disk");
  // Comparing addresses proves that the getter returns the member itself and not a copy; the flag
  // check below does the same.
  EXPECT_EQ(&dep.GetDefinitionReference(), &dep.DefinitionReference);

  const ClusterDefinition& cluster = def.Spec->Clusters.at(0);
  EXPECT_EQ(cluster.GetDefinitionMeta().Name, "main");
  EXPECT_EQ(cluster.GetRuntimeDefinitionMeta().Limits->CPU->String(), "2");
  EXPECT_EQ(def.Spec->GetDefinitionMeta().GetName(), "db");
  EXPECT_EQ(cluster.Provides.at(0).GetDefinitionMeta().Name, "sql");
  EXPECT_EQ(cluster.Nodes->GetDefinitionMeta().Annotations.at("n"), "1");
  const AssignedFlag& flag = def.Spec->RuntimeDefinitionMeta.DefinitionMeta.Flags.at(0);
  EXPECT_EQ(flag.GetFlag().Key, "tls");
  EXPECT_EQ(&flag.GetFlag().GetFlag(), &flag.Flag);

  Provision provision = Load<Provision>("provision.json");
  EXPECT_EQ(provision.GetInstanceNamespace(), "prod");
  EXPECT_EQ(provision.Spec->Pretty(), "acme/db@1.2");
  EXPECT_EQ(provision.Spec->GetDefinitionReference().Self(), "acme/db");

  // Absent records read as zero values.
  EXPECT_EQ(record::Get(def.Spec->GetOperator(), &Operator::Version), "0.9");
  EXPECT_EQ(record::Get(Definition().GetSpec(), &DefinitionSpec::Version), "");
  EXPECT_FALSE(record::Get(Definition().GetSpec(), &DefinitionSpec::OnlyInclude));
}

TEST(KindText, DebugTextFollowsTheDeclaration) {
  OwnedValue v;
  v.Value = record::RawJSON("1");
  v.Owner = "me";
  v.Reason = record::Bytes("hi");
  // Raw JSON and bytes print as decimal byte values: the text 1 is [49] and "hi" is [104 105].
  EXPECT_EQ(v.String(), "&OwnedValue{Value:[49],Owner:me,Reason:[104 105],}");
  InstanceSpec spec;
  spec.Dependencies["b"].Actual = "x";
  spec.Credentials["k"] = "v";
  // Unlike the JSON, the debug text also shows empty fields: Namespace has nothing after its
  // colon, and the unset flags print as an empty list.
  EXPECT_EQ(spec.String(),
            "&InstanceSpec{Dependencies:map[string]InstanceDependency{b: "
            "InstanceDependency{Actual:x,Namespace:,},},Flags:[]NodeFlag{},"
            "Credentials:map[string]string{k: v,},}");
  Limits limits;
  limits.RAM = kube::resource::Quantity::MustParse("1Gi");
  // Optional values print as nil when absent and with a leading star when set, so the 1Gi of RAM
  // reads *1Gi.
  EXPECT_EQ(limits.String(), "&Limits{CPU:nil,RAM:*1Gi,RootFS:nil,}");
}

}  // namespace
}  // namespace jw::apis::service::v1
