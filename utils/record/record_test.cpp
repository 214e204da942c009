/*
 * Pins down how records are written, read, printed, compared and copied, using small record types
 * whose Fields() tables tie members to JSON keys. The tests build a Sample by hand or through
 * Decode, run it through one or more operations, and check the text, values or error messages that
 * come out. Many expectations are exact strings, so field order and punctuation count as behaviour
 * here. Each test makes its own records and shares no state with the others.
 */
#include "utils/record/record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace jw::record {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Count has no OmitEmpty, so even a zero Inner encodes as {"count":0}, which many expected strings
// below rely on.
struct Inner : Methods<Inner> {
  std::string Text;
  std::int32_t Count = 0;

  // This name shows up in output: decode errors say "expected Inner, found array" and the printed
  // form starts with Inner{.
  static constexpr std::string_view kRecordName = "Inner";
  static constexpr auto Fields() {
    // The first name is used by String() and in Diff paths (Nested.Count), the second is the JSON
    // key and the name in decode errors (nested.count).
    return std::tuple(Field("Text", "text", &Inner::Text, OmitEmpty),
                      Field("Count", "count", &Inner::Count));
  }
};

struct Header : Methods<Header> {
  std::string Kind;

  static constexpr std::string_view kRecordName = "Header";
  static constexpr auto Fields() {
    return std::tuple(Field("Kind", "kind", &Header::Kind, OmitEmpty));
  }
};

// One field of every shape the machinery supports.
struct Sample : Methods<Sample> {
  // Held inline, so its "kind" key sits beside Sample's own keys rather than in an object of its
  // own.
  Header Head;
  std::string Name;
  bool Flag = false;
  std::int64_t Big = 0;
  std::uint16_t Small = 0;
  double Ratio = 0;
  RawJSON Raw;
  Inner Nested;
  std::optional<Inner> Ref;
  std::optional<std::int64_t> MaybeNumber;
  std::vector<Inner> List;
  // Elements may be unset; such an element is written as null and so keeps its place in the list.
  std::vector<std::optional<Inner>> Refs;
  std::vector<std::string> Words;
  std::map<std::string, std::string> Labels;
  std::map<std::string, Inner> ByName;
  // Collects the keys that no other field claims and writes them back on encoding.
  nlohmann::json Rest;

  static constexpr std::string_view kRecordName = "Sample";
  static constexpr auto Fields() {
    using T = Sample;
    // The order here is the order of JSON keys, printed fields and Diff lines. Head and Rest have
    // empty keys because neither has a JSON key of its own: one is merged in, the other takes what
    // is left over.
    return std::tuple(
        Field("Head", "", &T::Head, Inline), Field("Name", "name", &T::Name, OmitEmpty),
        Field("Flag", "flag", &T::Flag, OmitEmpty), Field("Big", "big", &T::Big, OmitEmpty),
        Field("Small", "small", &T::Small, OmitEmpty),
        Field("Ratio", "ratio", &T::Ratio, OmitEmpty), Field("Raw", "raw", &T::Raw, OmitEmpty),
        Field("Nested", "nested", &T::Nested), Field("Ref", "ref", &T::Ref, OmitEmpty),
        Field("MaybeNumber", "maybeNumber", &T::MaybeNumber, OmitEmpty),
        Field("List", "list", &T::List, OmitEmpty), Field("Refs", "refs", &T::Refs, OmitEmpty),
        Field("Words", "words", &T::Words, OmitEmpty),
        Field("Labels", "labels", &T::Labels, OmitEmpty),
        Field("ByName", "byName", &T::ByName, OmitEmpty), Field("Rest", "", &T::Rest));
  }
};

// A decoding error is recorded as a non-fatal failure, so the record is still returned and the
// calling test goes on. error() is read only when decoding failed.
Sample Decode(std::string_view text) {
  Sample s;
  auto ok = FromJsonText(text, s);
  EXPECT_TRUE(ok) << text << ": " << (ok ? "" : ok.error().Message());
  return s;
}

