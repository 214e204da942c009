#include "cli/codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace jw::cli {
namespace {

using ::testing::HasSubstr;

// Settings that a format cannot hold are refused with the setting's name,
// never thrown out of the encoder; the others are written.
TEST(EncodeConfig, NamesASettingItsFormatCannotHoldInsteadOfThrowing) {
  const std::string bad = "\x85x";  // not UTF-8
  struct Case {
    std::string name;
    Value settings;
    std::string format;
    std::string error;  // empty: written
  };
  const std::vector<Case> cases = {
      {"text", Value{{"greeting", bad}}, "json", "\"greeting\" cannot be shown as json"},
      {"key", Value{{"log", {{bad, 1}}}}, "yaml", "cannot be shown as yaml"},
      {"text in the env form", Value{{"greeting", bad}}, "env", ""},
      {"record in a list", Value{{"log", Value::array({Value{{bad, "d"}}})}}, "env",
       "\"log\" cannot be shown as env"},
      {"record in a nested list", Value{{"log", Value::array({Value::array({Value{{"k", bad}}})})}},
       "env", "\"log\" cannot be shown as env"},
      {"record in a list, UTF-8", Value{{"log", Value::array({Value{{"k", "v"}}})}}, "env", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> encoded = EncodeConfig(c.format, c.settings, "-");
    if (c.error.empty()) {
      EXPECT_TRUE(encoded) << encoded.error().Message();
    } else {
      ASSERT_FALSE(encoded);
      EXPECT_THAT(encoded.error().Message(), HasSubstr(c.error));
    }
  }
}

// Numbers beyond the range of double, in a file or in a text that the yaml
// writer checks for quotes, read as infinity or zero instead of throwing.
TEST(Codec, NumbersOutOfRangeNeitherThrowNorChangeTexts) {
  Result<Value> decoded = DecodeConfig("yaml", "big: 1e999\nsmall: -1e999\ntiny: 1e-999\n");
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ((*decoded)["big"], Value(HUGE_VAL));
  EXPECT_EQ((*decoded)["small"], Value(-HUGE_VAL));
  EXPECT_EQ((*decoded)["tiny"], Value(0.0));
  // A text that would read as such a number is quoted to stay a text.
  Result<std::string> encoded = EncodeConfig("yaml", Value{{"t", "444444444444e444444444"}}, "-");
  ASSERT_TRUE(encoded) << encoded.error().Message();
  Result<Value> again = DecodeConfig("yaml", *encoded);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)["t"], Value("444444444444e444444444"));
}

}  // namespace
}  // namespace jw::cli
