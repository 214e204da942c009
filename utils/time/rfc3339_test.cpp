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
  for (std::string_view bad :
       {"", "2026-12-13", "2026-12-13 22:55:32Z", "2026-13-13T22:55:32Z", "2026-12-13T22:55:32",
        "2026-12-13T22:55:32.Z", "2026-12-13T22:55:32+0100", "yesterday at noon!!"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace jw
