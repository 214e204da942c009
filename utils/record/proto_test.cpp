// The binary encoding rules that hold for every record, on small records of
// both families (ours and the platform's), and the decoder's limits.
#include "utils/record/proto.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utils/testing/hex.h"

namespace jw::record::proto {
namespace {

using ::jw::testing::Hex;
using ::jw::testing::Unhex;

// The hex text without the spaces that group it.
std::string Canon(std::string_view hex) {
  return Hex(Unhex(hex));
}

struct Leaf {
  std::string Text;
  std::int32_t Signed = 0;
  std::uint32_t Unsigned = 0;
  bool Flag = false;
  RawJSON Raw;
  std::optional<std::int64_t> Maybe;
  std::vector<std::string> Names;
  std::vector<std::int32_t> Numbers;
  std::map<std::string, std::string> Labels;
  std::map<std::string, RawJSON> Values;

  static constexpr std::string_view kRecordName = "Leaf";
  static constexpr auto Fields() {
    using T = Leaf;
    return std::tuple(
        Field("Text", "text", &T::Text).Tag(1), Field("Signed", "signed", &T::Signed).Tag(2),
        Field("Unsigned", "unsigned", &T::Unsigned).Tag(3), Field("Flag", "flag", &T::Flag).Tag(4),
        Field("Raw", "raw", &T::Raw).Tag(5), Field("Maybe", "maybe", &T::Maybe).Tag(6),
        Field("Names", "names", &T::Names).Tag(7), Field("Numbers", "numbers", &T::Numbers).Tag(8),
        Field("Labels", "labels", &T::Labels).Tag(9),
        Field("Values", "values", &T::Values).Tag(10));
  }
};

// The same fields in the platform's family.
struct PlatformLeaf : Leaf {
  static constexpr std::string_view kRecordName = "PlatformLeaf";
  static constexpr auto Fields() {
    using T = PlatformLeaf;
    return std::tuple(Field("Text", "text", &T::Text).Tag(1),
                      Field("Signed", "signed", &T::Signed).Tag(2),
                      Field("Flag", "flag", &T::Flag).Tag(4), Field("Raw", "raw", &T::Raw).Tag(5));
  }
};
constexpr bool ProtoWritesZero(const PlatformLeaf*) {
  return true;
}

// Declared in another order than its field numbers, as the platform's
// records are.
struct Unordered {
  std::string B;
  std::string A;
  std::int32_t C = 0;

  static constexpr std::string_view kRecordName = "Unordered";
  static constexpr auto Fields() {
    using T = Unordered;
    return std::tuple(Field("B", "b", &T::B).Tag(3), Field("A", "a", &T::A).Tag(1),
                      Field("C", "c", &T::C).Tag(2));
  }
};

struct Tree {
  std::string Name;
  std::vector<Tree> Children;
  std::optional<Leaf> Item;

