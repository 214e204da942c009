/*
 * Tests the metadata layer: time parsing, apiVersion splitting, JSON decoding and encoding,
 * copying and diffing of objects. Widget stands in for a real resource kind, so the generic object
 * code is exercised through the Object interface without any production kind. Most tests compare
 * exact JSON or diff text, which makes member order and omitted fields part of what is checked.
 * The last test compares the declared fields with an external table and skips itself when that
 * table cannot be opened.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "kube/meta/group_version.h"
#include "kube/meta/object.h"
#include "kube/meta/status.h"
#include "kube/meta/time.h"
#include "kube/meta/types.h"

namespace jw::kube {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A minimal resource kind.
class Widget : public ObjectBase<Widget> {
 public:
  // The base templates reach these two members by name through self(), so they must be called
  // TypeMeta and ObjectMeta.
  meta::TypeMeta TypeMeta;
  meta::ObjectMeta ObjectMeta;
  std::string Size;

  static constexpr std::string_view kRecordName = "Widget";
  static constexpr auto Fields() {
    // Inline puts kind and apiVersion at the top level of the JSON instead of under a key of their
    // own. JSON text follows this declaration order.
    return std::tuple(record::Field("TypeMeta", "", &Widget::TypeMeta, record::Inline),
                      record::Field("ObjectMeta", "metadata", &Widget::ObjectMeta),
                      record::Field("Size", "size", &Widget::Size, record::OmitEmpty));
  }
};

TEST(Time, ParsesRfc3339AndWritesUtcSeconds) {
  struct Case {
    std::string in;
    std::string rfc3339;
  };
  // Fractions are cut off, not rounded: 32.987654 becomes 32. An offset is subtracted to reach
  // UTC, so 00:55 at +02:00 is 22:55 the day before, and 20:25 at -02:30 is 22:55 the same day.
  const Case cases[] = {
      {"2026-12-13T22:55:32Z", "2026-12-13T22:55:32Z"},
      {"2026-12-13T22:55:32.987654Z", "2026-12-13T22:55:32Z"},
      {"2026-12-14T00:55:32+02:00", "2026-12-13T22:55:32Z"},
      {"2026-12-13T20:25:32-02:30", "2026-12-13T22:55:32Z"},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"2024-02-29T23:59:59z", "2024-02-29T23:59:59Z"},
  };
  for (const Case& c : cases) {
    auto t = meta::Time::Parse(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->RFC3339(), c.rfc3339) << c.in;
    // This holds for the 1970 case too: the epoch is an ordinary time, distinct from the zero
    // value.
    EXPECT_FALSE(t->IsZero());
  }
  // Each entry breaks one rule, among them a space in place of "T", a day February lacks, a
  // missing zone, a dot with no digits after it and an offset without its colon.
  for (std::string bad :
       {"", "2026-12-13", "2026-12-13 22:55:32Z", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
        "2026-12-13T22:55:32", "2026-12-13T22:55:32.Z", "2026-12-13T22:55:32+0200",
        "2026-12-13T25:00:00Z", "x026-12-13T22:55:32Z"}) {
    EXPECT_FALSE(meta::Time::Parse(bad)) << bad;
  }
  EXPECT_EQ(meta::Time::Unix(1797202532).RFC3339(), "2026-12-13T22:55:32Z");
  EXPECT_EQ(meta::Time::Unix(1797202532).Text(), "2026-12-13 22:55:32 +0000 UTC");
  // A default Time lies in year 1, which is why it sorts before Unix(0) below.
  EXPECT_EQ(meta::Time().Text(), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_LT(meta::Time(), meta::Time::Unix(0));
  EXPECT_LT(meta::Time::Unix(0), meta::Time::Now());
}

TEST(ObjectMeta, RoundTripsEveryFieldAndKeepsUnknownMembers) {
  // clusterName and futureField are not declared fields, so they have to survive by way of Extra.
  const std::string text =
      R"({"name":"a","generateName":"a-","namespace":"ns","selfLink":"/x","uid":"u",)"
      R"("resourceVersion":"9","generation":4,"creationTimestamp":"2026-12-13T22:55:32Z",)"
      R"("deletionTimestamp":"2026-12-13T23:00:00Z","deletionGracePeriodSeconds":30,)"
      R"("labels":{"l":"1"},"annotations":{"a":"2"},"ownerReferences":[{"apiVersion":"v1",)"
      R"("kind":"Pod","name":"p","uid":"pu","controller":true,"blockOwnerDeletion":false}],)"
      R"("finalizers":["f"],"managedFields":[{"manager":"m","operation":"Apply",)"
      R"("apiVersion":"v1","time":"2026-12-13T22:55:32Z","fieldsType":"FieldsV1",)"
      R"("fieldsV1":{"f:metadata":{}},"subresource":"status"}],)"
      R"("clusterName":"c1","futureField":{"x":[1,2]}})";
  meta::ObjectMeta m;
  ASSERT_TRUE(m.FromJsonText(text));
  EXPECT_EQ(m.DeletionTimestamp->RFC3339(), "2026-12-13T23:00:00Z");
  EXPECT_EQ(m.DeletionGracePeriodSeconds, 30);
  EXPECT_EQ(m.OwnerReferences.at(0).Controller, true);
  EXPECT_EQ(m.OwnerReferences.at(0).BlockOwnerDeletion, false);
  // The nested document is kept as raw JSON text, so its bytes can be compared directly.
  EXPECT_EQ(m.ManagedFields.at(0).FieldsV1.Bytes(), R"({"f:metadata":{}})");
  EXPECT_EQ(m.GetClusterName(), "c1");
  // Both sides are parsed first, so the order of members does not matter here, only their content.
  EXPECT_EQ(nlohmann::json::parse(m.ToJsonText()), nlohmann::json::parse(text));

  // An update keeps the unknown members; a change in them is a difference.
  meta::ObjectMeta changed = m;
  changed.Extra["futureField"] = 1;
  EXPECT_THAT(changed.ToJsonText(), HasSubstr(R"("futureField":1)"));
  // Extra is compared as a single value: the line shows both whole objects, including the
  // clusterName that did not change.
  EXPECT_THAT(record::Diff(changed, m),
              ElementsAre(R"(Extra: {"clusterName":"c1","futureField":1} != )"
                          R"({"clusterName":"c1","futureField":{"x":[1,2]}})"));
  // Setting an empty name removes the key, so no "clusterName":"" is written.
  changed.SetClusterName("");
  EXPECT_EQ(changed.GetClusterName(), "");
  EXPECT_THAT(changed.ToJsonText(), Not(HasSubstr("clusterName")));
}

TEST(ObjectMeta, NullAndAbsentTimesAreZero) {
  meta::ObjectMeta m;
  // Null is accepted for both kinds of time: the plain one becomes the zero Time, the optional one
  // stays unset, and neither is written back.
  ASSERT_TRUE(m.FromJsonText(R"({"creationTimestamp":null,"deletionTimestamp":null})"));
  EXPECT_TRUE(m.CreationTimestamp.IsZero());
  EXPECT_FALSE(m.DeletionTimestamp.has_value());
  EXPECT_EQ(m.ToJsonText(), "{}");
  EXPECT_FALSE(m.FromJsonText(R"({"creationTimestamp":12})"));
  EXPECT_FALSE(m.FromJsonText(R"({"extra":[1,}"})"));
}

TEST(GroupVersion, ParsesApiVersions) {
  struct Case {
    std::string api_version;
    std::string group, version;
  };
  // Each text must come back unchanged from String. "/" could not be listed, since it parses as
  // empty and returns "".
  const Case cases[] = {{"v1", "", "v1"},
                        {"service.ovix.io/v1", "service.ovix.io", "v1"},
                        {"", "", ""},
                        {"apps/v1beta2", "apps", "v1beta2"}};
  for (const Case& c : cases) {
    auto gv = GroupVersion::Parse(c.api_version);
    ASSERT_TRUE(gv) << c.api_version;
    EXPECT_EQ(gv->Group, c.group);
    EXPECT_EQ(gv->Version, c.version);
    EXPECT_EQ(gv->String(), c.api_version);
  }
  auto bad = GroupVersion::Parse("a/b/c");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unexpected GroupVersion string: a/b/c");
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(GroupVersionKind::FromAPIVersionAndKind("a/b/c", "K"), (GroupVersionKind{"", "", "K"}));
  EXPECT_EQ((GroupVersionKind{"g", "v1", "K"}).String(), "g/v1, Kind=K");
}

TEST(Object, AccessorsReadAndWriteTheMetadata) {
  Widget w;
  // Going through the base reference makes every setter reach the metadata by the virtual
  // GetObjectMeta.
  Object& obj = w;
  obj.SetName("n");
  obj.SetNamespace("ns");
  obj.SetGenerateName("n-");
  obj.SetUID("u");
  obj.SetResourceVersion("5");
  obj.SetGeneration(2);
  obj.SetLabels({{"a", "b"}});
  obj.SetAnnotations({{"c", "d"}});
  obj.SetFinalizers({"f"});
  obj.SetDeletionTimestamp(meta::Time::Unix(10));
  // Zero is a set value for this optional field, so it appears in the JSON below, unlike the empty
  // size, which is left out.
  obj.SetDeletionGracePeriodSeconds(0);
  obj.SetCreationTimestamp(meta::Time::Unix(5));
  obj.SetSelfLink("/s");
  obj.SetClusterName("c");
  obj.SetGroupVersionKind({"g", "v2", "Widget"});
  EXPECT_EQ(
      w.ToJsonText(),
      R"({"kind":"Widget","apiVersion":"g/v2","metadata":{"name":"n","generateName":"n-",)"
      R"("namespace":"ns","selfLink":"/s","uid":"u","resourceVersion":"5","generation":2,)"
      R"("creationTimestamp":"1970-01-01T00:00:05Z","deletionTimestamp":"1970-01-01T00:00:10Z",)"
      R"("deletionGracePeriodSeconds":0,"labels":{"a":"b"},"annotations":{"c":"d"},)"
      R"("finalizers":["f"],"clusterName":"c"}})");
  EXPECT_EQ(obj.GetGroupVersionKind(), (GroupVersionKind{"g", "v2", "Widget"}));
  EXPECT_EQ(obj.GetClusterName(), "c");

  std::unique_ptr<Object> copy = obj.DeepCopyObject();
  // Renaming the copy must leave the original alone, and must then be the only difference
  // reported.
  copy->SetName("other");
  EXPECT_EQ(obj.GetName(), "n");
  EXPECT_FALSE(copy->Equals(obj));
  EXPECT_THAT(copy->Diff(obj), ElementsAre("ObjectMeta.Name: other != n"));
  EXPECT_EQ(obj.RecordName(), "Widget");
}

TEST(Object, DiffAgainstAnotherTypeComparesWholeTexts) {
  Widget w;
  meta::Status st;
  // A Status is not a Widget, so the cast inside Diff fails and a single line with both full texts
  // replaces the field by field comparison.
  auto lines = w.Diff(st);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], w.String() + " != " + st.String());
  EXPECT_FALSE(w.Equals(st));
}

TEST(Status, DecodesTheServersAnswer) {
  meta::Status st;
  ASSERT_TRUE(
      st.FromJsonText(R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",)"
                      R"("message":"operations \"x\" not found","reason":"NotFound",)"
                      R"("details":{"name":"x","group":"service.ovix.io","kind":"operations",)"
                      R"("causes":[{"reason":"FieldValueInvalid","message":"bad","field":"spec"}],)"
                      R"("retryAfterSeconds":3},"code":404})"));
  EXPECT_EQ(st.Status_, meta::StatusFailure);
  EXPECT_EQ(st.Reason, "NotFound");
  EXPECT_EQ(st.Code, 404);
  EXPECT_EQ(st.Details->Causes.at(0).Field, "spec");
  EXPECT_EQ(st.Details->RetryAfterSeconds, 3);

  meta::WatchEvent ev;
  ASSERT_TRUE(ev.FromJsonText(R"({"type":"ADDED","object":{"kind":"Widget","metadata":{}}})"));
  EXPECT_EQ(ev.Type, meta::WatchAdded);
  Widget w;
  // Decoding takes two steps: the event holds its object as raw JSON, and the caller decodes those
  // bytes into the concrete type.
  ASSERT_TRUE(w.FromJsonText(ev.Object.Bytes()));
  EXPECT_EQ(w.TypeMeta.Kind, "Widget");
  EXPECT_EQ(ev.ToJsonText(), R"({"type":"ADDED","object":{"kind":"Widget","metadata":{}}})");
}

// The declared JSON keys and protobuf numbers of a record, "key=number".
template <typename T>
std::set<std::string> DeclaredFields() {
  std::set<std::string> out;
  record::detail::ForEachField<T>([&](const auto& f) {
    // Fields with tag 0 carry no protobuf number and are left out. A key "name" with tag 1 would
    // give "name=1".
    if (f.tag != 0) out.insert(std::string(f.key) + "=" + std::to_string(f.tag));
  });
  return out;
}

// Cross-check against the platform's published field table, when the
// shared reference folder sits beside the repository.
TEST(MetaRecords, MatchThePlatformsFieldTable) {
  std::filesystem::path table =
      std::filesystem::path(JW_SOURCE_DIR) / "../shared/reference/kubernetes-protobuf-fields.tsv";
  std::ifstream in(table);
  // A missing table skips the test, so a checkout without the reference folder does not fail.
  if (!in) GTEST_SKIP() << "no reference table at " << table;
  std::map<std::string, std::set<std::string>> published;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    std::stringstream ss(line);
    for (std::string col; std::getline(ss, col, '\t');) cols.push_back(col);
    // Column 6 is read below, so at least seven columns are needed; shorter lines are passed over.
    if (cols.size() < 7) continue;
    const std::string prefix = "k8s.io.apimachinery.pkg.apis.meta.v1.";
    if (!cols[0].starts_with(prefix)) continue;
    // Column 0 holds the full message name, column 2 the number and column 6 the JSON key. With
    // the prefix removed, the map key is a bare name such as "ObjectMeta".
    published[cols[0].substr(prefix.size())].insert(cols[6] + "=" + cols[2]);
  }
  // Set equality catches missing as well as extra fields. A message absent from the table yields
  // an empty set through operator[], so a record with numbered fields then fails.
  EXPECT_EQ(DeclaredFields<meta::TypeMeta>(), published["TypeMeta"]);
  EXPECT_EQ(DeclaredFields<meta::ObjectMeta>(), published["ObjectMeta"]);
  EXPECT_EQ(DeclaredFields<meta::ListMeta>(), published["ListMeta"]);
  EXPECT_EQ(DeclaredFields<meta::ShardInfo>(), published["ShardInfo"]);
  EXPECT_EQ(DeclaredFields<meta::OwnerReference>(), published["OwnerReference"]);
  EXPECT_EQ(DeclaredFields<meta::ManagedFieldsEntry>(), published["ManagedFieldsEntry"]);
  EXPECT_EQ(DeclaredFields<meta::Status>(), published["Status"]);
  EXPECT_EQ(DeclaredFields<meta::StatusDetails>(), published["StatusDetails"]);
  EXPECT_EQ(DeclaredFields<meta::StatusCause>(), published["StatusCause"]);
  EXPECT_EQ(DeclaredFields<meta::WatchEvent>(), published["WatchEvent"]);
}

}  // namespace
}  // namespace jw::kube
