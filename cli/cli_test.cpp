// The framework's command tree and its non-operational commands, in process.
// Operational commands (logging set-up, signal task) are exercised by
// cli_integration_test with real processes.
#include "cli/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include "cli/internal.h"
#include "version/version.h"

namespace jw::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds the command tree inside the test process and runs command lines on it, reading the
// results from string streams. A test first calls Make or New, which replaces the process-wide
// framework state; Exec then runs against the latest state. Home, temporary folder and system
// configuration folder point into a fresh directory. Command lines here stay with commands that do
// not set up logging or start the signal task, since both would affect the whole test process.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Being static, the base is computed once, in the first SetUp. TMPDIR then keeps pointing at a
    // test's directory after that has been removed, and mkdtemp would fail inside it.
    static const fs::path base = fs::temp_directory_path();  // before TMPDIR changes
    std::string pattern = (base / "jw-cli-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("TMPDIR", dir_.c_str(), 1);
    ::unsetenv("CONFIG");
    // This folder is never created, so the search finds no system file.
    internal::SetSystemConfigDir((dir_ / "etc").string());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Leaves the common name empty, so it is taken from the root's name, "demo". The root keeps
  // pointers to the fixture's streams and outlives the fixture, so it must not be run after its
  // test has ended.
  Framework Make(std::string_view type = "service") {
    Framework f = New({.type = std::string(type), .primary = true});
    f.root.SetUse("demo");
    f.root.SetOut(&out_);
    f.root.SetErr(&err_);
    return f;
  }

  // `args` starts at the first argument, without the program name. Both streams are emptied first,
  // so checks after a call see the output of that call alone.
  Result<void> Exec(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return Execute(args);
  }

  fs::path dir_;
  std::ostringstream out_;
  std::ostringstream err_;
};

// Keeps the order in which the command lists its children, which ElementsAre then checks as well.
std::vector<std::string> Names(const Command& cmd) {
  std::vector<std::string> names;
  for (const auto& c : cmd.Commands()) names.push_back(c->Name());
  return names;
}

TEST_F(CliTest, NewBuildsTheRootCommand) {
  Framework f = Make();
  Command& root = f.root;
  EXPECT_THAT(Names(root), ElementsAre("completion", "config", "generate", "version"));
  // "conf" is an alias, so the lookup must lead to the command named "config".
  Command* config = root.FindChild("conf");
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->Short(), "Manage configuration options");
  EXPECT_THAT(Names(*config), ElementsAre("show"));
  EXPECT_EQ(config->FindChild("show")->Short(),
            "Display the currently loaded configuration in specified format");
  EXPECT_EQ(root.FindChild("version")->Short(), "Print version information");
  EXPECT_EQ(root.Version(), "1.0.6");
  // The root prints no errors of its own; the caller of Execute gets them as a result and decides
  // how to report them.
  EXPECT_TRUE(root.SilenceErrors());
  EXPECT_TRUE(root.PreRun());
  EXPECT_TRUE(root.PostRun());
  // "commonname" is still empty here. It is filled in when a command line is executed, as
  // ConfigShowIsNonOperational checks.
  EXPECT_EQ(root.Annotations(), (std::map<std::string, std::string>{
                                    {"commonname", ""}, {"primary", "true"}, {"type", "service"}}));
  // Both functions read the root's annotations, whichever command they are given. Even `config`
  // counts as operational here, because nothing has run yet that would mark the root otherwise.
  EXPECT_TRUE(Is(*config, "service"));
  EXPECT_TRUE(IsOperational(*config));

  struct FlagCase {
    std::string name, shorthand, value, usage;
  } flags[] = {
      {"config", "c", "",
       "Load configuration from this file. The path may be absolute or relative. Supported "
       "extensions: json, toml, yaml, yml, properties, props, prop, hcl, tfvars, dotenv, env, ini"},
      {"log-level", "", "warning",
       "Define minimum log level, one of: trace, debug, info, warning, error."},
      {"log-target", "", "stderr", "Define log output target, one of: stdout, stderr, file."},
      {"log-format", "", "pretty", "Define log format, one of: json, keyvalue, pretty."},
      {"log-file-path", "", "", "Path to log file. Only required if --log-target is set to file."},
      {"debug-address", "", "localhost:10001", ""},
      {"debug-autostart", "", "false", ""},
  };
  for (const auto& c : flags) {
    const Flag* flag = root.PersistentFlags().Lookup(c.name);
    ASSERT_NE(flag, nullptr) << c.name;
    EXPECT_EQ(flag->Shorthand(), c.shorthand);
    EXPECT_EQ(flag->ValueString(), c.value);
    // An empty usage in the table means that the text is not compared, not that it must be empty.
    if (!c.usage.empty()) {
      EXPECT_EQ(flag->Usage(), c.usage);
    }
  }
  // Looked up among the root's own flags, not the persistent ones that subcommands inherit.
  const Flag* version = root.Flags().Lookup("version");
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->Usage(), "Print version information");
  const Command& version_cmd = *root.FindChild("version");
  EXPECT_EQ(version_cmd.PersistentFlags().Lookup("verbose")->Shorthand(), "v");
  EXPECT_EQ(version_cmd.PersistentFlags().Lookup("buildinfo")->Shorthand(), "b");
}

