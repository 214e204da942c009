/*
 * Tables of cases check which texts ParseDuration accepts, the exact message for those it refuses,
 * and that DurationText's output is read back unchanged.
 */
#include "utils/time/duration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace jw {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, AcceptsTheDurationGrammar) {
  struct Case {
    std::string text;
    std::chrono::nanoseconds want;
  };
  // 2562047h is the largest whole number of hours that fits in int64 nanoseconds. In the last case
  // the 25 fraction digits are worth far less than a nanosecond, so the conversion cuts them to
  // nothing.
  const std::vector<Case> cases = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"5s", 5s},
      {"1m30s", 90s},
      {"2.5s", 2500ms},
      {".5s", 500ms},
      {"1.s", 1s},
      {"100ms", 100ms},
      {"7us", 7us},
      {"7\u00b5s", 7us},
      {"7\u03bcs", 7us},
      {"3ns", 3ns},
      {"-5s", -5s},
      {"+5s", 5s},
      {"1h2m3s4ms", 3723004ms},
      {"0.000000001s", 1ns},
      {"2562047h", std::chrono::hours(2562047)},
      {"1.0000000000000000000000001s", 1s},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // Stops the test here on a failure, since the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseDuration, RejectsEverythingElse) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The two large hour values fail at different points: the nineteen nines overflow while the
  // digits are read, 2562048h only when multiplied by its unit. " 1s" is invalid as a whole
  // because a number must start with a digit or a dot, whereas the space in "3 s" falls into the
  // unit.
  const std::vector<Case> cases = {
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"-", "time: invalid duration \"-\""},
      {"5", "time: missing unit in duration \"5\""},
      {"1s5", "time: missing unit in duration \"1s5\""},
      {"3x", "time: unknown unit \"x\" in duration \"3x\""},
      {"3 s", "time: unknown unit \" s\" in duration \"3 s\""},
      {".s", "time: invalid duration \".s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"9999999999999999999h", "time: invalid duration \"9999999999999999999h\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
      {" 1s", "time: invalid duration \" 1s\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

// What DurationText writes, ParseDuration reads back as the same duration.
TEST(DurationText, WritesWhatParseDurationReads) {
  struct Case {
    std::chrono::nanoseconds duration;
    std::string text;
  };
  // 3723004ms needs the zeros kept in "3.004". The minimum has a magnitude of 2^63, which is valid
  // only with the minus sign, so it exercises the special case in both directions.
  const std::vector<Case> cases = {
      {0ns, "0s"},
      {999ns, "999ns"},
      {1500ns, "1.5\u00b5s"},
      {250ms, "250ms"},
      {90s, "1m30s"},
      {3723004ms, "1h2m3.004s"},
      {-5s, "-5s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DurationText(c.duration), c.text);
    auto back = ParseDuration(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error().Message();
    EXPECT_EQ(*back, c.duration) << c.text;
  }
}

}  // namespace
}  // namespace jw
