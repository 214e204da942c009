/*
 * Checks quantities through their public interface: canonical printing, refusal of malformed text,
 * ordering across suffix families, and the JSON form. Most inputs go through Parse or MustParse
 * and are judged by String() or by comparison. MustParse turns bad text into zero, so a typing
 * error in a comparison shows up as a wrong amount, not as a parse failure.
 */
#include "kube/resource/quantity.h"

#include <gtest/gtest.h>

#include <string>

namespace jw::kube::resource {
namespace {

TEST(Quantity, PrintsTheCanonicalFormOfItsFamily) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : {
           // "0.1Ki" is 102.4, a fraction, so it leaves the binary family and prints as "102400m".
           // "1.5e3" is 15 at scale 2, which is no multiple of three, so it prints as "1500"
           // without an exponent.
           Case{"1Gi", "1Gi"},       Case{"500m", "500m"},     Case{"1.5", "1500m"},
           Case{"1000", "1k"},       Case{"1500000", "1500k"}, Case{"0.5", "500m"},
           Case{"1536Mi", "1536Mi"}, Case{"1.5Gi", "1536Mi"},  Case{"1024Ki", "1Mi"},
           Case{"0.5Ki", "512"},     Case{"0.1Ki", "102400m"}, Case{"1023", "1023"},
           Case{"1e3", "1e3"},       Case{"1E6", "1e6"},       Case{"1.5e3", "1500"},
           Case{"0", "0"},           Case{"0Gi", "0"},         Case{"-1.5", "-1500m"},
           Case{"+2k", "2k"},        Case{"0.1n", "1n"},       Case{"1.0000000001", "1000000001n"},
           Case{"12.5u", "12500n"},  Case{"100M", "100M"},     Case{"8E", "8E"},
           Case{".5", "500m"},       Case{"5.", "5"},          Case{"-0.5Ki", "-512"},
       }) {
    auto q = Quantity::Parse(c.in);
    ASSERT_TRUE(q) << c.in << ": " << q.error().Message();
    EXPECT_EQ(q->String(), c.out) << c.in;
    // The canonical text parses back to the same amount and text.
    auto again = Quantity::Parse(q->String());
    ASSERT_TRUE(again) << c.out;
    EXPECT_EQ(*again, *q) << c.out;
    EXPECT_EQ(again->String(), c.out);
  }
}

TEST(Quantity, RefusesWhatIsNotAQuantity) {
  // The last two are well formed but too large; the others break the syntax.
  for (std::string bad : {"", "Gi", "1x", "1.2.3", "--1", "1 Gi", "1e", "1ee3", "1Gib", ".",
                          "99999999999Ei", "1e999"}) {
    EXPECT_FALSE(Quantity::Parse(bad)) << bad;
  }
}

TEST(Quantity, ComparesAmountsWhateverTheSuffix) {
  auto q = [](std::string_view t) { return Quantity::MustParse(t); };
  EXPECT_EQ(q("1Ki"), q("1024"));
  EXPECT_EQ(q("1k"), q("1000"));
  EXPECT_EQ(q("1e3"), q("1k"));
  EXPECT_EQ(q("0.5"), q("500m"));
  EXPECT_LT(q("999m"), q("1"));
  EXPECT_LT(q("1k"), q("1Ki"));
  EXPECT_LT(q("-2"), q("-1"));
  EXPECT_LT(q("-1"), q("0"));
  // Both have their leading digit in the same place, so the digits decide: 1152921504606846976
  // against 10^18.
  EXPECT_GT(q("1Ei"), q("1E"));
  EXPECT_GT(q("100m"), q("99999999n"));
  EXPECT_EQ(q("1.5Gi").Value(), 1610612736);
  EXPECT_EQ(q("1500m").Value(), 2);  // rounded up
  EXPECT_EQ(q("1.5").MilliValue(), 1500);
}

// A minimal record for the codec: JSON uses the key "q", while the debug text shows "Q".
struct Holder {
  Quantity Q;
  static constexpr std::string_view kRecordName = "Holder";
  static constexpr auto Fields() { return std::tuple(record::Field("Q", "q", &Holder::Q)); }
};

TEST(Quantity, JsonTakesTextOrNumberAndWritesTheCanonicalText) {
  Holder h;
  ASSERT_TRUE(record::FromJsonText(R"({"q":"1.5"})", h));
  EXPECT_EQ(record::ToJsonText(h), R"({"q":"1500m"})");
  // A bare number has no suffix and is decimal, so it is written back as "2048" and not "2Ki".
  ASSERT_TRUE(record::FromJsonText(R"({"q":2048})", h));
  EXPECT_EQ(record::ToJsonText(h), R"({"q":"2048"})");
  EXPECT_EQ(record::String(h), "&Holder{Q:2048,}");
  EXPECT_FALSE(record::FromJsonText(R"({"q":"lots"})", h));
  EXPECT_FALSE(record::FromJsonText(R"({"q":true})", h));
}

}  // namespace
}  // namespace jw::kube::resource
