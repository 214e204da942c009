// The binary encoding of the group's records: the wire rules on the
// Operation family, every fixture's round trip, and damaged input.
#include "utils/record/proto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "apis/service/v1/instance.h"
#include "apis/service/v1/operation.h"
#include "apis/service/v1/test_fixtures.h"
#include "utils/testing/hex.h"

namespace jw::apis::service::v1 {
namespace {

using ::jw::testing::Hex;
using ::jw::testing::Unhex;

namespace proto = record::proto;

// TypeMeta and ObjectMeta are the platform's messages: their strings,
// generation and creation time are written also when empty.
constexpr std::string_view kEmptyTypeMeta = "0a040a001200";
// Field 2 with a length of 0x10, so 16 bytes: eight fields of two bytes each. Six are empty
// strings; 3800 is the generation written as varint 0 and 4200 is the creation time as an empty
// message.
constexpr std::string_view kEmptyObjectMeta = "12100a0012001a0022002a00320038004200";

// Leaves Arguments unset, so the expected bytes go from field 1 straight to field 3: 0a 03 "run",
// then 18 01.
OperationSpec RunAndCancel() {
  OperationSpec s;
  s.Procedure = "run";
  s.Cancel = true;
  return s;
}

TEST(OperationProto, Encoding) {
  // Each case encodes through a function, so the record is built and marshaled inside the loop,
  // under the trace that names the case.
  struct Case {
    const char* name;
    std::function<std::string()> encode;
    std::string hex;
  };
  const std::string empty_meta = std::string(kEmptyTypeMeta) + std::string(kEmptyObjectMeta);
  // Nested lengths count only what follows them. In "phase and values", 0a06 opens the common
  // status with six bytes, 0a04 and "done" fill them, and 12027b7d is then field 2 of the outer
  // message, holding the two bytes "{}".
  const Case cases[] = {
      {"empty spec", [] { return proto::Marshal(OperationSpec{}); }, ""},
      {"procedure and cancel", [] { return proto::Marshal(RunAndCancel()); }, "0a0372756e1801"},
      {"empty status writes its common status", [] { return proto::Marshal(OperationStatus{}); },
       "0a00"},
      {"phase and values",
       [] {
         OperationStatus s;
         s.CommonStatus.Phase = "done";
         s.Values = record::RawJSON("{}");
         return proto::Marshal(s);
       },
       "0a060a04646f6e6512027b7d"},
      {"present empty spec",
       [] {
         Operation op;
         // Presence alone is encoded: an engaged but empty Spec gives 1a00, while the absent one
         // in the next case writes nothing.
         op.Spec.emplace();
         return proto::Marshal(op);
       },
       empty_meta + "1a00"},
      {"absent spec and status", [] { return proto::Marshal(Operation{}); }, empty_meta},
      {"list items in order",
       [] {
         // The first item is only the two metas, 6 + 18 = 24 bytes, hence 1a18. The second adds
         // the four bytes 22020a00 for its empty status, making 28, hence 1a1c.
         OperationList list;
         list.Items.resize(2);
         list.Items[1].Status.emplace();
         return proto::Marshal(list);
       },
       // The platform's ListMeta writes its three strings.
       std::string(kEmptyTypeMeta) + "1206" + "0a0012001a00" + "1a18" + empty_meta + "1a1c" +
           empty_meta + "22020a00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides pass through Hex, so a mismatch prints as readable digits and the spelling of the
    // expected string does not matter.
    EXPECT_EQ(Hex(c.encode()), Hex(Unhex(c.hex)));
  }
}

TEST(OperationProto, Decoding) {
  // A case has either an error text or a check. The failing ones leave check as an empty
  // std::function, which would throw if called, so it runs only on the branch that decodes.
  struct Case {
    const char* name;
    std::string hex;
    std::string error;  // empty: decodes
    std::function<void(const OperationSpec&)> check;
  };
  // The returned lambda outlives this call, so it holds its own copy of want.
  auto procedure_is = [](std::string want) {
    return [want](const OperationSpec& s) { EXPECT_EQ(s.Procedure, want); };
  };
  // A tag is the field number shifted left by three, plus the wire type: 18 is field 3 as a
  // varint, 7a is field 15 as bytes. Illegal tag errors print the number cut to int32 and the
  // whole varint as the wire type. For 2^31 the varint is 2^34 = 17179869184, and shifting it back
  // by three gives 2^31, which wraps to -2147483648.
  const Case cases[] = {
      {"cancel as 5", "1805", "", [](const OperationSpec& s) { EXPECT_TRUE(s.Cancel); }},
      {"cancel as 0", "1800", "", [](const OperationSpec& s) { EXPECT_FALSE(s.Cancel); }},
      {"fields out of order, repeated", "0a01611801 0a0162", "",
       [](const OperationSpec& s) {
         // For a scalar that occurs twice the last value wins, even with another field between the
         // two.
         EXPECT_EQ(s.Procedure, "b");
         EXPECT_TRUE(s.Cancel);
       }},
      {"raw JSON replaced", "12017b 12027b7d", "",
       [](const OperationSpec& s) { EXPECT_EQ(s.Arguments.Bytes(), "{}"); }},
      {"unknown varint", "7801 0a0161", "", procedure_is("a")},
      {"unknown fixed64", "790102030405060708 0a0161", "", procedure_is("a")},
      {"unknown bytes", "7a02ffff 0a0161", "", procedure_is("a")},
      {"unknown fixed32", "7d01020304 0a0161", "", procedure_is("a")},
      {"unknown group", "7b08017c 0a0161", "", procedure_is("a")},
      {"unknown field of a large number", "f8ffffff0f01 0a0161", "", procedure_is("a")},
      {"wrong wire type for a bool", "1a00", "proto: wrong wireType = 2 for field Cancel", {}},
      {"wrong wire type for a string", "0801", "proto: wrong wireType = 0 for field Procedure", {}},
      {"group where a string belongs", "0b", "proto: wrong wireType = 3 for field Procedure", {}},
      {"field number 0", "0201", "proto: OperationSpec: illegal tag 0 (wire type 2)", {}},
      {"field number negative as int32",
       "8080808080808001",
       "proto: OperationSpec: illegal tag 0 (wire type 562949953421312)",
       {}},
      {"field number 2^31",
       "8080808040",
       "proto: OperationSpec: illegal tag -2147483648 (wire type 17179869184)",
       {}},
      {"end group at the top", "0c", "proto: OperationSpec: wiretype end group for non-group", {}},
      {"unknown end group", "7c", "proto: OperationSpec: wiretype end group for non-group", {}},
      {"illegal wire type 6", "7e", "proto: illegal wireType 6", {}},
      {"illegal wire type 7", "7f00", "proto: illegal wireType 7", {}},
      {"length past the end", "0a05616263", "unexpected EOF", {}},
      {"unknown bytes past the end", "7a05", "unexpected EOF", {}},
      {"fixed64 past the end", "790102", "unexpected EOF", {}},
      {"input ends inside a varint", "18ff", "unexpected EOF", {}},
      {"input ends inside a tag", "80", "unexpected EOF", {}},
      {"varint of eleven bytes", "18ffffffffffffffffffff01", "proto: integer overflow", {}},
      {"tag of eleven bytes", "ffffffffffffffffffff01", "proto: integer overflow", {}},
      {"negative length",
       "0affffffffffffffffff01",
       "proto: negative length found during unmarshaling",
       {}},
      {"negative length of an unknown field",
       "7a8080808080808080800100",
       "proto: negative length found during unmarshaling",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Decoding merges into its target, so a record shared between cases would carry values from
    // one into the next.
    OperationSpec spec;
    auto ok = proto::Unmarshal(Unhex(c.hex), spec);
    if (c.error.empty()) {
      ASSERT_TRUE(ok) << ok.error().Message();
      c.check(spec);
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().Message(), c.error);
    }
  }
}

// Unmarshal adds to what the target already holds and does not clear it first. Repeated fields
// grow, scalars are overwritten, and nested records keep the fields that the input does not
// mention.
TEST(OperationProto, DecodingMerges) {
  OperationList list;
  list.Items.resize(1);
  list.Items[0].ObjectMeta.Name = "a";
  const std::string bytes = proto::Marshal(list);
  OperationList twice;
  ASSERT_TRUE(proto::Unmarshal(bytes, twice));
  ASSERT_TRUE(proto::Unmarshal(bytes, twice));
  // One item from each pass: the second decode appends and does not overwrite element 0.
  ASSERT_EQ(twice.Items.size(), 2u);
  EXPECT_EQ(twice.Items[1].ObjectMeta.Name, "a");

  // An optional record is created by its field and merged by a second one.
  Operation op;
  // Field 3 comes twice. The first, five bytes long, sets Procedure; the second, two bytes long,
  // sets only Cancel. Replacing the record on the second would lose "run".
  ASSERT_TRUE(proto::Unmarshal(Unhex("1a050a0372756e 1a021801"), op));
  ASSERT_TRUE(op.Spec.has_value());
  EXPECT_EQ(op.Spec->Procedure, "run");
  EXPECT_TRUE(op.Spec->Cancel);
  // An embedded record is merged in place.
  OperationStatus status;
  status.CommonStatus.Reason = "why";
  // The input carries only the phase, so the reason set beforehand has to survive.
  ASSERT_TRUE(proto::Unmarshal(Unhex("0a060a04646f6e65"), status));
  EXPECT_EQ(status.CommonStatus.Phase, "done");
  EXPECT_EQ(status.CommonStatus.Reason, "why");
}

// Empty elements cost two bytes each on the wire and a whole record each
// when decoded: what one decode may allocate is bounded, so a small body
// cannot ask for gigabytes. Below the bound the same input decodes.
TEST(DefinitionProto, ElementsBeyondTheAllowanceAreRefused) {
  // A quarter of the elements whose bare size would fill the bound.
  const std::size_t fits = proto::kMaxDecodedBytes / sizeof(ClusterDefinition) / 4;
  // One element more than the bound can hold, counting nothing but sizeof for each.
  const std::size_t too_many = proto::kMaxDecodedBytes / sizeof(ClusterDefinition) + 1;
  std::string empty_clusters;
  // Tag 22 is field 4 as bytes, followed by length 0. The explicit count of 2 is needed because
  // the literal contains a zero byte, where a plain C string would end.
  for (std::size_t i = 0; i < too_many; ++i) empty_clusters += std::string("\x22\x00", 2);

  DefinitionSpec small;
  // Two bytes per element, so the cut falls between elements and the prefix holds exactly `fits`
  // of them.
  ASSERT_TRUE(proto::Unmarshal(std::string_view(empty_clusters).substr(0, 2 * fits), small));
  EXPECT_EQ(small.Clusters.size(), fits);

  DefinitionSpec large;
  auto refused = proto::Unmarshal(empty_clusters, large);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), proto::ErrTooLarge)) << refused.error().Message();
}

