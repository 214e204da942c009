/*
 * Runs whole command lines against one small command tree and checks what comes out: parsed flag
 * values, error texts, hook order, usage and help output. The fixture points both output streams
 * of the root at string buffers and gives commands hooks that append a label to a shared call log.
 * Its Execute wrapper empties the log, the positionals and the buffers first, so assertions see
 * the latest command line only, while flag values are read from the tree afterwards. Several tests
 * push many command lines through one tree and so depend on each execution starting from flag
 * defaults. The argument validators are also called directly, without an execution.
 */
#include "cli/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace jw::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// app [--name|-n s] [--verbose|-v] [--items|-i list] [--count|-c n]
//   sub (alias s) [--local|-l s]
//     leaf <one>
//   group            (no run function)
//     member
//   secret           (hidden)
struct Tree {
  // The body runs after the members are initialised, so the streams and all commands exist here.
  // The root keeps the stream addresses and the hooks capture `this`, so the fixture has to stay
  // where it was built; the deleted copy operations of Command see to that.
  Tree() {
    root.SetOut(&out);
    root.SetErr(&err);
    root.SetVersion("1.2.3");
    // A local flag of the root, not a persistent one, which is why "sub --version" is expected to
    // be an unknown flag.
    root.Flags().Bool("version", "", false, "Print version information");
    root.PersistentFlags().String("name", "n", "anon", "Who");
    root.PersistentFlags().Bool("verbose", "v", false, "Talk more");
    // The non-empty default lets the tests tell a list that replaces the default from one that is
    // appended to it.
    root.PersistentFlags().StringList("items", "i", {"z"}, "Things");
    root.PersistentFlags().Int("count", "c", 0, "How many");
    root.SetRun(Record("run:app"));
    // Logs the executing command, not the root that holds the initialiser: running "sub" gives
    // "init:sub".
    root.AddInitializer([this](Command& cmd) { calls.push_back("init:" + cmd.Name()); });
    sub.SetAliases({"s"});
    sub.Flags().String("local", "l", "", "Only here");
    sub.SetRun(Record("run:sub"));
    leaf.SetArgs(ExactArgs(1));
    leaf.SetRun(Record("run:leaf"));
    member.SetRun(Record("run:member"));
    secret.SetHidden(true);
    secret.SetRun(Record("run:secret"));
  }

  // Builds a hook that logs `what` and then succeeds, or fails with the text in `fail`. Logging
  // comes first, so a failing hook still shows up in `calls`. Label and failure text are captured
  // by copy and may be temporaries at the call site.
  Hook Record(std::string what, std::optional<std::string> fail = {}) {
    return [this, what, fail](Command&, Args args) -> Result<void> {
      calls.push_back(what);
      // Copies the strings, because Args is only a view. Each recorded hook overwrites this, so
      // the last one to run decides what a test sees.
      positional.assign(args.begin(), args.end());
      if (fail) return Fail(*fail);
      return {};
    };
  }

  Result<void> Execute(std::vector<std::string> args) {
    calls.clear();
    positional.clear();
    out.str("");
    err.str("");
    return root.Execute(args);
  }

  // Looks only in the root's persistent set and dereferences the result, so `name` must be one of
  // name, verbose, items or count; "local" and "version" live in other sets.
  const Flag& F(const char* name) { return *root.PersistentFlags().Lookup(name); }

  // Declaration order matters: each reference is initialised by calling AddCommand on a command
  // declared above it. The references stay valid as more children are added, because a parent
  // holds its children through unique_ptr.
  Command root{"app [flags]", "An app"};
  Command& sub = root.AddCommand("sub [things]", "Do sub things");
  Command& leaf = sub.AddCommand("leaf <one>", "A leaf");
  Command& group = root.AddCommand("group", "A group");
  Command& member = group.AddCommand("member", "A member");
  Command& secret = root.AddCommand("secret", "Hidden one");
  std::ostringstream out;
  std::ostringstream err;
  std::vector<std::string> calls;
  std::vector<std::string> positional;
};

