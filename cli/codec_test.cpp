#include "cli/codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace jw::cli