TEST(RecordJson, EncodesInDeclarationOrderAndOmitsEmptyValues) {
  // Nested lacks OmitEmpty and so does its Count, which is why a zero Sample still gives this much
  // text.
  EXPECT_EQ(ToJsonText(Sample{}), R"({"nested":{"count":0}})");

  Sample s;
  s.Head.Kind = "K";
  s.Name = "n\"1\n";
  s.Flag = true;
  // The magnitude is 2^53 + 1, which a double cannot hold, so a detour through floating point
  // would change the last digit.
  s.Big = -9007199254740993;
  s.Small = 65535;
  s.Ratio = 0.5;
  s.Raw = RawJSON(R"({"a":[1,2]})");
  // A set optional is not empty even when it holds a zero value: Ref appears as {"count":0} and
  // MaybeNumber as 0.
  s.Ref = Inner{};
  s.MaybeNumber = 0;
  s.List = {Inner{}};
  s.Refs = {std::nullopt};
  s.Words = {"x"};
  // std::map sorts its keys, so "a" is written before "b" whatever the order given here.
  s.Labels = {{"b", "2"}, {"a", "1"}};
  s.ByName["z"].Count = 3;
  EXPECT_EQ(ToJsonText(s),
            R"({"kind":"K","name":"n\"1\n","flag":true,"big":-9007199254740993,"small":65535,)"
            R"("ratio":0.5,"raw":{"a":[1,2]},"nested":{"count":0},"ref":{"count":0},)"
            R"("maybeNumber":0,"list":[{"count":0}],"refs":[null],"words":["x"],)"
            R"("labels":{"a":"1","b":"2"},"byName":{"z":{"count":3}}})");
}