// The member defaults equal the flag defaults set up in Tree, so a row lists fields only up to the
// last one that differs. An empty `ran` marks a command line that must fail.
struct ParseCase {
  std::vector<std::string> args;
  std::string ran;  // the run function expected
  std::vector<std::string> positional;
  std::string name = "anon";
  bool verbose = false;
  std::vector<std::string> items = {"z"};
  int64_t count = 0;
};

TEST(CommandTest, ParsesFlagSyntaxes) {
  // In a shorthand group a flag that needs a value takes the rest: "-vnx" sets verbose, then name
  // to "x". Only the first equals sign splits, so "--name=x=y" gives "x=y". The first list value
  // replaces the default and later ones append: "-i a,b" followed by --items="c,d",e yields four
  // items, the quoted comma staying inside the third.
  const ParseCase cases[] = {
      {{"sub", "--name", "x"}, "run:sub", {}, "x"},
      {{"sub", "--name=x=y"}, "run:sub", {}, "x=y"},
      {{"-n", "x", "sub"}, "run:sub", {}, "x"},
      {{"-nx", "sub"}, "run:sub", {}, "x"},
      {{"-n=x", "sub"}, "run:sub", {}, "x"},
      {{"--name", "", "sub"}, "run:sub", {}, ""},
      {{"-v", "sub"}, "run:sub", {}, "anon", true},
      {{"sub", "--verbose=false"}, "run:sub", {}, "anon", false},
      {{"sub", "--verbose=T", "one"}, "run:sub", {"one"}, "anon", true},
      {{"-vn", "x", "sub"}, "run:sub", {}, "x", true},
      {{"-vnx", "s"}, "run:sub", {}, "x", true},
      {{"sub", "-i", "a,b", "--items=\"c,d\",e"},
       "run:sub",
       {},
       "anon",
       false,
       {"a", "b", "c,d", "e"}},
      {{"sub", "--items", "\"say \"\"hi\"\"\""}, "run:sub", {}, "anon", false, {"say \"hi\""}},
      {{"sub", "--items="}, "run:sub", {}, "anon", false, {}},
      {{"--count", "0x1f", "sub"}, "run:sub", {}, "anon", false, {"z"}, 31},
      {{"-c-3", "sub"}, "run:sub", {}, "anon", false, {"z"}, -3},
      {{"sub", "--", "--name", "x"}, "run:sub", {"--name", "x"}},
      {{"sub", "-", "b"}, "run:sub", {"-", "b"}},
      {{"sub", "a", "leaf"}, "run:sub", {"a", "leaf"}},  // a positional ends the descent
      {{"--name", "sub", "sub", "leaf", "x"}, "run:leaf", {"x"}, "sub"},
      {{"--name", "sub", "leaf"}, "", {}},  // "sub" is the value: leaf is not a command
      {{"s", "leaf", "--", "-v"}, "run:leaf", {"-v"}},
      {{"secret"}, "run:secret", {}},
      {{}, "run:app", {}},
  };
  // One tree serves all rows, so a value left over from an earlier row would fail a later one that
  // expects "anon" or {"z"}.
  Tree t;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto done = t.Execute(c.args);
    if (c.ran.empty()) {
      EXPECT_FALSE(done);
      continue;
    }
    ASSERT_TRUE(done) << done.error().Message();
    // substr(4) strips "run:", turning "run:sub" into "init:sub". The exact match also shows that
    // no other run function was called.
    EXPECT_THAT(t.calls, ElementsAre("init:" + c.ran.substr(4), c.ran));
    EXPECT_EQ(t.positional, c.positional);
    EXPECT_EQ(t.F("name").AsString(), c.name);
    EXPECT_EQ(t.F("verbose").AsBool(), c.verbose);
    EXPECT_EQ(t.F("items").AsList(), c.items);
    EXPECT_EQ(t.F("count").AsInt(), c.count);
  }
}

