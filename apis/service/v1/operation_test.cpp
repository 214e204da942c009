/*
 * Checks Operation and OperationList from the outside: JSON text goes in, and the decoded object
 * is compared through its accessors, its exact JSON output, its debug text and its diffs. Many
 * expected strings are whole and literal, so a changed field order, name or default in the record
 * tables shows up here. The tests share no state; each builds its own objects, some through
 * Decode(), which reports a failed parse and still returns the operation.
 */
#include "apis/service/v1/operation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace jw::apis::service::v1 {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A second kind, to see a list refuse items of another type.
class Other : public kube::ObjectBase<Other> {
 public:
  kube::meta::TypeMeta TypeMeta;
  kube::meta::ObjectMeta ObjectMeta;
  static constexpr std::string_view kRecordName = "Other";
  static constexpr auto Fields() {
    return std::tuple(record::Field("TypeMeta", "", &Other::TypeMeta, record::Inline),
                      record::Field("ObjectMeta", "metadata", &Other::ObjectMeta));
  }
};

// Uses EXPECT_TRUE rather than ASSERT_TRUE, since the fatal form needs a function that returns
// void. After a failure the test goes on with whatever was decoded.
Operation Decode(std::string_view text) {
  Operation op;
  auto ok = op.FromJsonText(text);
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().Message());
  return op;
}

TEST(OperationJson, OmitsWhatIsEmpty) {
  // The metadata field lacks OmitEmpty and so is written even when empty; the absent spec and
  // status are not.
  EXPECT_EQ(Operation().ToJsonText(), R"({"metadata":{}})");

  Operation op;
  // A present but empty spec counts as a value: OmitEmpty drops absent optionals, not engaged
  // ones.
  op.Spec.emplace();
  EXPECT_EQ(op.ToJsonText(), R"({"metadata":{},"spec":{}})");

  // CommonStatus on an operation without status attaches an empty one.
  Operation without_status;
  CommonStatus& status = without_status.CommonStatus();
  ASSERT_TRUE(without_status.Status.has_value());
  EXPECT_EQ(without_status.ToJsonText(), R"({"metadata":{},"status":{}})");
  status.Phase = PhaseDone;
  status.Reason = "ok";
  EXPECT_EQ(without_status.Status->CommonStatus.Phase, "done");
  EXPECT_EQ(without_status.ToJsonText(),
            R"({"metadata":{},"status":{"phase":"done","reason":"ok"}})");
}

TEST(OperationJson, RoundTripsAFullOperation) {
  // Written just as the encoder writes it, without spaces and in the order of the field tables, so
  // that the output can be compared with it byte for byte.
  const std::string text =
      R"({"kind":"Operation","apiVersion":"service.ovix.io/v1",)"
      R"("metadata":{"name":"op1","namespace":"ns","uid":"u-1","resourceVersion":"42",)"
      R"("generation":3,"creationTimestamp":"2026-12-13T22:55:32Z",)"
      R"("labels":{"service.ovix.io/operator":"inst"}},)"
      R"("spec":{"procedure":"deploy","arguments":{"n":1},"cancel":true},)"
      R"("status":{"phase":"error","reason":"boom","values":[1,"x"]}})";
  Operation op = Decode(text);
  EXPECT_EQ(op.GetProcedure(), "deploy");
  EXPECT_EQ(op.GetArguments().Bytes(), R"({"n":1})");
  EXPECT_TRUE(op.GetCancel());
  EXPECT_EQ(op.GetPhase(), "error");
  EXPECT_EQ(op.GetReason(), "boom");
  EXPECT_EQ(op.GetValues().Bytes(), R"([1,"x"])");
  EXPECT_EQ(op.GetName(), "op1");
  EXPECT_EQ(op.GetGeneration(), 3);
  EXPECT_EQ(op.GetGroupVersionKind().Kind, "Operation");
  // Group is the part of apiVersion before the slash: service.ovix.io/v1 splits into
  // service.ovix.io and v1.
  EXPECT_EQ(op.GetGroupVersionKind().Group, "service.ovix.io");
  EXPECT_EQ(op.ToJsonText(), text);

  Operation from_doc;
  ASSERT_TRUE(from_doc.FromJson(op.ToJson()));
  EXPECT_TRUE(from_doc.Equals(op));
}

TEST(OperationJson, ArgumentsOfEveryKindComeBackAsTheSameValue) {
  for (std::string args :
       {R"({"a":{"b":[1,2]}})", R"([1,"two",null])", R"("text")", "12.5", "null", "false"}) {
    Operation op = Decode(R"({"spec":{"arguments":)" + args + "}}");
    // Bytes() gives the argument text as it stood in the input; even a JSON null is kept, as the
    // four bytes null, and not taken for absent.
    EXPECT_EQ(op.GetArguments().Bytes(), args);
    EXPECT_EQ(nlohmann::json::parse(op.ToJsonText())["spec"]["arguments"],
              nlohmann::json::parse(args));
  }
}