TEST(RecordJson, RoundTripsThroughTextAndDocument) {
  const std::string text =
      R"({"kind":"K","name":"\u00e9\ud83d\ude00","flag":true,"big":42,"raw":[1,{"x":null}],)"
      R"("nested":{"text":"t","count":7},"ref":{"count":1},"maybeNumber":5,)"
      R"("list":[{"count":1},{"text":"b","count":2}],"refs":[{"count":4},null],)"
      R"("words":["a","b"],"labels":{"k":"v"},"byName":{"n":{"count":9}},"other":{"keep":[1,2]}})";
  Sample s = Decode(text);
  EXPECT_EQ(s.Name, "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(s.Refs.size(), 2u);
  EXPECT_FALSE(s.Refs[1].has_value());
  EXPECT_EQ(s.Rest, nlohmann::json::parse(R"({"other":{"keep":[1,2]}})"));

  std::string again = ToJsonText(s);
  // Compared as parsed documents because the text itself differs: the escapes in the name come
  // back as plain UTF-8.
  EXPECT_EQ(nlohmann::json::parse(again), nlohmann::json::parse(text));
  Sample from_doc;
  ASSERT_TRUE(FromJson(ToJson(s), from_doc));
  EXPECT_TRUE(Equal(from_doc, s));
}

TEST(RecordJson, StringsAreAlwaysValidJson) {
  Sample s;
  // FF can never occur in UTF-8 and gives one U+FFFD. ED A0 80 would encode a surrogate, which
  // UTF-8 forbids, and each of its three bytes gives its own U+FFFD. The control byte 01 is valid
  // UTF-8 but must be escaped in JSON.
  s.Name = std::string("ok \xc3\xa9 \xff bad \xed\xa0\x80 \xf0\x9f\x98\x80 \x01 end");
  std::string text = ToJsonText(s);
  EXPECT_EQ(text,
            "{\"name\":\"ok \xc3\xa9 \xEF\xBF\xBD bad \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD "
            "\xf0\x9f\x98\x80 \\u0001 end\",\"nested\":{\"count\":0}}");
  EXPECT_FALSE(ToJson(s).is_discarded());
}

// Text that is not valid UTF-8 reads as U+FFFD in values and in kept keys,
// so that what a record read is what it writes back.
TEST(RecordJson, InvalidUtf8ReadsAsReplacementCharacters) {
  // "\xff" "b" keeps the b out of the escape.
  Sample s = Decode(
      "{\"name\":\"a\xff"
      "b\xed\xa0\x80\",\"o\x8e\":1}");
  EXPECT_EQ(s.Name,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // 8E is a continuation byte with no lead byte before it, so it becomes one U+FFFD in the key.
  EXPECT_EQ(s.Rest, nlohmann::json::parse("{\"o\xEF\xBF\xBD\":1}"));
  Sample again = Decode(ToJsonText(s));
  EXPECT_TRUE(Equal(again, s));
}

TEST(RecordJson, RawValuesAreKeptVerbatim) {
  // Key order, the spelling of 3.5e2 and inner spaces would not all survive parsing and rewriting,
  // so these values show that the bytes are kept as read.
  for (std::string raw : {R"({"b":1,"a":[true,false]})", R"([1,"two",3.5e2])", R"("text")",
                          "-12.5e-3", "null", "true", R"({ "spaced" : [ 1 , 2 ] })"}) {
    Sample s = Decode(R"({"raw":)" + raw + "}");
    EXPECT_EQ(s.Raw.Bytes(), raw);
    // Holds for the "null" case too: a raw field keeps null as its text, where other fields read
    // it as zero or absent.
    EXPECT_TRUE(s.Raw.IsPresent());
    EXPECT_EQ(ToJsonText(s), R"({"raw":)" + raw + R"(,"nested":{"count":0}})");
  }
}

TEST(RecordJson, NullMeansZeroOrAbsent) {
  Sample s =
      Decode(R"({"name":null,"flag":null,"big":null,"nested":null,"ref":null,"maybeNumber":null,)"
             R"("list":null,"labels":null})");
  EXPECT_TRUE(Equal(s, Sample{}));
  EXPECT_FALSE(s.Ref.has_value());
}

TEST(RecordJson, DecodingReplacesThePreviousValue) {
  Sample s = Decode(R"({"name":"a","labels":{"x":"1"}})");
  // Decoding does not merge: name and labels are missing from this text and are cleared all the
  // same.
  ASSERT_TRUE(FromJsonText(R"({"big":1})", s));
  EXPECT_EQ(s.Name, "");
  EXPECT_TRUE(s.Labels.empty());
  EXPECT_EQ(s.Big, 1);
}

TEST(RecordJson, WrongTypesAndBrokenTextAreErrors) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Messages are matched as substrings. Offsets count from zero: in {"name":1} the 1 is at offset
  // 8. Integers are judged by spelling as well as range, so 1e3 is refused, as are
  // 9223372036854775808 (2^63) and 65536, each one past its type's maximum. In "raw":01 the number
  // ends after the 0, so the 1 stands where a comma or brace is due. Values of unknown keys must
  // be well formed too.
  const Case cases[] = {
      {R"({"name":1})", "json: field name: expected string, found number at offset 8"},
      {R"({"flag":"yes"})", "json: field flag: expected bool, found string"},
      {R"({"big":1.5})", "json: field big: number 1.5 is not a valid int64"},
      {R"({"big":1e3})", "number 1e3 is not a valid int64"},
      {R"({"big":9223372036854775808})", "is not a valid int64"},
      {R"({"small":-1})", "number -1 is not a valid uint16"},
      {R"({"small":65536})", "is not a valid uint16"},
      {R"({"nested":[]})", "json: field nested: expected Inner, found array"},
      {R"({"nested":{"count":"1"}})", "json: field nested.count: expected number, found string"},
      {R"({"list":{}})", "json: field list: expected []Inner, found object"},
      {R"({"labels":{"a":1}})", "json: field labels: expected string, found number"},
      {R"({"words":[1]})", "json: field words: expected string"},
      {R"([])", "json: expected Sample, found array at offset 0"},
      {R"({"name":"a",})", "expected object key"},
      {R"({"name":"a" "flag":true})", "expected ',' or '}'"},
      {R"({"name":"a"} x)", "expected end of input, found character 'x'"},
      {R"({"raw":[1,]})", "expected value"},
      {R"({"raw":{"a" 1}})", "expected ':'"},
      {R"({"raw":tru})", "invalid literal"},
      {R"({"raw":01})", "expected ',' or '}'"},
      {R"({"raw":-})", "invalid number"},
      {R"({"name":"a\x"})", "invalid escape"},
      {"{\"name\":\"a\nb\"}", "control character in string"},
      {R"({"name":"abc)", "unterminated string"},
      {R"({"unknown":[1,2)", "expected ',' or ']'"},
      {"", "json: expected Sample, found end of input"},
  };
  for (const Case& c : cases) {
    Sample s;
    auto ok = FromJsonText(c.text, s);
    // Must be fatal, since the next line reads error(), which exists only on failure.
    ASSERT_FALSE(ok) << c.text;
    EXPECT_THAT(ok.error().Message(), HasSubstr(c.message)) << c.text;
  }
}

TEST(RecordJson, EveryTruncationIsAnErrorNotACrash) {
  const std::string text =
      R"({"kind":"K","name":"a\u00e9\"","big":-12,"ratio":1.5e-3,"raw":{"x":[true,null,"s"]},)"
      R"("list":[{"count":1}],"labels":{"k":"v"},"other":[{"deep":{}}]})";
  // The whole text has to decode first, or the failures in the loop would prove nothing about
  // truncation.
  Sample full;
  ASSERT_TRUE(FromJsonText(text, full));
  // Runs from the empty text to the one lacking just its final brace. The view is not terminated
  // at n, so a reader that ran past its end would find the rest of the valid text there.
  for (std::size_t n = 0; n < text.size(); ++n) {
    Sample s;
    EXPECT_FALSE(FromJsonText(std::string_view(text).substr(0, n), s)) << n;
  }
}