// Usage must come from the command that was found, even when the error lies in its flags: "sub
// --nope" prints the usage of "app sub", while "--local x" stays at the root, where that flag is
// not known.
TEST(CommandTest, RejectsBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    std::string usage_of;  // command whose usage goes to the error stream
  } cases[] = {
      {{"sub", "--nope"}, "unknown flag: --nope", "app sub"},
      {{"sub", "--nope=1"}, "unknown flag: --nope", "app sub"},
      {{"sub", "-z"}, "unknown shorthand flag: 'z' in -z", "app sub"},
      {{"sub", "-vz"}, "unknown shorthand flag: 'z' in -vz", "app sub"},
      {{"sub", "--name"}, "flag needs an argument: --name", "app sub"},
      {{"sub", "-n"}, "flag needs an argument: 'n' in -n", "app sub"},
      {{"sub", "--count", "abc"}, "invalid argument \"abc\" for \"-c, --count\" flag", "app sub"},
      {{"sub", "--count=99999999999999999999"}, "value out of range", "app sub"},
      {{"sub", "--verbose=maybe"},
       "invalid argument \"maybe\" for \"-v, --verbose\" flag",
       "app sub"},
      {{"sub", "---x"}, "bad flag syntax: ---x", "app sub"},
      {{"sub", "--=x"}, "bad flag syntax: --=x", "app sub"},
      {{"sub", "--items", "a\"b"}, "bare \" in non-quoted-field", "app sub"},
      {{"sub", "--items", "\"a\"b"}, "extraneous or missing \" in quoted-field", "app sub"},
      {{"sub", "--items", "\"open"}, "missing closing quote", "app sub"},
      {{"--local", "x"}, "unknown flag: --local", "app"},
      {{"bogus"}, "unknown command \"bogus\" for \"app\"", "app"},
      {{"sub", "leaf"}, "accepts 1 arg(s), received 0", "app sub leaf"},
      {{"sub", "leaf", "a", "b"}, "accepts 1 arg(s), received 2", "app sub leaf"},
      {{"sub", "--version"}, "unknown flag: --version", "app sub"},
  };
  Tree t;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto done = t.Execute(c.args);
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error().Message(), HasSubstr(c.error));
    EXPECT_THAT(t.err.str(), HasSubstr("Error: " + done.error().Message()));
    EXPECT_THAT(t.err.str(), HasSubstr("Usage:\n  " + c.usage_of + " "));
    // The log need not be empty: initialisers precede the argument check, so "sub leaf" has
    // already logged "init:leaf" when it is rejected.
    EXPECT_THAT(t.calls, Not(::testing::Contains(::testing::StartsWith("run:"))));
    EXPECT_EQ(t.out.str(), "");
  }
}

TEST(CommandTest, RunsHooksInOrder) {
  Tree t;
  t.root.SetPersistentPreRun(t.Record("ppre:app"));
  t.root.SetPersistentPostRun(t.Record("ppost:app"));
  t.sub.SetPreRun(t.Record("pre:sub"));
  t.sub.SetPostRun(t.Record("post:sub"));
  ASSERT_TRUE(t.Execute({"sub", "x"}));
  EXPECT_THAT(t.calls,
              ElementsAre("init:sub", "ppre:app", "pre:sub", "run:sub", "post:sub", "ppost:app"));

  // The nearest persistent hook wins; the root's is not called as well.
  t.leaf.SetPersistentPreRun(t.Record("ppre:leaf"));
  // Pre-run and post-run are looked up separately: leaf now has its own persistent pre-run hook,
  // yet the post-run hook still comes from the root. The plain hooks of sub are not inherited, so
  // "pre:sub" and "post:sub" are absent.
  ASSERT_TRUE(t.Execute({"sub", "leaf", "x"}));
  EXPECT_THAT(t.calls, ElementsAre("init:leaf", "ppre:leaf", "run:leaf", "ppost:app"));
}

