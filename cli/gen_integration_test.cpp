// The configuration templates and the completion command of the demo program
// (testdata/demo_main.cpp), run as a real process: fixed texts against golden
// files, the templates read by the tools they are meant for and read back
// through --config.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "cli/testdata/golden.h"
#include "utils/testing/files.h"
#include "utils/testing/process.h"

namespace {

using jw::testing::Outcome;
using ::testing::HasSubstr;

// toml++ as built here throws on a parse error.
std::optional<toml::table> ParseToml(const std::string& text, std::string& error) {
  // Turns the exception into an empty optional and a message, so that a test can print the
  // parser's reason beside its own failure.
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    error = std::string(e.description());
    return std::nullopt;
  }
}

const char* const kDemo = JW_BINARY_DIR "/cli/jw_cli_demo";

// Runs the demo binary in a directory of its own for each test; googletest builds a new fixture
// object per test, so files written by one are not seen by another.
class GenIntegrationTest : public ::testing::Test {
 protected:
  Outcome Run(const std::vector<std::string>& args,
              const std::map<std::string, std::string>& extra = {}) {
    // The environment is listed in full instead of being taken from the calling shell. Home,
    // temporary and etc directories all lie under the test's directory, which keeps the settings
    // of the machine out of the results.
    std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                              {"HOME", dir_ / "home"},
                                              {"TMPDIR", dir_.path()},
                                              {"DEMO_ETC_DIR", dir_ / "etc"}};
    // Assignment rather than insertion, so a test can also replace one of the entries above.
    for (const auto& [k, v] : extra) env[k] = v;
    jw::testing::Process demo(kDemo, args, env);
    return demo.Wait(std::chrono::seconds(20));
  }

  std::string Out(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& extra = {}) {
    Outcome o = Run(args, extra);
    // A failed expectation does not stop the test: the output is still returned, and the program's
    // error text explains the status.
    EXPECT_EQ(o.status, 0) << o.err;
    return o.out;
  }

  // `config show json` without the key `config`, which names the file read.
  nlohmann::json Settings(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& extra = {}) {
    std::vector<std::string> all = {"config", "show", "json"};
    all.insert(all.end(), args.begin(), args.end());
    // The last argument switches off parse exceptions; the null pointer means that no callback is
    // used.
    auto settings = nlohmann::json::parse(Out(all, extra), nullptr, false);
    settings.erase("config");
    return settings;
  }

  jw::testing::TempDir dir_{"jw-gen"};
};

TEST_F(GenIntegrationTest, TemplatesMatchTheGoldenFiles) {
  struct Case {
    std::vector<std::string> args;
    std::string golden;
  } cases[] = {
      {{"generate", "config", "env"}, "config-env.txt"},
      {{"gen", "conf", "env", "--only-config"}, "config-env-only.txt"},
      {{"generate", "config", "yaml"}, "config-yaml.txt"},
      {{"generate", "config", "toml"}, "config-toml.txt"},
      {{"generate", "config", "usage", "json"}, "config-usage.txt"},
  };
  // The second case goes through the aliases `gen` and `conf`, so those are covered here too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    jw::cli::testing::ExpectGolden(c.golden, Out(c.args));
  }
  dir_.Write("y.yaml", "greeting: file\n");
  std::string named =
      Out({"generate", "config", "env", "--only-config"}, {{"CONFIG", dir_ / "y.yaml"}});
  // The expected tail joins the end of the help text to the assignment, which proves that nothing
  // stands between them and that the output ends with a single newline.
  EXPECT_THAT(named,
              ::testing::EndsWith("tfvars, dotenv, env, ini\nCONFIG=" + dir_ / "y.yaml" + "\n"));
}

TEST_F(GenIntegrationTest, TemplatesShowTheCurrentValues) {
  // `level` lies below `log`, so its line is indented by four blanks in YAML and by two in TOML,
  // while `items` is at the top and has no indent.
  const std::map<std::string, std::string> env = {{"LOG_LEVEL", "debug"}, {"ITEMS", "a b"}};
  EXPECT_THAT(Out({"generate", "config", "env"}, env), HasSubstr("\nLOG_LEVEL=debug\n"));
  EXPECT_THAT(Out({"generate", "config", "env"}, env), HasSubstr("\nITEMS=a b\n"));
  EXPECT_THAT(Out({"generate", "config", "yaml"}, env), HasSubstr("\n    level: debug\n"));
  EXPECT_THAT(Out({"generate", "config", "toml"}, env), HasSubstr("\n  level = \"debug\"\n"));
  // An environment value is text whatever the flag's kind: the store
  // converts it when a kind is asked for.
  EXPECT_THAT(Out({"generate", "config", "toml"}, env), HasSubstr("\nitems = \"a b\"\n"));
  // A list from the command line.
  EXPECT_THAT(Out({"generate", "config", "toml", "-m", "a", "-m", "b"}),
              HasSubstr("\nitems = [\"a\",\"b\"]\n"));
  // Here the setting is a real list and is joined with a comma; the same key set through the
  // environment above stayed the text "a b".
  EXPECT_THAT(Out({"generate", "config", "env", "-m", "a", "-m", "b"}),
              HasSubstr("\nITEMS=a, b\n"));
}