TEST(RecordJson, DeepNestingIsRefusedWithoutCrashing) {
  // The brackets balance, which leaves depth as the sole reason to refuse this text.
  std::string deep = R"({"raw":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  Sample s;
  auto ok = FromJsonText(deep, s);
  ASSERT_FALSE(ok);
  EXPECT_THAT(ok.error().Message(), HasSubstr("nesting too deep"));
}

TEST(RawJson, AbsentAndEmptyAreEqualButCopiesKeepTheDifference) {
  RawJSON absent;
  RawJSON empty{std::string()};
  EXPECT_FALSE(absent.IsPresent());
  EXPECT_TRUE(empty.IsPresent());
  EXPECT_TRUE(absent.IsEmpty() && empty.IsEmpty());
  // Equality ignores presence, so the copy below is checked with IsPresent() instead of being
  // compared.
  EXPECT_EQ(absent, empty);
  RawJSON copy = empty;
  EXPECT_TRUE(copy.IsPresent());

  // Whitespace around the value is dropped, whitespace inside it is kept.
  auto parsed = RawJSON::Parse("  [1, 2]  ");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Bytes(), "[1, 2]");
  EXPECT_FALSE(RawJSON::Parse("[1, 2] 3"));
  EXPECT_FALSE(RawJSON::Parse(""));
  EXPECT_EQ(*parsed->ToJson(), nlohmann::json::parse("[1,2]"));
  EXPECT_TRUE(absent.ToJson()->is_null());
}

