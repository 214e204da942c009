/*
 * Checks selectors through their public calls: a well-formed map must match and print as expected,
 * and pairs on either side of the label syntax must be accepted or refused.
 */
#include "kube/labels/selector.h"

#include <gtest/gtest.h>

namespace jw::kube::labels {
namespace {

TEST(Selector, MatchesEveryLabelWithItsValue) {
  auto s = SelectorFromMatchLabels({{"service.ovix.io/operator", "db-1"}, {"tier", "x"}});
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->String(), "service.ovix.io/operator=db-1,tier=x");
  EXPECT_TRUE(s->Matches({{"service.ovix.io/operator", "db-1"}, {"tier", "x"}, {"more", "y"}}));
  EXPECT_FALSE(s->Matches({{"service.ovix.io/operator", "db-2"}, {"tier", "x"}}));
  EXPECT_FALSE(s->Matches({{"tier", "x"}}));
  // With no pairs to compare, Matches finds no mismatch, so even an empty label set passes.
  EXPECT_TRUE(Selector().Matches({}));
  EXPECT_EQ(Selector().String(), "");
}

TEST(Selector, RejectsKeysAndValuesOutsideLabelSyntax) {
  // Each row is built as a one-pair selector; the strings of 64 characters are one past the limit
  // of 63.
  struct Case {
    std::string key, value;
    bool ok;
  } cases[] = {
      {"a.b/c", "v", true},       {"c", "", true},         {"A_b.c-d", "x.Y_z-1", true},
      {"", "v", false},           {"Bad.Prefix/c", "v", false}, {"a/b/c", "v", false},
      {"k", "-v", false},         {"k", "v v", false},     {"k", std::string(64, 'v'), false},
      {std::string(64, 'k'), "v", false}, {"-a.b/c", "v", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SelectorFromMatchLabels({{c.key, c.value}}).has_value(), c.ok)
        << c.key << "=" << c.value;
  }
}

}  // namespace
}  // namespace jw::kube::labels