// Each expected log is the full hook sequence cut off just after the failing entry, so a failed
// run function also means no post-run hooks.
TEST(CommandTest, AnErrorEndsTheExecution) {
  struct Case {
    std::string failing;
    std::vector<std::string> calls;
  } cases[] = {
      {"ppre:app", {"init:sub", "ppre:app"}},
      {"pre:sub", {"init:sub", "ppre:app", "pre:sub"}},
      {"run:sub", {"init:sub", "ppre:app", "pre:sub", "run:sub"}},
      {"post:sub", {"init:sub", "ppre:app", "pre:sub", "run:sub", "post:sub"}},
      {"ppost:app", {"init:sub", "ppre:app", "pre:sub", "run:sub", "post:sub", "ppost:app"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    Tree t;
    // The optional is spelled out because a bare string literal and nullopt have no common type
    // for the conditional operator.
    auto hook = [&](const std::string& name) {
      return t.Record(name, name == c.failing ? std::optional<std::string>("boom") : std::nullopt);
    };
    t.root.SetPersistentPreRun(hook("ppre:app"));
    t.root.SetPersistentPostRun(hook("ppost:app"));
    t.sub.SetPreRun(hook("pre:sub"));
    t.sub.SetRun(hook("run:sub"));
    t.sub.SetPostRun(hook("post:sub"));
    auto done = t.Execute({"sub"});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Message(), "boom");
    EXPECT_EQ(t.calls, c.calls);
  }
}

TEST(CommandTest, UsageAndErrorOutputCanBeSilenced) {
  Tree t;
  t.root.SetSilenceErrors(true);
  t.root.SetPersistentPreRun([](Command& cmd, Args) -> Result<void> {
    cmd.SetSilenceUsage(true);
    return {};
  });
  t.sub.SetRun(t.Record("run:sub", "late failure"));
  ASSERT_FALSE(t.Execute({"sub"}));
  EXPECT_EQ(t.err.str(), "");  // after the persistent pre-run hook: no usage, no error line

  // The parse error comes before any hook can silence usage, so usage is printed. This also
  // requires that the setting made by the hook in the previous execution is not carried over,
  // whereas the error silencing set on the root beforehand still holds.
  ASSERT_FALSE(t.Execute({"sub", "--nope"}));
  EXPECT_THAT(t.err.str(), HasSubstr("Usage:"));
  EXPECT_THAT(t.err.str(), Not(HasSubstr("Error:")));
}

TEST(CommandTest, RequiredFlags) {
  Tree t;
  ASSERT_TRUE(t.sub.MarkFlagRequired("local"));
  // "count" is inherited from the root, so marking has to resolve parent flags as well as local
  // ones.
  ASSERT_TRUE(t.sub.MarkFlagRequired("count"));
  auto done = t.Execute({"sub"});
  ASSERT_FALSE(done);
  // The names are in sorted order, not in the order they were marked.
  EXPECT_EQ(done.error().Message(), "required flag(s) \"count\", \"local\" not set");
  // "-c 0" equals the default but satisfies the requirement: what counts is that the flag was
  // given, not its value.
  EXPECT_TRUE(t.Execute({"sub", "-l", "x", "-c", "0"}));
  EXPECT_FALSE(t.sub.MarkFlagRequired("absent"));
}

// Expected texts are prefixes of standard output, and an empty one means the execution must fail.
// Help wins over version when both are given, and an unknown help topic still counts as success.
TEST(CommandTest, HelpAndVersionStopBeforeInitialisers) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--help"}, "An app\n\nUsage:\n  app [flags]\n  app [command]\n"},
      {{"-h", "--nope"}, ""},  // parse errors win over help
      {{"sub", "-h"}, "Do sub things\n\nUsage:\n  app sub [things] [flags]\n"},
      {{"help", "sub"}, "Do sub things\n\nUsage:\n  app sub [things] [flags]\n"},
      {{"help", "s", "leaf"}, "A leaf\n\nUsage:\n  app sub leaf <one> [flags]\n"},
      {{"help", "bogus"}, "Unknown help topic [`bogus`]\nUsage:\n"},
      {{"group"}, "A group\n\nUsage:\n  app group [command]\n"},
      {{"group", "--help"}, "A group\n\nUsage:\n  app group [command]\n"},
      {{"--version"}, "app version 1.2.3\n"},
      {{"--version", "--help"}, "An app\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Tree t;
    auto done = t.Execute(c.args);
    if (c.out.empty()) {
      EXPECT_FALSE(done);
      continue;
    }
    ASSERT_TRUE(done) << done.error().Message();
    EXPECT_THAT(t.out.str(), ::testing::StartsWith(c.out));
    bool via_help_command = c.args[0] == "help";
    if (via_help_command) {
      EXPECT_THAT(t.calls, ElementsAre("init:help"));  // help is an ordinary command
    } else {
      EXPECT_THAT(t.calls, ElementsAre());
    }
  }
}

