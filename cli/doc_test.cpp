// Manual and Markdown pages of the command reference, checked by the tools
// that read them.
#include "cli/doc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>

#include "cli/cli.h"
#include "cli/internal.h"
#include "cli/testdata/golden.h"
#include "utils/testing/files.h"
#include "utils/testing/process.h"
#include "version/version.h"

namespace jw::cli {
namespace {

namespace fs = std::filesystem;
using jw::testing::Outcome;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Both page formats print this date, so the "Dec 2026" and "13-Dec-2026" texts below and the
// golden files must change along with it.
constexpr const char* kDate = "Sun, 13 Dec 2026 22:55:32 +0000";

// The iterator gives entries in no fixed order, so callers compare the names with
// UnorderedElementsAre.
std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

int CurrentYear() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return local.tm_year + 1900;
}

TEST(DocDateTest, ParsesRFC2822WithANumericZone) {
  auto date = ParseRFC2822("Thu, 02 Jul 2026 15:51:10 -0130");
  ASSERT_TRUE(date) << date.error().Message();
  EXPECT_EQ(date->year, 2026);
  EXPECT_EQ(date->month, 7);
  EXPECT_EQ(date->day, 2);
  EXPECT_EQ(date->hour, 15);
  EXPECT_EQ(date->second, 10);
  // The sign covers hours and minutes alike: -0130 is -(1 * 60 + 30) = -90.
  EXPECT_EQ(date->offset_minutes, -90);
  // The inputs fail for different reasons: another layout, a named zone, no zone, an unknown
  // weekday or month, a day the month lacks, hour 24, a two-digit year and empty text.
  for (const char* bad : {"2026-12-13", "Sun, 13 Dec 2026 22:55:32 UTC",
                          "Sun, 13 Dec 2026 22:55:32", "Xyz, 13 Dec 2026 22:55:32 +0000",
                          "Sun, 13 Dez 2026 22:55:32 +0000", "Sun, 31 Feb 2026 22:55:32 +0000",
                          "Sun, 13 Dec 2026 24:00:00 +0000", "Sun, 13 Dec 26 22:55:32 +0000", ""}) {
    auto parsed = ParseRFC2822(bad);
    EXPECT_FALSE(parsed) << bad;
    // The error exists only on failure, so a wrongly accepted text is reported above without
    // reading it.
    if (!parsed) {
      EXPECT_THAT(parsed.error().Message(), HasSubstr("parsing time"));
    }
  }
}

TEST(DocDateTest, YearRange) {
  EXPECT_EQ(YearText(2026, 2026), "2026");
  EXPECT_EQ(YearText(2019, 2026), "2019-2026");
  // The years are printed in the given order, not sorted.
  EXPECT_EQ(YearText(2030, 2026), "2030-2026");
}

// A small tree whose texts need escaping in a manual page.
std::unique_ptr<Command> Tiny() {
  auto root = std::make_unique<Command>("tiny", "A tiny program");
  // In roff a line starting with a period is a request and a backslash starts an escape, so both
  // must be escaped to appear as text. The bullet is a character outside ASCII, and the blank line
  // separates paragraphs.
  root->SetLong("tiny does little.\n\n  \u2022 a bullet\n.not a request\nback\\slash");
  root->SetRun([](Command&, Args) -> Result<void> { return {}; });
  // A persistent flag on the root is inherited by "show", while "dry" stays local to the root, so
  // the two pages cover both sorts of flag.
  root->PersistentFlags().String("level", "l", "info", "Level of detail");
  root->Flags().Bool("dry", "", false, "Do nothing");
  auto& show = root->AddCommand("show <what>", "Show one thing");
  show.Flags().StringList("only", "", {}, "Only these");
  show.SetRun([](Command&, Args) -> Result<void> { return {}; });
  // The second AddCommand is called on the new group, so leaf lies below it. Neither has a run
  // function, which leaves the group without an available subcommand and both without a page.
  root->AddCommand("group", "Nothing runnable below").AddCommand("leaf", "Not runnable");
  root->AddCommand("secret", "Hidden").SetHidden(true);
  return root;
}

TEST(DocPageTest, PagesMatchTheGoldenFiles) {
  auto tiny = Tiny();
  auto date = ParseRFC2822(kDate);
  ASSERT_TRUE(date);
  // The header is filled by hand with fixed years, so the golden files do not depend on the clock.
  ManHeader header{.title = "TINY",
                   .section = "1",
                   .date = *date,
                   .source = "(c) Org 2019-2026",
                   .manual = "System Manager's Manual"};
  const Command& show = *tiny->FindChild("show");
  jw::cli::testing::ExpectGolden("doc-tiny.1", GenManPage(*tiny, header));
  jw::cli::testing::ExpectGolden("doc-tiny-show.1", GenManPage(show, header));
  jw::cli::testing::ExpectGolden("doc-tiny.md", GenMarkdownPage(*tiny, *date));
  jw::cli::testing::ExpectGolden("doc-tiny_show.md", GenMarkdownPage(show, *date));

  // Only runnable commands or commands with such below them have pages.
  jw::testing::TempDir dir("jw-doc");
  ASSERT_TRUE(GenManTree(*tiny, header, dir.path()));
  // The group, its leaf and the hidden command leave no file behind.
  EXPECT_THAT(Files(dir.path()), UnorderedElementsAre("tiny.1", "tiny-show.1"));
}

// Runs the real command line against a small program whose configuration and output are confined
// to the fixture.
class DocCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", dir_.path().c_str(), 1);
    ::unsetenv("CONFIG");
    // Together with HOME and CONFIG above, this keeps configuration files of the machine out of
    // the test.
    internal::SetSystemConfigDir(dir_ / "etc");
    Framework f = New({.type = "service", .primary = true});
    f.root.SetUse("jobwarden");
    f.root.SetShort("The agent");
    f.root.SetLong("The agent does its work.");
    f.root.SetRun([](Command&, Args) -> Result<void> { return {}; });
    // The program is given the addresses of these members, so they have to outlive each Run of the
    // test.
    f.root.SetOut(&out_);
    f.root.SetErr(&err_);
    // The generators need an existing directory; the Failures test relies on "missing" not being
    // created here.
    fs::create_directories(dir_ / "man");
    fs::create_directories(dir_ / "md");
  }

  // May be called several times in one test, as flags return to their defaults for a new
  // execution.
  Result<void> Run(std::vector<std::string> args) { return Execute(args); }

  jw::testing::TempDir dir_{"jw-doc"};
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(DocCommandTest, ManualPagesPassGroffAndMan) {
  auto done =
      Run({"generate", "doc", "manpage", dir_ / "man", "--year", "2019", "--current-date", kDate});
  ASSERT_TRUE(done) << done.error().Message();
  // SetUp adds no subcommands, so completion, config and version come from the framework. The
  // generate command itself gets no page.
  EXPECT_THAT(
      Files(dir_ / "man"),
      UnorderedElementsAre("jobwarden.1", "jobwarden-completion.1", "jobwarden-completion-bash.1",
                           "jobwarden-completion-zsh.1", "jobwarden-completion-powershell.1",
                           "jobwarden-config.1", "jobwarden-config-show.1", "jobwarden-version.1"));
  const std::string source =
      fmt::format("\"(c) {} 2019-{}\"", version::Organisation, CurrentYear());
  for (const std::string& name : Files(dir_ / "man")) {
    SCOPED_TRACE(name);
    std::string page = jw::testing::ReadFileText(dir_ / "man/" + name);
    // The title is the program's name even on pages of subcommands, and the date is cut down to
    // month and year.
    EXPECT_THAT(page, HasSubstr(".TH \"JOBWARDEN\" \"1\" \"Dec 2026\" " + source +
                                " \"System Manager's Manual\"\n"));
    EXPECT_EQ(page.find(".SH HISTORY") != std::string::npos, name != "jobwarden.1");
    // -ww turns on all warnings and -z drops the formatted output. A warning need not change the
    // exit status, so the error stream must be empty as well.
    jw::testing::Process groff("/usr/bin/groff", {"-man", "-ww", "-z", dir_ / "man/" + name},
                               {{"PATH", "/usr/bin:/bin"}});
    Outcome checked = groff.Wait();
    EXPECT_EQ(checked.status, 0);
    EXPECT_EQ(checked.err, "");
    // -l reads a file by its path. Using cat as pager prevents waiting for a key, and the fixed
    // width makes the result independent of the terminal.
    jw::testing::Process man(
        "/usr/bin/man", {"-l", dir_ / "man/" + name},
        {{"PATH", "/usr/bin:/bin"}, {"MANPAGER", "cat"}, {"TERM", "dumb"}, {"MANWIDTH", "80"}});
    Outcome shown = man.Wait();
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_THAT(shown.out, HasSubstr("NAME"));
    EXPECT_THAT(shown.out, HasSubstr("SYNOPSIS"));
  }

  // Takes the aliases, leaves out the date and overwrites the earlier pages. With the current year
  // as start, the range shrinks to a single year.
  ASSERT_TRUE(Run({"gen", "doc", "man", dir_ / "man", "--year", std::to_string(CurrentYear())}));
  EXPECT_THAT(jw::testing::ReadFileText(dir_ / "man/jobwarden-version.1"),
              HasSubstr(fmt::format("\"(c) {} {}\"", version::Organisation, CurrentYear())));
}