TEST(RecordText, FollowsTheDebugForm) {
  Sample s;
  s.Head.Kind = "K";
  s.Name = "n";
  // Raw values print as decimal byte values: "{}" becomes [123 125].
  s.Raw = RawJSON("{}");
  s.Ref = Inner{};
  s.Ref->Text = "r";
  s.MaybeNumber = 30;
  s.List = {Inner{}};
  s.Refs = {Inner{}, std::nullopt};
  s.Words = {"a", "b"};
  s.Labels = {{"b", "2"}, {"a", "1"}};
  // The printed form leaves Rest out, although Diff does report it.
  s.Rest = {{"ignored", true}};
  EXPECT_EQ(s.String(),
            "&Sample{Head:Header{Kind:K,},Name:n,Flag:false,Big:0,Small:0,Ratio:0,Raw:[123 125],"
            "Nested:Inner{Text:,Count:0,},Ref:&Inner{Text:r,Count:0,},MaybeNumber:*30,"
            "List:[]Inner{Inner{Text:,Count:0,},},"
            "Refs:[]*Inner{&Inner{Text:,Count:0,},nil,},Words:[]string{a,b,},"
            "Labels:map[string]string{a: 1,b: 2,},ByName:map[string]Inner{},}");
  EXPECT_EQ(Sample{}.Ref.has_value(), false);
  EXPECT_THAT(Sample{}.String(), HasSubstr(",Ref:nil,MaybeNumber:nil,"));
}

TEST(RecordDiff, NamesEachDifferingLeaf) {
  Sample older;
  older.Name = "a";
  older.Labels = {{"k", "v"}};
  older.Ref = Inner{};
  Sample newer = older;
  EXPECT_TRUE(Diff(newer, older).empty());

  newer.Name = "b";
  newer.Head.Kind = "K";
  newer.Nested.Count = 2;
  newer.Ref->Text = "t";
  newer.MaybeNumber = 4;
  newer.Labels["x"] = "y";
  newer.Raw = RawJSON("[1]");
  newer.Rest = {{"u", 1}};
  // Records are compared field by field, but a map is shown whole on both sides even if one entry
  // changed. The left value comes from the first argument, and an empty string prints as nothing,
  // hence the trailing space in "K != ".
  EXPECT_THAT(
      Diff(newer, older),
      ElementsAre("Head.Kind: K != ", "Name: b != a", "Raw: [91 49 93] != []",
                  "Nested.Count: 2 != 0", "Ref.Text: t != ", "MaybeNumber: 4 != <nil pointer>",
                  "Labels: map[string]string{k: v,x: y,} != map[string]string{k: v,}",
                  R"(Rest: {"u":1} != null)"));

  // With one side unset there are no fields to pair up, so the whole record is shown against <nil
  // pointer>.
  Sample without_ref = older;
  without_ref.Ref.reset();
  EXPECT_THAT(Diff(without_ref, older),
              ElementsAre("Ref: <nil pointer> != &Inner{Text:,Count:0,}"));
  EXPECT_EQ(ContentsLine(Inner{}), "&Inner{Text:,Count:0,} != <nil pointer>");
}

TEST(RecordDiff, AbsentAndEmptyRawValuesAreNoChange) {
  Sample a, b;
  // a.Raw is absent while b.Raw is present with no bytes.
  b.Raw = RawJSON(std::string());
  EXPECT_TRUE(Diff(a, b).empty());
  EXPECT_TRUE(Equal(a, b));
}

TEST(RecordCopy, IsDeep) {
  Sample source =
      Decode(R"({"raw":[1],"ref":{"count":1},"list":[{"count":2}],"labels":{"a":"b"}})");
  Sample copy = source.DeepCopy();
  // Changes one value behind each kind of holder, so a copy that shared any of them would show up
  // in the source.
  copy.Raw = RawJSON("[2]");
  copy.Ref->Count = 10;
  copy.List[0].Count = 20;
  copy.Labels["a"] = "c";
  EXPECT_EQ(source.Raw.Bytes(), "[1]");
  EXPECT_EQ(source.Ref->Count, 1);
  EXPECT_EQ(source.List[0].Count, 2);
  EXPECT_EQ(source.Labels.at("a"), "b");
  copy.Reset();
  EXPECT_TRUE(Equal(copy, Sample{}));
}

}  // namespace
}  // namespace jw::record
