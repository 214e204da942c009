// The configuration templates' building blocks, in process.
#include "cli/gen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <toml++/toml.h>

#include <optional>
#include <sstream>

#include "cli/cli.h"
#include "cli/internal.h"
#include "utils/testing/files.h"

namespace jw::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// toml++ as built here throws on a parse error.
std::optional<toml::table> ParseToml(const std::string& text, std::string& error) {
  // Catches the parse error so that the test can report its description and stop at its own
  // assertion.
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    error = std::string(e.description());
    return std::nullopt;
  }
}

TEST(WrapAndPfxTest, WrapsGreedilyAtBlanks) {
  struct Case {
    std::string text;
    size_t width;
    std::string prefix;
    std::string want;
  } cases[] = {
      {"", 78, "# ", "# "},
      {"one two three", 10, "# ", "# one two\n# three"},
      // A line may fill the limit exactly (8 = 10 - 2).
      {"abcd efg hij", 10, "# ", "# abcd efg\n# hij"},
      // Existing line breaks stay, each line gets the prefix.
      {"first\n\nsecond line", 78, "# ", "# first\n# \n# second line"},
      // A word longer than the limit is not split.
      {"a verylongwordthatoverflows b", 10, "# ", "# a\n# verylongwordthatoverflows\n# b"},
      {"x y", 3, "  # ", "  # x\n  # y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WrapAndPrefix(c.text, c.width, c.prefix), c.want) << c.text;
  }
  // Makes words of seven letters with a blank after each. Nine of them take 9 * 8 - 1 = 71
  // characters and fit the limit of 76; a tenth would need 79. Each full line is therefore 73
  // characters long with its prefix.
  std::string long_text(200, 'a');
  for (size_t i = 7; i < long_text.size(); i += 8) long_text[i] = ' ';
  std::istringstream lines(WrapAndPrefix(long_text, 78, "# "));
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 78u) << line;
}

TEST(YamlFindKeyNodesTest, FindsKeysAtEveryDepthInTreeOrder) {
  auto tree =
      ParseYamlTree("b: 1\na:\n  y: [1, 2]\n  x:\n    deep: true\nl:\n  - k: v\n  - plain\n");
  ASSERT_TRUE(tree) << tree.error().Message();
  std::vector<std::string> keys;
  for (const KeyNode& k : YamlFindKeyNodes(*tree, "")) keys.push_back(k.key);
  // Sequence items are not entered: "k" is not a key of the settings.
  EXPECT_THAT(keys, ElementsAre("b", "a", "a-y", "a-x", "a-x-deep", "l"));

  // The list of keys is a temporary, but its pointers lead into `tree`, so the comments set here
  // are still there when the tree is emitted.
  for (KeyNode& k : YamlFindKeyNodes(*tree, "")) k.node->head_comment = "\n# " + k.key;
  std::string text = EmitYamlTree(*tree);
  // The list was given in flow form and comes out as a block, one item per line. The empty line
  // before the nested comment carries no indent.
  EXPECT_THAT(text, HasSubstr("\n# a\na:\n\n    # a-y\n    y:\n        - 1\n        - 2\n"));
  EXPECT_THAT(text, HasSubstr("\n        # a-x-deep\n        deep: true\n"));
}

