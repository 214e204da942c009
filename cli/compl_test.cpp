// Completion scripts, checked by the shells that read them.
#include "cli/compl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/cli.h"
#include "cli/testdata/golden.h"
#include "utils/testing/files.h"
#include "utils/testing/process.h"

namespace jw::cli {
namespace {

using jw::testing::Outcome;
using ::testing::HasSubstr;

// A small tree with one of everything the scripts know: a persistent value
// flag with shorthand, a local boolean, an alias, argument candidates and a
// hidden group.
std::unique_ptr<Command> Tiny() {
  auto root = std::make_unique<Command>("tiny", "A tiny program");
  root->PersistentFlags().String("level", "l", "info", "Level, one of: [info] or 'debug'");
  root->Flags().Bool("dry", "", false, "Do nothing");
  auto& show = root->AddCommand("show <what>", "Show: one thing");
  show.SetAliases({"sh"});
  show.SetValidArgs({"a", "b"});
  show.SetRun([](Command&, Args) -> Result<void> { return {}; });
  auto& secret = root->AddCommand("secret", "Hidden group");
  secret.SetHidden(true);
  secret.AddCommand("deep", "Deep down").SetRun([](Command&, Args) -> Result<void> { return {}; });
  return root;
}

class ComplTest : public ::testing::Test {
 protected:
  // Runs `body` in bash after sourcing `script`; `complete_words` is a function
  // of the body that completes its arguments as the shell would and prints
  // the candidates on one line.
  Outcome Bash(const std::string& script, const std::string& body) {
    dir_.Write("completion.bash", script);
    std::string program = "source " + dir_ / "completion.bash" + R"(
complete_words() {
  local fn
  fn=$(complete -p "$1" | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
  COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 ))
  COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}; COMPREPLY=()
  "$fn" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
  echo "${COMPREPLY[*]}"
}
)" + body;
    jw::testing::Process bash("/bin/bash", {"-c", program}, {{"PATH", "/usr/bin:/bin"}});
    return bash.Wait();
  }

  jw::testing::TempDir dir_{"jw-compl"};
};

TEST_F(ComplTest, BashCompletesTheFrameworkCommands) {
  Framework f = New({.type = "service", .primary = true});
  f.root.SetUse("jobwarden");
  f.root.PersistentFlags().StringList("procedure-command", "m", {}, "Command");
  Outcome o = Bash(GenBashCompletion(f.root), R"(
complete -p jobwarden
complete_words jobwarden con
complete_words jobwarden config sh
complete_words jobwarden conf show y
complete_words jobwarden --log-level debug config -c x.yaml s
complete_words jobwarden --log-l
complete_words jobwarden -m
complete_words jobwarden gen
complete_words jobwarden generate config u
complete_words jobwarden compl ''
)");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out,
            "complete -o default -F __start_jobwarden jobwarden\n"
            "config\n"
            "show\n"
            "yaml yml\n"
            "show\n"
            "--log-level\n"
            "-m\n"
            "\n"  // hidden commands are not offered, but what is below them is
            "usage\n"
            "bash powershell zsh\n");
}

TEST_F(ComplTest, BashSkipsFlagValuesAndLeavesThemToTheShell) {
  Outcome o = Bash(GenBashCompletion(*Tiny()), R"(
complete_words tiny -l show s
complete_words tiny --level x sh ''
complete_words tiny --level ''
complete_words tiny --dry s
complete_words tiny secret ''
)");
  EXPECT_EQ(o.status, 0) << o.err;
  // "-l show": "show" is the flag's value, not the command.
  EXPECT_EQ(o.out, "show\na b\n\nshow\ndeep\n");
}

TEST_F(ComplTest, ShellsAcceptTheScripts) {
  auto tiny = Tiny();
  Framework f = New({.type = "service", .primary = true});
  f.root.SetUse("jobwarden");
  for (const Command* root : {tiny.get(), &f.root}) {
    SCOPED_TRACE(root->Name());
    dir_.Write("c.bash", GenBashCompletion(*root));
    dir_.Write("c.zsh", GenZshCompletion(*root));
    jw::testing::Process bash("/bin/bash", {"-n", dir_ / "c.bash"}, {});
    Outcome b = bash.Wait();
    EXPECT_EQ(b.status, 0) << b.err;
    jw::testing::Process zsh("/usr/bin/zsh", {"-n", dir_ / "c.zsh"}, {});
    Outcome z = zsh.Wait();
    EXPECT_EQ(z.status, 0) << z.err;
  }
  std::string zsh = GenZshCompletion(*tiny);
  EXPECT_THAT(zsh, HasSubstr("#compdef tiny\n"));
  EXPECT_THAT(zsh,
              HasSubstr("'(-l --level)'{-l,--level}'[Level, one of: \\[info\\] or '\\''debug'\\'']"
                        ":level:_files' \\\n"));
  EXPECT_THAT(zsh, HasSubstr("'show:Show: one thing'\n"));
  EXPECT_THAT(zsh, HasSubstr("show|sh)\n          _tiny_show\n"));
  EXPECT_THAT(zsh, HasSubstr("'1:argument:(a b)'\n"));
}

TEST_F(ComplTest, PowerShellScriptMatchesTheGoldenFile) {
  jw::cli::testing::ExpectGolden("completion-tiny.ps1", GenPowerShellCompletion(*Tiny()));
}

}  // namespace
}  // namespace jw::cli