TEST_F(CliTest, OtherTypesAreNoDaemons) {
  Framework f = Make("tool");
  EXPECT_FALSE(f.root.PreRun());
  EXPECT_EQ(f.root.PersistentFlags().Lookup("debug-address"), nullptr);
  EXPECT_FALSE(Is(f.root, "service"));
}

TEST_F(CliTest, DelimiterAndReplacerNameTheKeys) {
  Framework f = New({.type = "service",
                     .delimiter = ".",
                     .replacer_pairs = {".", "__"},
                     .common_name = "common"});
  EXPECT_NE(f.root.PersistentFlags().Lookup("log.level"), nullptr);
  EXPECT_NE(f.root.PersistentFlags().Lookup("log.file.path"), nullptr);
  EXPECT_EQ(f.root.PersistentFlags().Lookup("log.file.path")->Usage(),
            "Path to log file. Only required if --log.target is set to file.");
  EXPECT_NE(f.root.PersistentFlags().Lookup("debug.autostart"), nullptr);
  EXPECT_EQ(f.store.EnvName("log.level"), "LOG__LEVEL");
  EXPECT_EQ(Key({"log", "level"}), "log.level");
  // `primary` was left at its default; the annotation stores it as text.
  EXPECT_EQ(f.root.Annotations().at("primary"), "false");
  EXPECT_EQ(f.root.Annotations().at("commonname"), "common");
}

TEST(CliDeathTest, OddReplacerAborts) {
  // The death test runs the call in a child process, so the abort does not end the test program.
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_DEATH((New({.type = "service", .primary = true, .replacer_pairs = {"-", "_", "."}})),
               "odd number of replacer texts");
}

