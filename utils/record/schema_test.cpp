#include "utils/record/schema.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace jw::record {
namespace {

using nlohmann::json;

struct Header : Methods<Header> {
  std::string Kind;
  std::string Owner;

  static constexpr std::string_view kRecordName = "Header";
  static constexpr auto Fields() {
    return std::tuple(Field("Kind", "kind", &Header::Kind, OmitEmpty).Doc("Kind of the thing."),
                      Field("Owner", "owner", &Header::Owner, OmitEmpty | Required));
  }
};

struct Body : Methods<Body> {
  std::string Name;
  std::vector<std::string> Words;
  std::int32_t Count = 0;

  static constexpr std::string_view kRecordName = "Body";
  static constexpr std::string_view kDescription = "A body of the thing.";
  static constexpr auto Fields() {
    return std::tuple(Field("Name", "name", &Body::Name, OmitEmpty | Required).Doc("Its name."),
                      Field("Words", "words", &Body::Words, Required),
                      Field("Count", "count", &Body::Count, OmitEmpty | Required));
  }
};

struct Thing : Methods<Thing> {
  Header Head;
  std::optional<Body> Spec;
  std::map<std::string, Body> Parts;

  static constexpr std::string_view kRecordName = "Thing";
  static constexpr std::string_view kDescription = "A thing.";
  static constexpr auto Fields() {
    return std::tuple(
        Field("Head", "", &Thing::Head, Inline),
        Field("Spec", "spec", &Thing::Spec, OmitEmpty | Required).Doc("What the thing wants."),
        Field("Parts", "parts", &Thing::Parts, OmitEmpty).Doc("Its parts by name."));
  }
};

// Descriptions come from the fields (the record's own only where no field
// says more), and required keys are listed in the object that holds them.
TEST(Schema, DescribesFieldsAndListsRequiredKeysWhereTheyAppear) {
  const json schema = OpenAPISchema<Thing>();
  EXPECT_EQ(schema["description"], "A thing.");
  const json& props = schema["properties"];
  // The inline header's keys and its required key land in the thing itself.
  EXPECT_EQ(props["kind"]["description"], "Kind of the thing.");
  EXPECT_FALSE(props["owner"].contains("description"));
  EXPECT_EQ(schema["required"], json::array({"owner", "spec"}));

  const json& spec = props["spec"];
  EXPECT_EQ(spec["description"], "What the thing wants.") << "the field wins over the record";
  EXPECT_EQ(spec["required"], json::array({"name", "words", "count"}));
  EXPECT_EQ(spec["properties"]["name"],
            json({{"type", "string"}, {"description", "Its name."}, {"minLength", 1}}));
  // Only a text gets a length; an always-written list stays nullable.
  EXPECT_EQ(spec["properties"]["words"],
            json({{"type", "array"}, {"items", {{"type", "string"}}}, {"nullable", true}}));
  EXPECT_EQ(spec["properties"]["count"], json({{"type", "integer"}, {"format", "int32"}}));

  // A record held in a map keeps its own description on the value schema.
  EXPECT_EQ(props["parts"]["description"], "Its parts by name.");
  EXPECT_EQ(props["parts"]["additionalProperties"]["description"], "A body of the thing.");
  EXPECT_EQ(props["parts"]["additionalProperties"]["required"], spec["required"]);
}

// Required changes the schema only: a document without the key still decodes.
TEST(Schema, RequiredIsNotCheckedWhenDecoding) {
  Thing thing;
  ASSERT_TRUE(FromJsonText(R"({"kind":"x"})", thing));
  EXPECT_EQ(thing.Head.Kind, "x");
  EXPECT_FALSE(thing.Spec.has_value());
}

}  // namespace
}  // namespace jw::record
