/*
 * Tests how the agent learns who it is: the parsing of the pod's labels file, the reading of that
 * file from a folder, and the choice between flag values and labels. The parser and the identity
 * rules run as tables of cases whose names are printed on failure, so a new rule is one more row.
 * The file tests work on a real temporary folder, because they check the system errors behind a
 * failed open and a failed read.
 */
#include "cmd/jobwarden/root_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "apis/service/v1/groupversion_info.h"

namespace jw::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each case feeds a whole file text and compares the complete map, so an extra or a lost key fails
// as well as a wrong value.
TEST(ParseLabelsTest, FollowsTheDownwardApiFileRules) {
  struct Case {
    std::string name, content;
    Labels want;
  };
  // Quotes are stripped from both ends whatever their kind or pairing: the value "'"web'" loses
  // two characters in front and two behind and leaves web. Blanks go before the quotes do, which
  // is why the ones inside quotes survive.
  const Case cases[] = {
      {"double quotes", "app=\"web\"", {{"app", "web"}}},
      {"single quotes", "app='web'", {{"app", "web"}}},
      {"no quotes", "app=web", {{"app", "web"}}},
      {"mixed and repeated quotes", "app=\"'\"web'\"", {{"app", "web"}}},
      {"blanks around key and value", " \tapp \t=  \"web\"\r", {{"app", "web"}}},
      {"blanks inside quotes stay", "app=\" web \"", {{"app", " web "}}},
      {"line without = skipped", "junk\napp=\"web\"", {{"app", "web"}}},
      {"second = belongs to the value", "a=\"b=c\"", {{"a", "b=c"}}},
      {"empty value", "a=\"\"", {{"a", ""}}},
      {"empty and blank lines", "\n  \n\r\na=1\n\n", {{"a", "1"}}},
      {"last line without line feed", "a=1\nb=2", {{"a", "1"}, {"b", "2"}}},
      {"later key wins", "a=1\na=2\n", {{"a", "2"}}},
      {"nothing unescaped", R"(a="x\"y\n")", {{"a", R"(x\"y\n)"}}},
      {"empty key kept", "=v", {{"", "v"}}},
      {"empty file", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseLabels(c.content), c.want) << c.name;
}

class PodinfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep runs side by side, and the tests of one run, out of
    // each other's folder.
    dir_ = fs::temp_directory_path() /
           ("jw-podinfo-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The stream is a temporary, so the file is flushed and closed when the statement ends and can
  // be read right after.
  void Write(std::string_view content) { std::ofstream(dir_ / "labels") << content; }

  fs::path dir_;
};

TEST_F(PodinfoTest, ReadsTheLabelsFileOfTheFolder) {
  Write("app.kubernetes.io/name=\"jobwarden\"\nservice.ovix.io/instance=\"i-1\"\n");
  auto labels = ReadPodinfoLabels(dir_.string());
  ASSERT_TRUE(labels.has_value()) << labels.error().Message();
  EXPECT_EQ((*labels)["service.ovix.io/instance"], "i-1");
  EXPECT_EQ(labels->size(), 2u);
}

TEST_F(PodinfoTest, MissingOrUnreadableFileIsAWrappedSystemError) {
  // SetUp makes the folder but no labels file, so this first read fails at open; the second half
  // then fails at read.
  auto missing = ReadPodinfoLabels(dir_.string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "failed to read labels file: open " +
                                           (dir_ / "labels").string() +
                                           ": no such file or directory");
  EXPECT_TRUE(IsErrno(missing.error(), ENOENT));

  fs::create_directory(dir_ / "labels");  // a directory opens but cannot be read
  auto unreadable = ReadPodinfoLabels(dir_.string());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_THAT(unreadable.error().Message(), StartsWith("failed to read labels file: read "));
  EXPECT_TRUE(IsErrno(unreadable.error(), EISDIR));
}

TEST(ResolveIdentityTest, FlagsWinThenLabelsButNeverAnEmptyIdentity) {
  const auto& keys = apis::service::v1::Keys();
  const Labels labels = {{keys.DNSNameLabelKey, "from-label"}, {keys.InstanceLabelKey, "i-label"}};
  struct Case {
    std::string name, agent_flag, instance_flag;
    Labels labels;
    std::string want_agent, want_instance, want_error;
  };
  const std::string agent_missing =
      "agentname not defined and label " + keys.DNSNameLabelKey + " not found in podinfo labels";
  const std::string instance_missing =
      "instance not defined and label " + keys.InstanceLabelKey + " not found in podinfo labels";
  // Where both labels are empty the expected error names only the agent name, which fixes that it
  // is resolved before the instance.
  const Case cases[] = {
      {"flags win", "a", "i", labels, "a", "i", ""},
      {"labels fill in", "", "", labels, "from-label", "i-label", ""},
      {"flags without labels", "a", "i", {}, "a", "i", ""},
      {"empty labels are refused",
       "",
       "",
       {{keys.DNSNameLabelKey, ""}, {keys.InstanceLabelKey, ""}},
       "",
       "",
       "agentname not defined and label " + keys.DNSNameLabelKey + " is empty in podinfo labels"},
      {"an empty instance label is refused",
       "a",
       "",
       {{keys.InstanceLabelKey, ""}},
       "",
       "",
       "instance not defined and label " + keys.InstanceLabelKey + " is empty in podinfo labels"},
      {"no agent name", "", "i", {}, "", "", agent_missing},
      {"no instance", "a", "", {{keys.DNSNameLabelKey, "x"}}, "", "", instance_missing},
  };
  for (const Case& c : cases) {
    auto identity = ResolveIdentity(c.agent_flag, c.instance_flag, c.labels);
    // An empty want_error marks a case that must succeed.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(identity.has_value()) << c.name;
      EXPECT_EQ(identity.error().Message(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(identity.has_value()) << c.name << ": " << identity.error().Message();
    EXPECT_EQ(identity->agent_name, c.want_agent) << c.name;
    EXPECT_EQ(identity->instance, c.want_instance) << c.name;
  }
}

}  // namespace
}  // namespace jw::cmd