  static constexpr std::string_view kRecordName = "Tree";
  static constexpr auto Fields() {
    using T = Tree;
    return std::tuple(Field("Name", "name", &T::Name).Tag(1),
                      Field("Children", "children", &T::Children).Tag(2),
                      Field("Item", "item", &T::Item).Tag(3));
  }
};

std::string Encode(const auto& rec) {
  std::string bytes = Marshal(rec);
  EXPECT_EQ(bytes.size(), Size(rec));
  // The three ways of encoding agree.
  std::string front(bytes.size() + 3, 'x');
  auto n = MarshalTo(rec, front);
  EXPECT_TRUE(n && *n == bytes.size());
  EXPECT_EQ(front.substr(0, bytes.size()), bytes);
  std::string back(bytes.size() + 3, 'x');
  n = MarshalToSizedBuffer(rec, back);
  EXPECT_TRUE(n && *n == bytes.size());
  EXPECT_EQ(back.substr(3), bytes);
  return Hex(bytes);
}

TEST(ProtoEncode, ScalarsOfBothFamilies) {
  Leaf zero;
  EXPECT_EQ(Encode(zero), Canon(""));
  PlatformLeaf platform_zero;
  // The platform writes zero scalars; raw JSON only when present.
  EXPECT_EQ(Encode(platform_zero), Canon("0a0010002000"));
  platform_zero.Raw = RawJSON(std::string());
  EXPECT_EQ(Encode(platform_zero), Canon("0a00100020002a020a00"));

  Leaf v;
  v.Signed = -1;  // sign-extended: ten bytes
  v.Unsigned = 300;
  v.Flag = true;
  v.Raw = RawJSON("{}");
  v.Maybe = 0;  // present: written although zero
  v.Names = {"a", ""};
  v.Numbers = {1, -2};
  EXPECT_EQ(Encode(v), Canon("10ffffffffffffffffff01 18ac02"
                             "2001 2a027b7d"
                             "3000 3a01613a00"
                             "4001 40feffffffffffffffff01"));
}

TEST(ProtoEncode, FieldsComeOutByAscendingNumber) {
  EXPECT_EQ(Encode(Unordered{"b", "a", 1}), Canon("0a0161 1001 1a0162"));
}

TEST(ProtoEncode, MapEntriesKeepKeyAndValueRules) {
  Leaf v;
  v.Labels = {{"b", ""}, {"a", "x"}};
  v.Values = {{"k", RawJSON()}, {"j", RawJSON("1")}};
  // Key always; a string value always; raw JSON only when not empty.
  EXPECT_EQ(Encode(v), Canon("4a060a0161120178 4a050a01621200 52060a016a120131 52030a016b"));
  Leaf back;
  ASSERT_TRUE(Unmarshal(Unhex(Encode(v)), back));
  EXPECT_EQ(back.Labels, v.Labels);
  EXPECT_EQ(back.Values, v.Values);
}

TEST(ProtoEncode, OptionalAndNestedRecords) {
  Tree t;
  t.Name = "root";
  t.Children.resize(2);
  t.Children[1].Item.emplace();  // present and empty: tag and length 0
  EXPECT_EQ(Encode(t), Canon("0a04726f6f74 1200 12021a00"));
  Tree back;
  ASSERT_TRUE(Unmarshal(Unhex(Encode(t)), back));
  ASSERT_EQ(back.Children.size(), 2u);
  EXPECT_FALSE(back.Children[0].Item.has_value());
  EXPECT_TRUE(back.Children[1].Item.has_value());
}

TEST(ProtoEncode, SizedBufferTooSmallFails) {
  Leaf v;
  v.Text = "hello";
  std::string small(3, '\0');
  EXPECT_FALSE(MarshalTo(v, small));
  EXPECT_FALSE(MarshalToSizedBuffer(v, small));
}

TEST(ProtoDecode, MergesAndAcceptsBothIntegerForms) {
  Leaf v;
  v.Text = "keep";
  v.Names = {"x"};
  // Unpacked and packed integers, a second name, and a bool of 7.
  ASSERT_TRUE(Unmarshal(Unhex("4001 4203029601 3a0179 2007"), v));
  EXPECT_EQ(v.Text, "keep");
  EXPECT_EQ(v.Numbers, (std::vector<std::int32_t>{1, 2, 150}));
  EXPECT_EQ(v.Names, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(v.Flag);
  // Integers keep their low 32 bits.
  ASSERT_TRUE(Unmarshal(Unhex("1080808080f8ffffffff01"), v));
  EXPECT_EQ(v.Signed, std::numeric_limits<std::int32_t>::min());
}

TEST(ProtoDecode, MapEntriesToleratePartsMissingAndUnknown) {
  Leaf v;
  // No key; an unknown field 3; a value given before its key; a repeat.
  ASSERT_TRUE(Unmarshal(Unhex("4a03120161 4a081a001201620a0163 4a0612017a0a0163"), v));
  EXPECT_EQ(v.Labels, (std::map<std::string, std::string>{{"", "a"}, {"c", "z"}}));
}

TEST(ProtoDecode, NestingBeyondTheLimitFailsCleanly) {
  // Children inside children, `levels` deep.
  auto nested = [](int levels) {
    std::string body;
    for (int i = 0; i < levels; ++i) {
      std::string length;
      std::uint64_t n = body.size();
      for (; n >= 0x80; n >>= 7) length += static_cast<char>(n | 0x80);
      length += static_cast<char>(n);
      body = "\x12" + length + body;
    }
    return body;
  };
  Tree t;
  EXPECT_TRUE(Unmarshal(nested(kMaxDepth), t));
  auto r = Unmarshal(nested(kMaxDepth + 1), t);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTooDeep));
  EXPECT_FALSE(Unmarshal(nested(1000), t));
}

TEST(ProtoDecode, GroupsAreSkippedWithTheirNesting) {
  Leaf v;
  // Field 15 as a group holding a varint and an inner group, then text.
  ASSERT_TRUE(Unmarshal(Unhex("7b 0801 7b 7c 7c 0a0161"), v));
  EXPECT_EQ(v.Text, "a");
  // A group left open runs into the end of the input.
  EXPECT_EQ(Unmarshal(Unhex("7b0801"), v).error().Message(), "unexpected EOF");
  // An end of group inside a map entry has no group to close.
  EXPECT_EQ(Unmarshal(Unhex("4a011c"), v).error().Message(), "proto: unexpected end of group");
}

}  // namespace
}  // namespace jw::record::proto