TEST(CommandTest, HelpListsAvailableCommandsAndSortedFlags) {
  Tree t;
  ASSERT_TRUE(t.Execute({"--help"}));
  std::string help = t.out.str();
  // "group" has no run function but is listed because its child "member" is available. "help" is
  // listed although the fixture never adds it, and the entries are sorted by name, not by
  // insertion.
  EXPECT_THAT(help,
              HasSubstr("Available Commands:\n  group       A group\n  help        Help about "
                        "any command\n  sub         Do sub things\n"));
  EXPECT_THAT(help, Not(HasSubstr("secret")));
  EXPECT_THAT(help, HasSubstr("Use \"app [command] --help\" for more information about a "
                              "command."));

  ASSERT_TRUE(t.Execute({"sub", "--help"}));
  std::string sub = t.out.str();
  EXPECT_THAT(sub, HasSubstr("Aliases:\n  sub, s\n"));
  // Each section is one contiguous match, so order and column padding are checked too. Defaults of
  // false, 0 and the empty string are not shown; the others appear as [z] and "anon".
  EXPECT_THAT(sub, HasSubstr("Flags:\n  -h, --help           help for sub\n"
                             "  -l, --local string   Only here\n"));
  EXPECT_THAT(sub, HasSubstr("Global Flags:\n"
                             "  -c, --count int       How many\n"
                             "  -i, --items strings   Things (default [z])\n"
                             "  -n, --name string     Who (default \"anon\")\n"
                             "  -v, --verbose         Talk more\n"));
}

TEST(CommandTest, FlagsStartFromDefaultsInEveryExecution) {
  Tree t;
  // Repeating a list flag accumulates, giving {"a", "b"}. The next execution must restore both the
  // values and the Changed state.
  ASSERT_TRUE(t.Execute({"sub", "-n", "x", "-i", "a", "-i", "b"}));
  EXPECT_EQ(t.F("items").AsList(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(t.F("name").Changed());
  ASSERT_TRUE(t.Execute({"sub"}));
  EXPECT_EQ(t.F("name").AsString(), "anon");
  EXPECT_FALSE(t.F("name").Changed());
  EXPECT_EQ(t.F("items").AsList(), (std::vector<std::string>{"z"}));
}

TEST(CommandTest, ArgValidators) {
  // Without a parent the command path is just "x", which is what the unknown-command message
  // quotes, along with the first argument only.
  Command cmd("x");
  std::vector<std::string> none;
  std::vector<std::string> two = {"a", "b"};
  EXPECT_TRUE(NoArgs()(cmd, none));
  EXPECT_EQ(NoArgs()(cmd, two).error().Message(), "unknown command \"a\" for \"x\"");
  EXPECT_TRUE(ArbitraryArgs()(cmd, two));
  EXPECT_TRUE(ExactArgs(2)(cmd, two));
  EXPECT_EQ(ExactArgs(1)(cmd, two).error().Message(), "accepts 1 arg(s), received 2");
}

}  // namespace
}  // namespace jw::cli