// Each entry is a small message with the key in field 1 and the value in field 2: 1a08 wraps
// 0a0161 ("a") and 1203787878 ("xxx").
TEST(InstanceProto, MapEntriesInEitherOrder) {
  const std::string a = "1a080a01611203787878 1a060a0162120179";
  const std::string b = "1a060a0162120179 1a080a01611203787878";
  InstanceSpec x, y;
  ASSERT_TRUE(proto::Unmarshal(Unhex(a), x));
  ASSERT_TRUE(proto::Unmarshal(Unhex(b), y));
  EXPECT_EQ(x.Credentials, (std::map<std::string, std::string>{{"a", "xxx"}, {"b", "y"}}));
  EXPECT_EQ(x.Credentials, y.Credentials);
  // Entries are written in key order whatever order they arrived in. Since `a` already lists its
  // keys sorted, it must come back byte for byte; Unhex drops the space in it.
  EXPECT_EQ(Hex(proto::Marshal(x)), Hex(Unhex(a)));
}

// Every fixture survives the binary form: decoding the encoding gives the
// same record, the three encoders agree and Size is exact.
TEST(KindProto, FixturesRoundTrip) {
  auto unknown = testing::ForEachFixture(
      []<typename T>(T rec, const std::string& name, const std::string& text) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(record::FromJsonText(text, rec));
        const std::string bytes = proto::Marshal(rec);
        EXPECT_EQ(bytes.size(), proto::Size(rec));
        std::string front(bytes.size(), '\0');
        // The five spare bytes show that MarshalToSizedBuffer fills the buffer from its end: the
        // encoding has to start at offset 5. MarshalTo above gets a buffer of the exact size.
        std::string back(bytes.size() + 5, '\0');
        ASSERT_TRUE(proto::MarshalTo(rec, front));
        ASSERT_TRUE(proto::MarshalToSizedBuffer(rec, back));
        EXPECT_EQ(front, bytes);
        EXPECT_EQ(back.substr(5), bytes);

        T decoded;
        auto ok = proto::Unmarshal(bytes, decoded);
        ASSERT_TRUE(ok) << ok.error().Message();
        EXPECT_THAT(record::Diff(decoded, rec), ::testing::IsEmpty());
        // Compared as parsed JSON, so key order and spacing in the fixture file do not count.
        EXPECT_EQ(nlohmann::json::parse(record::ToJsonText(decoded)), nlohmann::json::parse(text));
        EXPECT_EQ(proto::Marshal(decoded), bytes);
      });
  EXPECT_THAT(unknown, ::testing::IsEmpty());
}

