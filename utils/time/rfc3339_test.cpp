/*
 * Checks the parser against one known instant written in several ways, against malformed texts,
 * and against years on both sides of what 64-bit nanoseconds can hold. Out-of-range times must
 * also fail with their own message, so they stay distinct from syntax errors.
 */
#include "utils/time/rfc3339.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace jw {
namespace {

using std::chrono::system_clock;

TEST(ParseRFC3339, AcceptsTheFormsPluginsPrint) {
  const auto base = system_clock::from_time_t(1797202532);  // 2026-12-13T22:55:32Z
  struct Case {
    std::string text;
    system_clock::time_point want;
  };
  // Both offset forms name the same instant as base: 23:55:32 less 01:00, and 20:25:32 plus 02:30,
  // give 22:55:32Z.
  const std::vector<Case> good = {
      {"2026-12-13T22:55:32Z", base},
      {"2026-12-13t22:55:32z", base},
      {"2026-12-13T22:55:32.250Z", base + std::chrono::milliseconds(250)},
      {"2026-12-13T23:55:32+01:00", base},
      {"2026-12-13T20:25:32-02:30", base},
  };
  for (const Case& c : good) {
    auto got = ParseRFC3339(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // "+0100" fails because the minutes are looked for after a colon, leaving one digit where two
  // are needed.
  for (std::string_view bad :
       {"", "2026-12-13", "2026-12-13 22:55:32Z", "2026-13-13T22:55:32Z", "2026-12-13T22:55:32",
        "2026-12-13T22:55:32.Z", "2026-12-13T22:55:32+0100", "yesterday at noon!!"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

// Times are nanoseconds since 1970, which reach from 1677 to 2262: a time
// outside that is an error, never a wrapped-around value.
TEST(ParseRFC3339, TimesBeyondTheRangeOfNanosecondsAreRefused) {
  for (std::string_view outside : {"1012-01-01T00:00:00Z", "0000-01-01T00:00:00Z",
                                   "9999-12-31T23:59:59Z", "2262-12-31T00:00:00.999999999Z"}) {
    auto got = ParseRFC3339(outside);
    ASSERT_FALSE(got) << outside;
    EXPECT_NE(got.error().Message().find("out of range"), std::string::npos) << outside;
  }
  // The upper limit falls in April 2262, so January of that year still fits.
  for (std::string_view inside : {"1678-01-01T00:00:00Z", "2262-01-01T00:00:00.999999999Z"}) {
    EXPECT_TRUE(ParseRFC3339(inside)) << inside;
  }
}

}  // namespace
}  // namespace jw