TEST_F(CliTest, VersionCommand) {
  Make();
  struct Case {
    std::vector<std::string> args;
    std::string prefix;
  } cases[] = {
      {{"version"}, "demo version 1.0.6\n"},
      {{"version", "extra-argument"}, "demo version 1.0.6\n"},
      {{"--version"}, "demo version 1.0.6\n"},
      {{"version", "-v"}, "demo version 1.0.6\nbuilder: "},
      {{"version", "-v", "-b"}, "demo version 1.0.6\nbuilder: "},
      {{"version", "-b"}, "path\tdemo\nmod\tdemo\t1.0.6\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ASSERT_TRUE(Exec(c.args));
    EXPECT_THAT(out_.str(), ::testing::StartsWith(c.prefix));
    // The size is checked first because {"--version"} has no second argument. This branch also
    // covers "-v -b", where the verbose text is printed.
    if (c.args.size() > 1 && c.args[1] == "-v") {
      EXPECT_THAT(out_.str(), HasSubstr("g++: "));
      EXPECT_THAT(out_.str(), HasSubstr("\nrevision: " + std::string(version::Revision()) + "\n"));
    }
    if (c.args.size() == 2 && c.args[1] == "-b") {
      EXPECT_THAT(out_.str(),
                  HasSubstr("\nbuild\tvcs.revision=" + std::string(version::Revision())));
    }
  }
}

// The invalid log level is shown as it stands, since this command never sets up logging and so
// never checks it.
TEST_F(CliTest, ConfigShowIsNonOperational) {
  Framework f = Make();
  ::setenv("GREETING", "hi", 1);
  f.root.PersistentFlags().String("greeting", "", "hello", "");
  ASSERT_TRUE(Exec({"config", "show", "yaml", "--log-level=nonsense"}));
  ::unsetenv("GREETING");
  // Running the command marks the root, and IsOperational turns false for the whole tree.
  EXPECT_EQ(f.root.Annotations().at("nonoperational"), "true");
  EXPECT_EQ(f.root.Annotations().at("commonname"), "demo");
  EXPECT_FALSE(IsOperational(f.root));
  EXPECT_THAT(out_.str(), HasSubstr("greeting: hi\n"));
  EXPECT_THAT(out_.str(), HasSubstr("config: \"\"\n"));
  EXPECT_THAT(out_.str(), HasSubstr("  level: nonsense\n"));
  EXPECT_TRUE(fs::exists(dir_ / "demo-config.yaml"));
  // The signals keep their default actions.
  sigset_t mask;
  // With a null set, pthread_sigmask changes nothing and just reports the current mask. Run blocks
  // the signals, whereas Execute, used here, must leave them alone.
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGINT));

  auto two = Exec({"config", "show", "a", "b"});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Message(), "accepts 1 arg(s), received 2");
  // Silenced errors do not silence the usage text: a wrong argument count still prints it, without
  // an "Error:" line.
  EXPECT_THAT(err_.str(), HasSubstr("Usage:\n  demo config show <extension> [flags]"));
  EXPECT_THAT(err_.str(), Not(HasSubstr("Error:")));  // errors are silenced

  auto toml = Exec({"config", "show", "toml"});
  ASSERT_TRUE(toml);
  EXPECT_THAT(out_.str(), HasSubstr("[log]"));
}

TEST_F(CliTest, ConfigAloneOrUnknownSubcommand) {
  Make();
  // Without a subcommand `config` prints its help and succeeds, whereas an unknown command is an
  // error.
  ASSERT_TRUE(Exec({"config"}));
  EXPECT_THAT(out_.str(), HasSubstr("Manage configuration options\n\nUsage:"));
  ASSERT_TRUE(Exec({"conf", "--help"}));
  EXPECT_THAT(out_.str(), HasSubstr("Aliases:\n  config, conf"));
  auto bogus = Exec({"bogus"});
  ASSERT_FALSE(bogus);
  EXPECT_EQ(bogus.error().Message(), "unknown command \"bogus\" for \"demo\"");
}

TEST_F(CliTest, GracefulShutdownRunsPostRunHooks) {
  // A plain command tree is enough here: GracefulShutdown works on the command it is given and
  // needs no framework state.
  Command root("app");
  Command& child = root.AddCommand("child");
  std::vector<std::string> calls;
  auto record = [&](std::string what, bool fail = false) {
    // `what` and `fail` are copied because they are gone by the time the hook runs; `calls`
    // outlives the hooks and can be held by reference.
    return [&calls, what, fail](Command& cmd, Args) -> Result<void> {
      calls.push_back(what + ":" + cmd.Name());
      if (fail) return Fail("boom");
      return {};
    };
  };
  root.SetPersistentPostRun(record("ppost"));
  child.SetPostRun(record("post"));
  ASSERT_TRUE(GracefulShutdown(child));
  // The command's own hook runs before the persistent one inherited from the root. The inherited
  // hook receives the child, hence "ppost:child" and not "ppost:app".
  EXPECT_THAT(calls, ElementsAre("post:child", "ppost:child"));

  calls.clear();
  child.SetPostRun(record("post", true));
  auto failed = GracefulShutdown(child);
  ASSERT_FALSE(failed);
  // A failing hook ends the sequence: the persistent hook is not run, and the error goes back to
  // the caller.
  EXPECT_THAT(calls, ElementsAre("post:child"));

  calls.clear();
  // The root has no post-run hook of its own; a missing hook is passed over without an error.
  EXPECT_TRUE(GracefulShutdown(root));
  EXPECT_THAT(calls, ElementsAre("ppost:app"));
}

}  // namespace
}  // namespace jw::cli