TEST_F(DocCommandTest, MarkdownPagesLinkToEachOther) {
  auto done = Run({"generate", "doc", "md", dir_ / "md", "--current-date", kDate});
  ASSERT_TRUE(done) << done.error().Message();
  std::vector<std::string> files = Files(dir_ / "md");
  EXPECT_THAT(files,
              UnorderedElementsAre("jobwarden.md", "jobwarden_completion.md",
                                   "jobwarden_completion_bash.md", "jobwarden_completion_zsh.md",
                                   "jobwarden_completion_powershell.md", "jobwarden_config.md",
                                   "jobwarden_config_show.md", "jobwarden_version.md"));
  // Captures the target of a Markdown link: "[x](a.md)" gives "a.md".
  static const std::regex kLink(R"(\]\(([^)]*)\))");
  size_t links = 0;
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    std::string page = jw::testing::ReadFileText(dir_ / "md/" + name);
    // The targets are file names relative to the page's own directory. The count runs on over all
    // files for the check at the end.
    for (std::sregex_iterator it(page.begin(), page.end(), kLink), end; it != end; ++it, ++links) {
      EXPECT_TRUE(fs::exists(dir_ / "md/" + (*it)[1].str())) << (*it)[1];
    }
    EXPECT_EQ(page.find("###### Auto generated by jobwarden on 13-Dec-2026\n") != std::string::npos,
              name != "jobwarden.md");
  }
  // Upward there are 8 - 1 = 7 links. Downward the root has 3, completion 3 and config 1, which
  // makes another 7.
  EXPECT_EQ(links, 14u);  // every page but the root links up; the root and groups link down
}

TEST_F(DocCommandTest, Failures) {
  struct Case {
    std::vector<std::string> args;
    // Only a part of the message, so the system's own wording for a missing directory does not
    // matter.
    std::string error;
  } cases[] = {
      {{"generate", "doc", "manpage", dir_ / "man", "--current-date", "2026-12-13"},
       "parsing time \"2026-12-13\""},
      {{"generate", "doc", "markdown", dir_ / "missing"}, "missing"},
      {{"generate", "doc", "manpage", dir_ / "missing"}, "missing"},
      {{"generate", "doc", "manpage"}, "accepts 1 arg(s), received 0"},
      {{"generate", "doc", "markdown", "a", "b"}, "accepts 1 arg(s), received 2"},
  };
  for (const auto& c : cases) {
    auto done = Run(c.args);
    // Stops here on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(done) << c.error;
    EXPECT_THAT(done.error().Message(), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace jw::cli