TEST(OperationJson, WrongMemberTypesAreErrors) {
  // Each text is well-formed JSON with one bad member. Values are not converted: the string "true"
  // is no bool and "1" no number. A time must also parse, so yesterday fails as well.
  const char* cases[] = {
      R"({"spec":"deploy"})",
      R"({"spec":{"procedure":["deploy"]}})",
      R"({"spec":{"cancel":"true"}})",
      R"({"status":{"phase":1}})",
      R"({"metadata":{"labels":["a"]}})",
      R"({"metadata":{"generation":"1"}})",
      R"({"metadata":{"creationTimestamp":"yesterday"}})",
      R"({"kind":7})",
  };
  for (const char* text : cases) {
    Operation op;
    auto ok = op.FromJsonText(text);
    EXPECT_FALSE(ok) << text;
    Operation from_doc;
    EXPECT_FALSE(from_doc.FromJson(nlohmann::json::parse(text))) << text;
  }
}

TEST(OperationList, WritesItemsAlways) {
  OperationList list;
  EXPECT_EQ(list.ToJsonText(), R"({"metadata":{},"items":[]})");

  OperationList decoded;
  ASSERT_TRUE(decoded.FromJsonText(
      R"({"kind":"OperationList","metadata":{"resourceVersion":"7","continue":"c",)"
      R"("remainingItemCount":2},"items":[{"metadata":{"name":"a"}},{"metadata":{"name":"b"}}]})"));
  EXPECT_EQ(decoded.GetResourceVersion(), "7");
  EXPECT_EQ(decoded.GetContinue(), "c");
  EXPECT_EQ(decoded.GetRemainingItemCount(), 2);
  ASSERT_EQ(decoded.ItemCount(), 2u);
  EXPECT_EQ(decoded.ItemAt(1).GetName(), "b");
  // An item prints inside a list without the & that its own String() starts with, hence substr(1):
  // &Operation{...} becomes Operation{...}.
  EXPECT_EQ(decoded.String(),
            "&OperationList{TypeMeta:TypeMeta{Kind:OperationList,APIVersion:,},"
            "ListMeta:ListMeta{SelfLink:,ResourceVersion:7,Continue:c,RemainingItemCount:*2,"
            "ShardInfo:nil,},"
            "Items:[]Operation{" +
                decoded.Items[0].String().substr(1) + "," + decoded.Items[1].String().substr(1) +
                ",},}");

  // Copied before TakeItems() empties the list; the copy still holds both items afterwards, so it
  // does not depend on the original.
  std::unique_ptr<kube::ListObject> copy = decoded.DeepCopyList();
  auto items = decoded.TakeItems();
  EXPECT_EQ(decoded.ItemCount(), 0u);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]->GetName(), "a");
  EXPECT_EQ(copy->ItemCount(), 2u);
  ASSERT_TRUE(decoded.AppendItem(*items[1]));
  EXPECT_EQ(decoded.Items.at(0).GetName(), "b");
  EXPECT_NE(dynamic_cast<Operation*>(decoded.NewItem().get()), nullptr);
  auto wrong = decoded.AppendItem(Other());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "cannot add a Other to a OperationList");
}

TEST(OperationPhase, OnlyTheThreeExactTerminalPhasesAreTerminal) {
  struct Case {
    std::optional<std::string> phase;  // nullopt: no status at all
    bool terminal;
  };
  // The match is exact: a capital letter, a trailing space or the spelling canceled makes the
  // phase non-terminal.
  const Case cases[] = {
      {std::nullopt, false}, {"", false},      {"waiting", false},  {"running", false},
      {"notready", false},   {"done", true},   {"error", true},     {"cancelled", true},
      {"Done", false},       {"ERROR", false}, {"canceled", false}, {"Cancelled", false},
      {"done ", false},
  };
  for (const Case& c : cases) {
    Operation op;
    // Called only for cases with a phase, because CommonStatus() would attach a status and spoil
    // the case without one.
    if (c.phase) op.CommonStatus().Phase = *c.phase;
    EXPECT_EQ(op.IsTerminalPhase(), c.terminal) << c.phase.value_or("<no status>");
    EXPECT_EQ(IsTerminal(c.phase.value_or("")), c.terminal);
  }
}

TEST(OperationAccessors, GiveZeroValuesWithoutSpecOrStatus) {
  Operation op;
  EXPECT_EQ(op.GetSpec(), nullptr);
  EXPECT_EQ(op.GetStatus(), nullptr);
  EXPECT_EQ(op.GetProcedure(), "");
  EXPECT_FALSE(op.GetArguments().IsPresent());
  EXPECT_FALSE(op.GetCancel());
  EXPECT_FALSE(op.GetValues().IsPresent());
  EXPECT_EQ(op.GetPhase(), "");
  EXPECT_EQ(op.GetReason(), "");
}

