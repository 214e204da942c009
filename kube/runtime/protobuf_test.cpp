// The protobuf envelope: its exact bytes, the inputs it refuses, and core
// kinds carried through it.
#include "kube/runtime/protobuf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "kube/core/objects.h"
#include "utils/testing/hex.h"

namespace jw::kube::runtime {
namespace {

using ::jw::testing::Hex;
using ::jw::testing::Unhex;
using ::testing::HasSubstr;

// "k8s\0", typeMeta{apiVersion "v1", kind "Namespace"}, raw 0a 00, and the
// empty contentEncoding and contentType that the platform writes as well.
constexpr std::string_view kNamespaceEnvelope =
    "6b387300 0a0f 0a027631 12094e616d657370616365 12020a00 1a00 2200";

// Both directions are held against the same fixed bytes, so an encoder and decoder that are wrong
// in the same way can't pass. In those bytes 0a0f announces 15 bytes of typeMeta: 4 for "v1" and
// 11 for "Namespace", tags and lengths included.
TEST(Envelope, EncodesAsThePlatform) {
  EXPECT_EQ(Hex(EncodeEnvelope("v1", "Namespace", Unhex("0a00"))), Hex(Unhex(kNamespaceEnvelope)));
  auto unknown = DecodeEnvelope(Unhex(kNamespaceEnvelope));
  ASSERT_TRUE(unknown) << unknown.error().Message();
  EXPECT_EQ(unknown->TypeMeta.APIVersion, "v1");
  EXPECT_EQ(unknown->TypeMeta.Kind, "Namespace");
  EXPECT_EQ(Hex(unknown->Raw.Data()), "0a00");
}

TEST(Envelope, RefusesMalformedBodies) {
  const std::string good = Unhex(kNamespaceEnvelope);
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  };
  // Each broken body aims at one check. Cutting 6 bytes off the good one leaves it ending in 12
  // 02, which announces two raw bytes that never come; 0a 7f likewise announces 127. The appended
  // 1a 04 repeats contentEncoding, and the later value "gzip" replaces the empty one. The
  // oversized body has no magic prefix either, so getting the size error shows that the size is
  // checked first.
  const Case cases[] = {
      {"empty", "", "expected prefix [107 56 115 0]"},
      {"magic cut short", "k8s", "expected prefix [107 56 115 0]"},
      {"JSON", R"({"kind":"Namespace"})", "expected prefix [107 56 115 0]"},
      {"envelope cut inside raw", good.substr(0, good.size() - 6), "unexpected EOF"},
      {"length past the end", Unhex("6b387300 0a7f"), "unexpected EOF"},
      {"wrong wire type for typeMeta", Unhex("6b387300 0801"),
       "wrong wireType = 0 for field TypeMeta"},
      {"no kind", EncodeEnvelope("v1", "", "x"), "'Kind' is missing"},
      {"content encoding", good + Unhex("1a 04 677a6970"), "unsupported content encoding \"gzip\""},
      {"too large", std::string(kMaxEnvelopeBytes + 1, 'k'), "larger than the limit"},
  };
  for (const Case& c : cases) {
    auto unknown = DecodeEnvelope(c.body);
    ASSERT_FALSE(unknown) << c.name;
    EXPECT_THAT(unknown.error().Message(), HasSubstr(c.error)) << c.name;
  }
}

TEST(Envelope, MediaTypes) {
  EXPECT_TRUE(IsProtobufMediaType("application/vnd.kubernetes.protobuf"));
  EXPECT_TRUE(IsProtobufMediaType(" application/vnd.kubernetes.protobuf;stream=watch"));
  EXPECT_FALSE(IsProtobufMediaType("application/json"));
  // A longer subtype must not match just because it begins with the protobuf type.
  EXPECT_FALSE(IsProtobufMediaType("application/vnd.kubernetes.protobuf+x"));
  EXPECT_FALSE(IsProtobufMediaType(""));
}

TEST(Envelope, CarriesCoreKinds) {
  core::Namespace ns;
  // The text fills a map, lists, nested messages and times, so the round trip below covers more
  // than flat strings.
  ASSERT_TRUE(ns.FromJsonText(
      R"({"metadata":{"name":"team-a","labels":{"a":"b"},"creationTimestamp":"2026-12-13T22:55:32Z"},)"
      R"("spec":{"finalizers":["kubernetes"]},"status":{"phase":"Active",)"
      R"("conditions":[{"type":"Ready","status":"True","lastTransitionTime":"2026-12-13T22:55:33Z"}]}})"));
  const std::string body = EncodeObject(ns, "v1", "Namespace");
  ASSERT_TRUE(body.starts_with(kProtobufMagic));

  core::Namespace back;
  auto ok = DecodeObject(body, "Namespace", back);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_THAT(record::Diff(back, ns), ::testing::IsEmpty());

  // The namespace's own message: metadata (1) first, then spec (2) holding
  // the finalizer, then status (3).
  auto unknown = DecodeEnvelope(body);
  ASSERT_TRUE(unknown);
  // Tag 12 is field 2 (spec) with 0c, 12 bytes; inside it 0a 0a is field 1 with the 10 bytes of
  // "kubernetes". Going through Unhex and Hex drops the spaces, so the pattern has the same form
  // as the dump.
  EXPECT_THAT(Hex(unknown->Raw.Data()), HasSubstr(Hex(Unhex("12 0c 0a 0a 6b756265726e65746573"))));

  core::ConfigMap cm;
  cm.ObjectMeta.Name = "settings";
  // The empty value here and the explicit false below are easy to lose as zero values; the
  // comparison at the end expects both back.
  cm.Data = {{"a", "1"}, {"b", ""}};
  // The explicit length 2 is needed: built from the literal alone, the string would stop at the
  // leading zero byte and be empty.
  cm.BinaryData = {{"bin", record::Bytes(std::string("\0\1", 2))}};
  cm.Immutable = false;
  core::ConfigMap cm_back;
  ASSERT_TRUE(DecodeObject(EncodeObject(cm, "v1", "ConfigMap"), "ConfigMap", cm_back));
  EXPECT_THAT(record::Diff(cm_back, cm), ::testing::IsEmpty());

  // Another kind than the one expected is refused before its bytes are read.
  core::Namespace wrong;
  auto refused = DecodeObject(EncodeObject(cm, "v1", "ConfigMap"), "Namespace", wrong);
  ASSERT_FALSE(refused);
  // The kind and version in the message come from the envelope, so it tells what the body really
  // holds.
  EXPECT_THAT(refused.error().Message(), HasSubstr("holds a ConfigMap of v1, not a Namespace"));
}

}  // namespace
}  // namespace jw::kube::runtime
