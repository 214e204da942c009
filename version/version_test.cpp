/*
 * Checks that the texts and the map agree with the constants they are built from, and that the
 * build settings have the expected shape.
 */
#include "version/version.h"

#include <gtest/gtest.h>

#include <regex>

namespace jw::version {
namespace {

TEST(Version, TextsCarryTheBuildSettings) {
  EXPECT_EQ(String(), "version " + std::string(Version));
  EXPECT_FALSE(Version.empty());
  std::regex lines(
      R"(version \S+\nbuilder: .+ \(.*\)\nbuild date: .+\ng\+\+: \d+\.\d+.*\nrevision: [A-Za-z0-9._+-]+\n)");
  // regex_match must cover the whole text, and "." does not match a newline, so an extra or
  // missing line fails. The builder's parentheses may be empty.
  EXPECT_TRUE(std::regex_match(MultilineString(), lines)) << MultilineString();
  // RFC 2822 with a numeric zone, as the documentation generator parses it.
  std::regex rfc2822(R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [+-]\d{4})");
  EXPECT_TRUE(std::regex_match(std::string(BuildDate), rfc2822)) << BuildDate;
  auto map = Map();
  EXPECT_EQ(map.size(), 6u);
  EXPECT_EQ(map.at("version"), Version);
  EXPECT_EQ(map.at(std::string(ToolchainKey)), ToolchainVersion);
  EXPECT_EQ(map.at("revision"), Revision());
  EXPECT_TRUE(MultilineString().ends_with("\nrevision: " + std::string(Revision()) + "\n"));
}

}  // namespace
}  // namespace jw::version
