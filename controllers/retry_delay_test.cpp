#include "controllers/retry_delay.h"

#include <gtest/gtest.h>

#include "controllers/duration.h"
#include "procedure/test_support.h"

namespace jw::controllers {
namespace {

using namespace std::chrono_literals;
using procedure::testing::Recorder;

TEST(ParseDuration, AcceptsTheDurationGrammar) {
  struct Case {
    std::string text;
    std::chrono::nanoseconds want;
  };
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
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseDuration, RejectsEverythingElse) {
  struct Case {
    std::string text;
    std::string error;
  };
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

TEST(RetryDelay, ClampsAndFallsBackToTheDefault) {
  struct Case {
    std::optional<nlohmann::json> values;
    std::chrono::nanoseconds want;
    std::string warning;  // empty: none
  };
  const std::vector<Case> cases = {
      {std::nullopt, 10s, ""},
      {nlohmann::json::object(), 10s, ""},
      {nlohmann::json{{"other", 1}}, 10s, ""},
      {nlohmann::json{{"retry_after", "2s"}}, 2s, ""},
      {nlohmann::json{{"retry_after", "1m30s"}}, 90s, ""},
      {nlohmann::json{{"retry_after", "100ms"}}, 250ms, ""},
      {nlohmann::json{{"retry_after", "0"}}, 250ms, ""},
      {nlohmann::json{{"retry_after", "-5s"}}, 250ms, ""},
      {nlohmann::json{{"retry_after", "1h"}}, 5min, ""},
      {nlohmann::json{{"retry_after", "abc"}}, 10s,
       "invalid retry_after in procedure details, using default"},
      {nlohmann::json{{"retry_after", 30}}, 10s,
       "retry_after in procedure details is not a duration string, using default"},
      {nlohmann::json{{"retry_after", true}}, 10s,
       "retry_after in procedure details is not a duration string, using default"},
      {nlohmann::json{{"retry_after", {{"s", 1}}}}, 10s,
       "retry_after in procedure details is not a duration string, using default"},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    std::string label = c.values ? c.values->dump() : "absent";
    EXPECT_EQ(retryDelay(recorder.Logger(), c.values), c.want) << label;
    auto entries = recorder.Entries();
    if (c.warning.empty()) {
      EXPECT_TRUE(entries.empty()) << label;
      continue;
    }
    ASSERT_EQ(entries.size(), 1u) << label;
    EXPECT_EQ(entries[0].level, log::LevelWarn);
    EXPECT_EQ(entries[0].message, c.warning);
    EXPECT_FALSE(entries[0].Attr("value").empty()) << label;
  }
}

TEST(RetryDelay, InvalidTextLogsTheValueAndTheParseError) {
  Recorder recorder;
  retryDelay(recorder.Logger(), nlohmann::json{{"retry_after", "abc"}});
  auto entry = recorder.Find("invalid retry_after in procedure details, using default");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->Attr("value"), "abc");
  EXPECT_EQ(entry->Attr("error"), "time: invalid duration \"abc\"");
}

}  // namespace
}  // namespace jw::controllers
