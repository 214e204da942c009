/*
 * Table-driven checks of the command rules, down to the exact error texts. Each row becomes a
 * Config that is asked for its mode and then validated, and a failing row must also match the
 * sentinel error. A second test calls the pair search directly, without validation.
 */
#include "procedure/config.h"

#include <gtest/gtest.h>

namespace jw::procedure {
namespace {

// Spelled out in full, sentinel text included, so rewording either part fails the rows that use
// it.
constexpr const char* kFormatLine =
    "invalid execution configuration: bolt mode requires --format json";
constexpr const char* kParamsLine =
    "invalid execution configuration: bolt mode requires --params -";

TEST(Config, ValidateAndBoltMode) {
  struct Case {
    std::vector<std::string> command;
    bool bolt;
    std::string error;  // empty: valid
  } cases[] = {
      {{}, false, "invalid execution configuration: command array cannot be empty"},
      {{"/usr/bin/run", "{{PROCEDURE}}"}, false, ""},
      {{"bolt", "plan", "run", "{{PROCEDURE}}", "--format", "json", "--params", "-"}, true, ""},
      {{"/opt/puppetlabs/bin/bolt", "--params", "-", "x", "--format", "json"}, true, ""},
      {{"mybolt"}, true, std::string(kFormatLine) + "\n" + kParamsLine},
      {{"bolt", "--format", "json"}, true, kParamsLine},
      {{"bolt", "--params", "-"}, true, kFormatLine},
      // Split or joined pairs count as missing.
      {{"bolt", "--params", "-", "json", "--format"}, true, kFormatLine},
      {{"bolt", "--format=json", "--params", "-"}, true, kFormatLine},
      {{"bolt", "--format", "json", "-", "--params"}, true, kParamsLine},
      // Only a byte suffix of the first element counts.
      {{"boltx", "anything"}, false, ""},
      {{"bol"}, false, ""},
      {{"BOLT"}, false, ""},
      {{"run", "bolt"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.command));
    Config config{.Command = c.command, .LogDir = "", .WorkDir = ""};
    EXPECT_EQ(config.IsBoltMode(), c.bolt);
    auto valid = config.Validate();
    // The streamed error() is evaluated only when the expectation fails, so a valid result is
    // never asked for its error.
    if (c.error.empty()) {
      EXPECT_TRUE(valid.has_value()) << valid.error().Message();
      continue;
    }
    // ASSERT ends the test here, because the lines below read an error that a valid result does
    // not have.
    ASSERT_FALSE(valid.has_value());
    EXPECT_EQ(valid.error().Message(), c.error);
    EXPECT_TRUE(Is(valid.error(), ErrInvalidExecutionConfiguration));
    // Each member of a joined error stays testable on its own.
    for (const Error& member : valid.error().Causes()) {
      EXPECT_TRUE(Is(member, ErrInvalidExecutionConfiguration)) << member.Message();
    }
  }
}

TEST(Config, HasConsecutiveFlagsNeedsAdjacentPairInOrder) {
  Config config{.Command = {"x", "--a", "1", "--b", "--c", "3"}, .LogDir = "", .WorkDir = ""};
  EXPECT_TRUE(config.HasConsecutiveFlags("--a", "1"));
  // The search knows no flag syntax: `--c` counts as the value of `--b`.
  EXPECT_TRUE(config.HasConsecutiveFlags("--b", "--c"));
  EXPECT_FALSE(config.HasConsecutiveFlags("1", "--a"));
  // Both elements are present, but `--c` stands between them.
  EXPECT_FALSE(config.HasConsecutiveFlags("--b", "3"));
  // `3` is the last of six elements; the loop ends at index 4, so it is never tried as a flag.
  EXPECT_FALSE(config.HasConsecutiveFlags("3", ""));
}

}  // namespace
}  // namespace jw::procedure