// Runs commands inside the test process against a small root command whose two streams are kept in
// strings.
class GenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::unsetenv("CONFIG");
    // Together with HOME and CONFIG above, this keeps configuration files of the machine out of
    // the settings; it is done before the framework is created.
    internal::SetSystemConfigDir(dir_ / "etc");
    Framework f = New({.type = "tool"});
    root_ = &f.root;
    // The name is the first word, "demo". The angle brackets here, and the markup characters in
    // the texts below, give the escaping of the usage output something to do.
    root_->SetUse("demo <things>");
    root_->SetShort("Short & sweet");
    root_->SetLong("Reads <input> & writes >output<.");
    root_->PersistentFlags().String("text", "", "", "Some text");
    root_->PersistentFlags().StringList("names", "", {}, "Some names");
    root_->SetOut(&out_);
    root_->SetErr(&err_);
  }

  std::string Run(std::vector<std::string> args) {
    // Clears what an earlier call left, so that a test with several runs compares only the latest
    // output.
    out_.str("");
    err_.str("");
    auto done = Execute(args);
    EXPECT_TRUE(done) << done.error().Message();
    return out_.str();
  }

  jw::testing::TempDir dir_{"jw-gen"};
  Command* root_ = nullptr;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(GenTest, UsageIsJsonWithTheMarkupCharactersEscaped) {
  std::string out = Run({"generate", "config", "usage", "json"});
  EXPECT_EQ(out,
            "{\n"
            "  \"long\": \"Reads \\u003cinput\\u003e \\u0026 writes \\u003eoutput\\u003c.\",\n"
            "  \"name\": \"demo\",\n"
            "  \"primary\": false,\n"
            "  \"short\": \"Short \\u0026 sweet\",\n"
            "  \"type\": \"tool\",\n"
            "  \"use\": \"demo \\u003cthings\\u003e\"\n"
            "}\n");
  // Parsing the output again shows that the escapes change its spelling and not the text.
  auto parsed = Value::parse(out);
  EXPECT_EQ(parsed["long"], "Reads <input> & writes >output<.");
}

TEST_F(GenTest, TomlTemplateEscapesTextsAndReadsBack) {
  // Holds a quote, a backslash and a tab, which take three different branches of TomlQuote.
  const std::string tricky = "say \"hi\" \\ to\tall";
  ::setenv("TEXT", tricky.c_str(), 1);
  // The flag's value is split like a CSV record: a doubled quote inside a quoted field stands for
  // one quote, so the two names are a"b and c.
  std::string out = Run({"generate", "config", "toml", "--names", "\"a\"\"b\",c"});
  ::unsetenv("TEXT");
  EXPECT_THAT(out, HasSubstr("# Some names\nnames = [\"a\\\"b\",\"c\"]\n\n"));
  std::string error;
  auto parsed = ParseToml(out, error);
  ASSERT_TRUE(parsed) << error;
  // Read by a separate TOML parser, so the escaping is checked against the format and not against
  // the program's own reader.
  EXPECT_EQ((*parsed)["text"].value<std::string>(), tricky);
  EXPECT_EQ((*parsed)["log"]["level"].value<std::string>(), "warning");
  // The nested group `file` below `log` is found as a top-level table with the joined name.
  EXPECT_EQ((*parsed)["log-file"]["path"].value<std::string>(), "");
}

TEST_F(GenTest, KeysThatOnlyTheFileHasAreWrittenWithoutComment) {
  // `text` has a flag and `extra` has none, so one file covers both cases.
  dir_.Write("extra.yaml", "extra:\n  deep: 5\ntext: from file\n");
  Run({"generate", "config", "env", "-c", dir_ / "extra.yaml"});
  // The empty line directly before the name shows that no comment was written for it.
  EXPECT_THAT(out_.str(), HasSubstr("\n\nEXTRA_DEEP=5\n\n# Path to log file."));
  EXPECT_THAT(out_.str(), HasSubstr("# Some text\nTEXT=from file\n"));
  Run({"generate", "config", "toml", "-c", dir_ / "extra.yaml"});
  EXPECT_THAT(out_.str(), HasSubstr("[extra]\n\n  deep = 5\n\n"));
  Run({"generate", "config", "yaml", "-c", dir_ / "extra.yaml"});
  EXPECT_THAT(out_.str(), HasSubstr("\nextra:\n\n    deep: 5\n"));
}

TEST_F(GenTest, ARecordInAListThatIsNotUtf8IsWrittenWithItsBytesReplaced) {
  // The literal is split because a hex escape takes as many hex digits as follow, and the "b"
  // would count as one of them.
  dir_.Write("bad.yaml",
             "extra:\n  - {k: \"a\xff"
             "b\"}\n");
  Run({"generate", "config", "env", "-c", dir_ / "bad.yaml"});
  // The three bytes are U+FFFD in UTF-8, the replacement for the bad byte. A list holding a record
  // is not a list of strings, so it takes the bracketed form with the record as JSON inside.
  EXPECT_THAT(out_.str(), HasSubstr("EXTRA=[{\"k\":\"a\xef\xbf\xbd"
                                    "b\"}]\n"));
}

}  // namespace
}  // namespace jw::cli
