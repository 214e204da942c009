/*
 * Builds procedures from a config and a supervisor out of the test support, then checks what can
 * be read back from them: the run's name and logger attributes, the paths of its files, and its
 * command with the placeholders filled in. The last test covers the shell line made from a command
 * and its parameters. Nothing is started here, so the expectations rest on string handling alone.
 */
#include "procedure/procedure.h"

#include <gtest/gtest.h>

#include "procedure/launch.h"
#include "procedure/test_support.h"

namespace jw::procedure {
namespace {

// Gives a shared, immutable config with an empty work dir. Because it is shared, a test can hand
// one config to several procedures and look at it again afterwards.
std::shared_ptr<const Config> MakeConfig(std::vector<std::string> command,
                                         std::string log_dir = "") {
  return std::make_shared<const Config>(
      Config{.Command = std::move(command), .LogDir = std::move(log_dir), .WorkDir = ""});
}

TEST(NewProcedure, ReplacesSlashesAndDerivesTheRunLogger) {
  testing::Recorder recorder;
  auto owned = testing::NewSupervisor();
  // The procedure holds a plain pointer to the supervisor (see the Watcher check), so the owner is
  // declared first and outlives it.
  Supervisor& supervisor = *owned;
  Procedure p = NewProcedure({.logger = recorder.Logger().With("operation", "ns/a"),
                              .config = MakeConfig({"run"}),
                              .source = "ns/a/b/",
                              .procedure = "default::deploy",
                              .supervisor = &supervisor});
  EXPECT_EQ(p.Source, "ns_a_b_");
  EXPECT_EQ(p.Name, "default::deploy");
  EXPECT_EQ(p.Watcher, &supervisor);
  p.Logger.Info("hello");
  auto entry = recorder.Find("hello");
  ASSERT_TRUE(entry);
  // One attribute was on the logger passed in ("operation"); NewProcedure appends "source" and
  // then "procedure". The source is logged in its replaced form, ns_a_b_, not as ns/a/b/.
  ASSERT_EQ(entry->attrs.size(), 3u);
  EXPECT_EQ(entry->attrs[1].key, "source");
  EXPECT_EQ(entry->Attr("source"), "ns_a_b_");
  EXPECT_EQ(entry->attrs[2].key, "procedure");
  EXPECT_EQ(entry->Attr("procedure"), "default::deploy");
}

// Cleaning works on the text of the path, so none of these folders has to exist. In "a/../../b"
// the first ".." cancels "a" and the second has nothing left to cancel, which leaves "../b". Under
// the root a ".." is dropped instead: "/../x" becomes "/x".
TEST(Procedure, RunFilePathsAreCleanedLexically) {
  struct Case {
    std::string log_dir;
    std::string stdout_path;
  } cases[] = {
      {"", "ns_op.stdout"},
      {".", "ns_op.stdout"},
      {"/var/log//jobs/", "/var/log/jobs/ns_op.stdout"},
      {"./logs/../run/.", "run/ns_op.stdout"},
      {"../up", "../up/ns_op.stdout"},
      {"a/../../b", "../b/ns_op.stdout"},
      {"/", "/ns_op.stdout"},
      {"/../x", "/x/ns_op.stdout"},
  };
  auto owned = testing::NewSupervisor();
  Supervisor& supervisor = *owned;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log_dir);
    Procedure p = NewProcedure({.logger = testing::Recorder().Logger(),
                                .config = MakeConfig({"run"}, c.log_dir),
                                .source = "ns/op",
                                .procedure = "x",
                                .supervisor = &supervisor});
    EXPECT_EQ(p.StdoutFilepath(), c.stdout_path);
    // 7 is the length of ".stdout", so "ns_op.stdout" (12 characters) gives the base "ns_op" that
    // the other three suffixes are added to.
    std::string base = c.stdout_path.substr(0, c.stdout_path.size() - 7);
    EXPECT_EQ(p.StderrFilepath(), base + ".stderr");
    EXPECT_EQ(p.PidFilepath(), base + ".pid");
    EXPECT_EQ(p.CmdFilepath(), base + ".cmd");
  }
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("a/b/../../.."), "..");
  EXPECT_EQ(DirName("/x.stdout"), "/");
}

TEST(Procedure, BuildCommandReplacesEveryPlaceholder) {
  // Covers an argument that is the placeholder, one that holds it twice, one without it, and one
  // whose closing braces are missing and which must therefore stay as it is.
  auto config = MakeConfig(
      {"/bin/run", "{{PROCEDURE}}", "--plan={{PROCEDURE}}:{{PROCEDURE}}", "plain", "{{PROCEDURE"});
  auto owned = testing::NewSupervisor();
  Supervisor& supervisor = *owned;
  // A name holding the placeholder itself is not scanned again.
  for (std::string name : {"mod::plan", "{{PROCEDURE}}"}) {
    Procedure p = NewProcedure({.logger = testing::Recorder().Logger(),
                                .config = config,
                                .source = "s",
                                .procedure = name,
                                .supervisor = &supervisor});
    EXPECT_EQ(p.BuildCommand(),
              (std::vector<std::string>{"/bin/run", name, "--plan=" + name + ":" + name, "plain",
                                        "{{PROCEDURE"}));
  }
  // The config is shared by both procedures, so the replacement has to work on a copy of the
  // command; otherwise the second pass would find no placeholder.
  EXPECT_EQ(config->Command[1], "{{PROCEDURE}}");
}

TEST(FormatCommandForShell, QuotesWhereAShellNeedsIt) {
  const std::string header = "# Command representation for debugging\n";
  struct Case {
    std::vector<std::string> args;
    std::string params;
    std::string line;  // after the header
  } cases[] = {
      {{"/bin/run", "default::deploy", "--x=1", "a.b-c/d"},
       "{}",
       "echo '{}' | /bin/run default::deploy --x=1 a.b-c/d"},
      {{"run", "", "two words"}, "{\"a\":1}", "echo '{\"a\":1}' | run  'two words'"},
      {{"it's"}, "{\"n\":\"O'Brien\"}", "echo '{\"n\":\"O'\\''Brien\"}' | 'it'\\''s'"},
      {{"#~%,@+^"}, "x", "echo 'x' | #~%,@+^"},
  };
  // Inside single quotes a shell takes everything literally except the quote itself. That one is
  // written by closing the string, adding an escaped quote and opening it again: it's becomes
  // 'it'\''s'.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatCommandForShell(c.args, c.params), header + c.line);
  }
  // Each character of the quoting set makes an argument quoted.
  for (char special : std::string_view(" \t\n'\"\\`$!*?[]{}()<>&|;")) {
    std::string arg = std::string("a") + special + "b";
    // A single quote cannot stand inside single quotes, so its expected text is spelled out; the
    // other characters are just wrapped.
    std::string quoted = special == '\'' ? "'a'\\''b'" : "'" + arg + "'";
    EXPECT_EQ(FormatCommandForShell(std::vector<std::string>{arg}, "{}"),
              header + "echo '{}' | " + quoted)
        << "character " << int(special);
  }
}

}  // namespace
}  // namespace jw::procedure