TEST_F(GenIntegrationTest, TemplatesAreReadByTheirToolsAndReadBack) {
  // Values other than the defaults, in every kind the demo has.
  const std::map<std::string, std::string> env = {{"LOG_LEVEL", "debug"},
                                                  {"ITEMS", "a b"},
                                                  {"COUNT", "3"},
                                                  {"GREETING", "it's \"quoted\": yes #1"},
                                                  {"DEBUG_AUTOSTART", "true"}};
  // The reference comes from a run with the environment set. The runs that read the templates back
  // get no such environment, so the changed values can reach them only through the file.
  const nlohmann::json want = Settings({}, env);
  // Checks the reference itself first. The greeting holds quotes, a colon with a blank after it
  // and a "#" after a blank, which YAML would misread in unquoted text; without this check, two
  // equally wrong results could compare equal.
  ASSERT_EQ(want["greeting"], "it's \"quoted\": yes #1");

  std::string yaml = Out({"generate", "config", "yaml"}, env);
  // Parses the template directly before it goes through the program's own reader, so a syntax
  // error shows up separately from a wrong value.
  EXPECT_NO_THROW(YAML::Load(yaml));
  dir_.Write("t.yaml", yaml);
  EXPECT_EQ(Settings({"-c", dir_ / "t.yaml"}), want);

  std::string toml = Out({"generate", "config", "toml"}, env);
  std::string error;
  EXPECT_TRUE(ParseToml(toml, error)) << error;
  dir_.Write("t.toml", toml);
  EXPECT_EQ(Settings({"-c", dir_ / "t.toml"}), want);

  // This template is made without the changed values. The -n option makes bash parse the file
  // without running it, so this checks syntax and not the values.
  dir_.Write("t.env", Out({"generate", "config", "env"}));
  jw::testing::Process bash("/bin/bash", {"-n", dir_ / "t.env"}, {});
  Outcome checked = bash.Wait();
  EXPECT_EQ(checked.status, 0) << checked.err;
}

TEST_F(GenIntegrationTest, Failures) {
  struct Case {
    std::vector<std::string> args;
    // The program quotes the message inside its log line, so quotes within it appear with a
    // backslash; hence the doubled escaping in the last case.
    std::string err;
    // Whether the usage text is printed too. The wrong counts and names of arguments bring it up,
    // while the format refused by the pre-run function does not.
    bool usage;
  } cases[] = {
      {{"generate", "config", "usage", "xml"}, "error=\"unsupported format xml\"", false},
      {{"generate", "config", "usage"}, "accepts 1 arg(s), received 0", true},
      {{"generate", "config", "env", "extra"}, "unknown command \\\"extra\\\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    Outcome o = Run(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, HasSubstr("Command execution failed"));
    EXPECT_THAT(o.err, HasSubstr(c.err));
    EXPECT_EQ(o.err.find("Usage:") != std::string::npos, c.usage);
  }
  // Writes to /dev/full fail with "no space left on device", which exercises WriteOrDie. A shell
  // is needed for the redirection, and its status is that of the program, the only command it
  // runs.
  for (std::string which : {"env", "yaml", "toml"}) {
    jw::testing::Process full(
        "/bin/sh", {"-c", std::string(kDemo) + " generate config " + which + " >/dev/full"},
        {{"HOME", dir_.path()}});
    Outcome o = full.Wait();
    EXPECT_EQ(o.status, 1) << which;
    EXPECT_THAT(o.err, HasSubstr("ERROR+4 unable to output print")) << which;
  }
}

TEST_F(GenIntegrationTest, GroupsAreHiddenAndPrintTheirHelp) {
  EXPECT_THAT(Out({"--help"}), ::testing::Not(HasSubstr("generate")));
  // A group called without a subcommand prints its help and succeeds; Out checks the status.
  std::string group = Out({"gen"});
  EXPECT_THAT(group, HasSubstr("Generate resource based on current available commands"));
  EXPECT_THAT(group, HasSubstr("Aliases:\n  generate, gen"));
  EXPECT_THAT(Out({"generate", "conf"}), HasSubstr("Generate a configuration file"));
}

TEST_F(GenIntegrationTest, CompletionCommand) {
  // Without a shell name the command succeeds and prints nothing on either stream.
  Outcome bare = Run({"completion"});
  EXPECT_EQ(bare.status, 0) << bare.err;
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err, "");

  // An unknown shell fails under the alias as well, and the message gives the command's full name.
  // Unlike the argument errors of `generate`, it comes without the usage text.
  Outcome fish = Run({"compl", "fish"});
  EXPECT_EQ(fish.status, 1);
  EXPECT_THAT(fish.err, HasSubstr("unknown command \\\"fish\\\" for \\\"demo completion\\\""));
  EXPECT_THAT(fish.err, ::testing::Not(HasSubstr("Usage:")));

  EXPECT_THAT(
      Out({"completion", "bash", "--help"}),
      ::testing::StartsWith("To load completion run\n\n. <(... generate completion bash)\n\n"
                            "To configure your bash shell to load completions for each "
                            "session add to your bashrc\n\n# ~/.bashrc or ~/.profile\n"
                            ". <(... generate completion bash)\n"));
  // The extra argument is accepted and has no effect on the script's closing line checked here.
  EXPECT_THAT(Out({"completion", "bash", "ignored"}),
              HasSubstr("complete -o default -F __start_demo demo"));
  EXPECT_THAT(Out({"completion", "zsh"}), ::testing::StartsWith("#compdef demo\n"));
  EXPECT_THAT(Out({"completion", "powershell"}), HasSubstr("-CommandName 'demo'"));
}

}  // namespace
