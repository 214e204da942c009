/*
 * Checks the delay and the log output of RetryDelay together, with a recorder standing behind the
 * logger. A table covers absent, usable, out-of-range and unusable values; a second test pins down
 * the attributes of the parse warning. RetryDelayQuiet is not exercised here.
 */
#include "controllers/retry_delay.h"

#include <gtest/gtest.h>

#include "procedure/test_support.h"

namespace jw::controllers {
namespace {

using namespace std::chrono_literals;
using procedure::testing::Recorder;

TEST(RetryDelay, ClampsAndFallsBackToTheDefault) {
  struct Case {
    std::optional<nlohmann::json> values;
    std::chrono::nanoseconds want;
    std::string warning;  // empty: none
  };
  // Zero, negative and oversized durations are valid text, so they are clamped silently; only text
  // that does not parse, or a value of another JSON type, expects a warning and the 10 s default.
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
    // A fresh recorder for each row keeps one row's warnings out of the next row's count.
    Recorder recorder;
    std::string label = c.values ? c.values->dump() : "absent";
    EXPECT_EQ(RetryDelay(recorder.Logger(), c.values), c.want) << label;
    auto entries = recorder.Entries();
    if (c.warning.empty()) {
      EXPECT_TRUE(entries.empty()) << label;
      continue;
    }
    // Must be an ASSERT: entries[0] is read next and would be out of range on an empty log. A
    // failure here ends the whole test, so later rows do not run.
    ASSERT_EQ(entries.size(), 1u) << label;
    EXPECT_EQ(entries[0].level, log::LevelWarn);
    EXPECT_EQ(entries[0].message, c.warning);
    EXPECT_FALSE(entries[0].Attr("value").empty()) << label;
  }
}

TEST(RetryDelay, InvalidTextLogsTheValueAndTheParseError) {
  Recorder recorder;
  // Only the log matters here; the table above already checks the returned delay for this input.
  RetryDelay(recorder.Logger(), nlohmann::json{{"retry_after", "abc"}});
  auto entry = recorder.Find("invalid retry_after in procedure details, using default");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->Attr("value"), "abc");
  EXPECT_EQ(entry->Attr("error"), "time: invalid duration \"abc\"");
}

}  // namespace
}  // namespace jw::controllers