TEST(OperationCopy, IsDeepAndKeepsPresentButEmptyValues) {
  Operation source = Decode(
      R"({"metadata":{"name":"a","labels":{"k":"v"}},"spec":{"procedure":"p","arguments":[1]}})");
  source.CommonStatus().Phase = PhaseRunning;
  // A RawJSON made from a string is present even when that string is empty, unlike a default one;
  // the copy has to keep the two states apart.
  source.Status->Values = record::RawJSON(std::string());

  std::unique_ptr<kube::Object> generic = source.DeepCopyObject();
  auto* copy = dynamic_cast<Operation*>(generic.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(copy->Status->Values.IsPresent());
  EXPECT_TRUE(copy->Status->Values.IsEmpty());
  EXPECT_TRUE(copy->Equals(source));

  // Changes raw bytes, a map and the status of the copy; had any of them been shared, the source
  // checks below would fail.
  copy->Spec->Arguments = record::RawJSON("[2]");
  copy->ObjectMeta.Labels["k"] = "changed";
  copy->CommonStatus().Phase = PhaseDone;
  EXPECT_EQ(source.GetArguments().Bytes(), "[1]");
  EXPECT_EQ(source.GetLabels().at("k"), "v");
  EXPECT_EQ(source.GetPhase(), "running");

  Operation into;
  source.DeepCopyInto(&into);
  EXPECT_TRUE(into.Equals(source));
  into.Reset();
  EXPECT_TRUE(into.Equals(Operation()));
}

TEST(OperationText, FollowsTheDebugForm) {
  OperationSpec spec;
  spec.Procedure = "deploy";
  spec.Arguments = record::RawJSON("{}");
  // Raw JSON prints as decimal byte values: { is 123 and } is 125.
  EXPECT_EQ(spec.String(), "&OperationSpec{Procedure:deploy,Arguments:[123 125],Cancel:false,}");

  Operation op;
  op.ObjectMeta.Name = "x";
  op.CommonStatus().Phase = PhaseDone;
  // Absent optionals print as nil, and a present status with a leading &: Spec was never set,
  // while Status came with the CommonStatus() call.
  EXPECT_EQ(op.String(),
            "&Operation{TypeMeta:TypeMeta{Kind:,APIVersion:,},"
            "ObjectMeta:ObjectMeta{Name:x,GenerateName:,Namespace:,SelfLink:,UID:,"
            "ResourceVersion:,Generation:0,CreationTimestamp:0001-01-01 00:00:00 +0000 UTC,"
            "DeletionTimestamp:nil,DeletionGracePeriodSeconds:nil,Labels:map[string]string{},"
            "Annotations:map[string]string{},OwnerReferences:[]OwnerReference{},"
            "Finalizers:[]string{},ManagedFields:[]ManagedFieldsEntry{},},"
            "Spec:nil,Status:&OperationStatus{CommonStatus:CommonStatus{Phase:done,Reason:,},"
            "Values:[],},}");
}

TEST(OperationDiff, GivesOneLinePerChangedField) {
  Operation before = Decode(R"({"metadata":{"name":"a"},"spec":{"procedure":"p"}})");
  Operation after = before;
  EXPECT_TRUE(after.Diff(before).empty());

  after.ObjectMeta.Labels["service.ovix.io/jobwarden"] = "agent";
  after.CommonStatus().Phase = PhaseWaiting;
  // The receiver stands left of != and the argument right. Since before has no status, the whole
  // new status makes one line against <nil pointer>.
  EXPECT_THAT(after.Diff(before),
              ElementsAre("ObjectMeta.Labels: map[string]string{service.ovix.io/jobwarden: agent,} "
                          "!= map[string]string{}",
                          "Status: &OperationStatus{CommonStatus:CommonStatus{Phase:waiting,"
                          "Reason:,},Values:[],} != <nil pointer>"));

  Operation later = after;
  later.CommonStatus().Phase = PhaseRunning;
  later.Status->Values = record::RawJSON("1");
  // Both sides now have a status, so the diff goes down to the single fields. The path keeps
  // CommonStatus although the JSON inlines it, and 49 is the byte of the character 1.
  EXPECT_THAT(later.Diff(after), ElementsAre("Status.CommonStatus.Phase: running != waiting",
                                             "Status.Values: [49] != []"));
  EXPECT_EQ(later.ContentsLine(), later.String() + " != <nil pointer>");
}

TEST(OperationResource, NamesThePluralNamespacedResource) {
  kube::ResourceInfo info = Operation::Resource();
  EXPECT_EQ(info.Resource.Group, "service.ovix.io");
  EXPECT_EQ(info.Resource.Version, "v1");
  EXPECT_EQ(info.Resource.Resource, "operations");
  EXPECT_EQ(info.Kind, "Operation");
  EXPECT_TRUE(info.Namespaced);
}

}  // namespace
}  // namespace jw::apis::service::v1