// Cut or damaged encodings of the largest fixture fail or decode; they never
// crash, and whatever decodes encodes again.
TEST(KindProto, DamagedInputNeverCrashes) {
  Definition def;
  ASSERT_TRUE(record::FromJsonText(
      jw::testing::ReadFileText(testing::kFixtureDir + "/definition.json"), def));
  const std::string bytes = proto::Marshal(def);
  // Guards the loops below: with a nearly empty encoding they would try few inputs and prove
  // little.
  ASSERT_GT(bytes.size(), 200u);
  int failures = 0;
  // Either outcome is accepted. A failure is counted, and a record that did decode must still have
  // a Size equal to the length of its encoding.
  auto attempt = [&](std::string_view input) {
    Definition d;
    if (auto ok = proto::Unmarshal(input, d); !ok) {
      ++failures;
      return;
    }
    EXPECT_EQ(proto::Size(d), proto::Marshal(d).size());
  };
  // Every proper prefix, from the empty input to the encoding without its last byte.
  for (std::size_t n = 0; n < bytes.size(); ++n) attempt(std::string_view(bytes).substr(0, n));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // ff and 80 have the varint continuation bit set, 07 has the wire type bits of illegal type 7,
    // and 00 is a zero length or tag. Where the byte already has the chosen value, the input stays
    // intact.
    for (char c : {'\xff', '\x80', '\x07', '\x00'}) {
      std::string damaged = bytes;
      damaged[i] = c;
      attempt(damaged);
    }
  }
  // Some damage still decodes, such as a changed letter in a string, so no exact count is
  // expected, only that errors do get reported.
  EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace jw::apis::service::v1
