// Runs the demo program (testdata/demo_main.cpp) as a real process with a
// controlled environment and home directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "utils/testing/process.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// Starts the demo program as a child process and judges it by exit status, standard output and
// standard error. The fixture builds a temporary directory that serves as home, system
// configuration folder and temporary folder, so settings of the machine stay out. Commands that
// end by themselves go through Run, which starts the program and waits for its end. Tests that
// send signals hold a Demo object instead: they wait for a text the program prints, signal it, and
// then collect the outcome with Wait.
const char* const kDemo = JW_BINARY_DIR "/cli/jw_cli_demo";

using jw::testing::Outcome;

// The demo program as a process of its own.
class Demo : public jw::testing::Process {
 public:
  Demo(const std::vector<std::string>& args, const std::map<std::string, std::string>& env)
      : Process(kDemo, args, env) {}
  // Hides the base class's Wait behind a fixed limit of 20 seconds. That is longer than the 10
  // seconds the tests allow for an expected text to appear.
  Outcome Wait() { return Process::Wait(std::chrono::seconds(20)); }
};

class CliIntegrationTest : public ::testing::Test {
 protected:
  // The home and system folders exist but are empty, so a test that writes no file sees the
  // built-in defaults.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "jw-cli-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable buffer
    // that the test owns, not a literal.
    dir_ = ::mkdtemp(pattern.data());
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "etc");
  }
  // Also removes what the program itself wrote, such as the file of `config show`, because TMPDIR
  // points into this directory.
  void TearDown() override { fs::remove_all(dir_); }

  // Creates missing parent folders, replaces an existing file and returns the full path, ready for
  // --config or CONFIG. The stream is a temporary that closes at the end of its statement, so the
  // text is on disk before a program starts.
  std::string Write(const std::string& relative, const std::string& content) {
    fs::path file = dir_ / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << content;
    return file.string();
  }

  std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                              {"HOME", (dir_ / "home").string()},
                                              {"TMPDIR", dir_.string()},
                                              {"DEMO_ETC_DIR", (dir_ / "etc").string()}};
    // Assignment lets `extra` replace a base variable of the same name; an insert would keep the
    // base value.
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  }

  // For command lines that end without a signal. A daemon started this way would get nothing that
  // tells it to stop.
  Outcome Run(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) {
    Demo demo(args, Env(std::move(extra)));
    return demo.Wait();
  }

  fs::path dir_;
};

// Pins the order of the sources: flag, environment, user file, system file, default. `config`
// stays empty even when a file was used, because a file found by searching is not recorded as the
// chosen one.
TEST_F(CliIntegrationTest, SettingsComeFromFlagEnvironmentFileAndDefault) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> files;  // relative to the test directory
    std::string want;                          // output of "get greeting config"
  } cases[] = {
      {"default", {}, {}, {}, "greeting=\"hello\"\nconfig=\"\"\n"},
      {"system file",
       {},
       {},
       {{"etc/demo/demo.toml", "greeting = \"etc\"\n"}},
       "greeting=\"etc\"\nconfig=\"\"\n"},
      {"user file hides system file",
       {},
       {},
       {{"etc/demo/demo.json", R"({"greeting": "etc"})"},
        {"home/.local/demo/demo.yaml", "greeting: user\n"}},
       "greeting=\"user\"\nconfig=\"\"\n"},
      {"json before yaml",
       {},
       {},
       {{"home/.local/demo/demo.yaml", "greeting: yaml\n"},
        {"home/.local/demo/demo.json", R"({"greeting": "json"})"}},
       "greeting=\"json\"\nconfig=\"\"\n"},
      {"environment over file",
       {},
       {{"GREETING", "env"}},
       {{"home/.local/demo/demo.yaml", "greeting: user\n"}},
       "greeting=\"env\"\nconfig=\"\"\n"},
      {"flag over environment",
       {"--greeting=flag"},
       {{"GREETING", "env"}},
       {{"home/.local/demo/demo.yaml", "greeting: user\n"}},
       "greeting=\"flag\"\nconfig=\"\"\n"},
      {"broken searched file is skipped",
       {},
       {},
       {{"home/.local/demo/demo.yaml", "greeting: [\n"}},
       "greeting=\"hello\"\nconfig=\"\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so both search folders are emptied first. Otherwise the
    // demo.json of "json before yaml" would still be there in the last case, which would then
    // print "json" instead of "hello".
    fs::remove_all(dir_ / "home" / ".local");
    fs::remove_all(dir_ / "etc" / "demo");
    for (const auto& [path, text] : c.files) Write(path, text);
    std::vector<std::string> args = {"get", "greeting", "config"};
    // Flags go after the positional arguments, which also shows that the two may be mixed in this
    // order.
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = Run(args, c.env);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.want);
    EXPECT_EQ(o.err, "");  // "no config file loaded" is below the threshold
  }
}

TEST_F(CliIntegrationTest, ExplicitConfigFile) {
  std::string a = Write("a.yaml", "greeting: from-a\n");
  std::string b = Write("b.env", "greeting=from-b\n");
  // A file in the search path with a third greeting: if the search still took part, "searched"
  // could show up in the output.
  Write("home/.local/demo/demo.yaml", "greeting: searched\n");

  Outcome by_env = Run({"get", "greeting", "config"}, {{"CONFIG", a}});
  EXPECT_EQ(by_env.out, "greeting=\"from-a\"\nconfig=\"" + a + "\"\n");

  // `config` follows the same order as other settings: with -c naming b.env and CONFIG naming
  // a.yaml, the flag wins, and the printed path proves which file was read.
  Outcome flag_wins = Run({"get", "greeting", "config", "-c", b}, {{"CONFIG", a}});
  EXPECT_EQ(flag_wins.out, "greeting=\"from-b\"\nconfig=\"" + b + "\"\n");
}

TEST_F(CliIntegrationTest, BadInputEndsWithARecordAndStatusOne) {
  // Well-formed content, so the failure comes from the extension alone: its match is
  // case-sensitive.
  std::string upper = Write("x.YAML", "greeting: x\n");
  // The extension is named in the usage text of --config, yet reading such a file must fail, as
  // must `config show ini` below.
  std::string ini = Write("x.ini", "greeting=x\n");
  std::string broken = Write("broken.json", "{");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::vector<std::string> err;  // substrings of standard error
    // True where the command line itself is wrong: an unknown command or flag, a bad flag value, a
    // wrong argument count. Bad configuration files and logging settings fail without the usage
    // text.
    bool usage = false;
  } cases[] = {
      {{"get"}, {{"CONFIG", upper}}, {"ERROR+4 unable to read config", "unsupported config type"}},
      {{"get", "--config", ini}, {}, {"ERROR+4 unable to read config"}},
      {{"get", "--config", broken}, {}, {"unable to read config", "while parsing config"}},
      {{"get", "--config", "/nonexistent/x.yaml"}, {}, {"unable to read config", "no such file"}},
      {{"get"}, {{"LOG", "1"}}, {"Command execution failed", "error=\"unknown log level: \""}},
      {{"get"}, {{"LOG_LEVEL", ""}}, {"error=\"unknown log level: \""}},
      {{"get", "--log-level=fatal"}, {}, {"unknown log level: fatal"}},
      {{"get", "--log-format", "JSON"}, {}, {"unknown log format: JSON"}},
      {{"get", "--log-target=nowhere"}, {}, {"unknown log target defined"}},
      {{"get", "--log-target=file"}, {}, {"log file path required, but was: "}},
      {{"get", "--nope"}, {}, {"Command execution failed", "unknown flag: --nope"}, true},
      {{"get", "--count", "abc"},
       {},
       {"invalid argument \\\"abc\\\" for \\\"-n, --count\\\""},
       true},
      {{"get", "--items", "\"a"}, {}, {"missing closing quote"}, true},
      {{"bogus"}, {}, {"unknown command \\\"bogus\\\" for \\\"demo\\\""}, true},
      {{"config", "show", "a", "b"}, {}, {"accepts 1 arg(s), received 2"}, true},
      {{"config", "show", "xml"}, {}, {"unsupported config type \\\"xml\\\""}},
      {{"config", "show", "ini"}, {}, {"unsupported config type \\\"ini\\\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = Run(c.args, c.env);
    EXPECT_EQ(o.status, 1);
    // The texts are matched as the log writes them, so quotes inside an error message appear
    // escaped, which is why the table holds a backslash before them.
    for (const auto& text : c.err) EXPECT_THAT(o.err, HasSubstr(text));
    // Compares both ways: a missing usage text fails the test, and so does one that should not be
    // there.
    EXPECT_EQ(o.err.find("Usage:") != std::string::npos, c.usage);
    EXPECT_THAT(o.err, Not(HasSubstr("starting daemon")));
  }
}

TEST_F(CliIntegrationTest, NonOperationalCommands) {
  std::string broken = Write("broken.json", "{");
  Outcome version = Run({"--version"}, {{"CONFIG", broken}});  // the file is not read
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "demo version 1.0.6\n");

  // `version` accepts surplus arguments and ignores them, unlike `config show`, which insists on
  // one.
  Outcome extra = Run({"version", "extra-argument"});
  EXPECT_EQ(extra.out, "demo version 1.0.6\n");
  // With both flags the verbose form leads the output; -b alone prints build information without
  // the version line.
  Outcome verbose = Run({"version", "-v", "-b"});
  EXPECT_THAT(verbose.out, ::testing::StartsWith("demo version 1.0.6\nbuilder: "));

  // Logging is not set up: a bad level does not matter here.
  Outcome show = Run({"config", "show", "json", "--log-level=nonsense"}, {{"GREETING", "hi"}});
  ASSERT_EQ(show.status, 0) << show.err;
  // `config show` prints the configuration and also saves it under TMPDIR as
  // <name>-config.<extension>. The two texts must be identical.
  std::ifstream file(dir_ / "demo-config.json");
  std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(show.out, written);
  EXPECT_THAT(written, HasSubstr("\"greeting\": \"hi\""));
  EXPECT_THAT(written, HasSubstr("\"config\": \"\""));
  EXPECT_THAT(written, HasSubstr("\"level\": \"nonsense\""));
  // Mode 0644. Masking with perms::all keeps the nine permission bits and drops the set-id and
  // sticky bits from the comparison.
  EXPECT_EQ(fs::status(dir_ / "demo-config.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

// A value that the chosen format cannot express must fail with the setting's name instead of being
// shown altered.
TEST_F(CliIntegrationTest, ConfigShowShowsWhatIsInEffectOrSaysWhyNot) {
  // JSON, TOML and YAML are text formats that cannot carry these bytes, while env output passes
  // them through unchanged.
  const std::string bytes = "\xff\xfe";  // not UTF-8
  struct Case {
    std::string format;
    // A value is split at commas: "a b,c" becomes the two items "a b" and "c". The env format
    // joins items with a space, so "a,c" is shown as "a c". "a b,c" would become "a b c", which
    // reads like three items, and is therefore refused.
    std::vector<std::string> items;  // -m values
    std::map<std::string, std::string> env;
    std::string shows;  // empty: fails with `error`
    std::string error;  // as the log writes it, quotes escaped
  };
  const std::vector<Case> cases = {
      {"json", {}, {{"GREETING", bytes}}, "", R"(setting \"greeting\" cannot be shown as json)"},
      {"toml", {}, {{"GREETING", bytes}}, "", R"(setting \"greeting\" cannot be shown as toml)"},
      {"yaml", {}, {{"GREETING", bytes}}, "", R"(setting \"greeting\" cannot be shown as yaml)"},
      {"env", {}, {{"GREETING", bytes}}, "greeting=\"" + bytes + "\"\n", ""},
      {"json", {"a b,c"}, {}, "\"items\": [\n    \"a b\",\n    \"c\"\n  ]", ""},
      {"env", {"a,c"}, {}, "items=\"a c\"\n", ""},
      {"env", {"a b,c"}, {}, "", R"(the setting \"items\" cannot be shown as env)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format + (c.items.empty() ? "" : " -m " + c.items.front()));
    std::vector<std::string> args = {"config", "show", c.format};
    for (const auto& item : c.items) args.insert(args.end(), {"-m", item});
    Outcome o = Run(args, c.env);
    if (c.shows.empty()) {
      EXPECT_EQ(o.status, 1) << o.err;
      EXPECT_THAT(o.err, HasSubstr(c.error));
      // On failure nothing may reach standard output, so a caller that redirects it gets no
      // partial configuration.
      EXPECT_EQ(o.out, "");
    } else {
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_THAT(o.out, HasSubstr(c.shows));
    }
  }
}

TEST_F(CliIntegrationTest, AnInterruptEndsAConfigurationReadThatHangs) {
  // Opening a FIFO for reading waits for a writer that never comes.
  std::string fifo = (dir_ / "config.json").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // An operational command, the root, and a non-operational one must both stay interruptible while
  // they read the configuration.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"config", "show", "json"}}) {
    SCOPED_TRACE(args.empty() ? "daemon" : "config show");
    Demo demo(args, Env({{"CONFIG", fifo}}));
    // The program hangs before it prints, so there is no text to wait for; a fixed pause gives it
    // time to reach the open call.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    demo.Signal(SIGINT);
    Outcome o = demo.Wait();
    // 128 + 2 = 130 stands for an end by the signal itself. A command that failed in the normal
    // way would give 1, and a graceful stop 0.
    EXPECT_EQ(o.status, 128 + SIGINT) << o.err;
  }
}

// Both signals take the same way out: the run function returns, the post-run hook logs the stop,
// and the exit status is 0.
TEST_F(CliIntegrationTest, TerminationRunsPostRunHooksAndExitsZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Demo demo({"--log-level=info", "--log-format=keyvalue"}, Env());
    // Without this wait the signal could reach a program that is still starting, and the records
    // checked below might be missing.
    ASSERT_TRUE(demo.WaitForOut("ready", std::chrono::seconds(10)));
    demo.Signal(sig);
    Outcome o = demo.Wait();
    EXPECT_EQ(o.status, 0) << o.err;
    std::string name = sig == SIGTERM ? "terminated" : "interrupt";
    EXPECT_THAT(o.err, HasSubstr("msg=\"starting daemon\" command=demo version=1.0.6"));
    EXPECT_THAT(o.err, HasSubstr("msg=\"received signal\" signal=" + name));
    EXPECT_THAT(o.err, HasSubstr("msg=\"stopping daemon\" command=demo version=1.0.6"));
  }
}

// DEMO_SLOW_SHUTDOWN holds up the stop begun by SIGTERM, so that SIGINT arrives while it is still
// under way.
TEST_F(CliIntegrationTest, SecondSignalEndsAtOnceWithStatusOne) {
  Demo demo({}, Env({{"DEMO_SLOW_SHUTDOWN", "10"}}));
  ASSERT_TRUE(demo.WaitForOut("ready", std::chrono::seconds(10)));
  auto start = Clock::now();
  demo.Signal(SIGTERM);
  // Gives the program time to take the first signal and begin its shutdown before the second is
  // sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  demo.Signal(SIGINT);
  Outcome o = demo.Wait();
  EXPECT_EQ(o.status, 1);
  // The measured time includes the 300 ms pause. Staying below 5 seconds shows that the slow
  // shutdown was cut short.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  // Post-run hooks are skipped when the second signal ends the process.
  EXPECT_THAT(o.err, Not(HasSubstr("stopping daemon")));
}

// The first SIGUSR2 turns the server on, the second turns it off. Port 0 lets the system pick a
// free port, so tests running side by side do not collide; the record shows the address as given,
// not the port picked.
TEST_F(CliIntegrationTest, UserSignalTogglesProfilingServer) {
  Demo demo({"--debug-address=127.0.0.1:0", "--log-format=keyvalue"}, Env());
  ASSERT_TRUE(demo.WaitForOut("ready", std::chrono::seconds(10)));
  demo.Signal(SIGUSR2);
  // The record must be seen before the next signal is sent: two pending signals of the same kind
  // merge into one, and the server would be toggled once instead of twice.
  ASSERT_TRUE(demo.WaitForErr("starting pprof server", std::chrono::seconds(10)));
  demo.Signal(SIGUSR2);
  ASSERT_TRUE(demo.WaitForErr("stopped pprof server", std::chrono::seconds(10)));
  demo.Signal(SIGTERM);
  Outcome o = demo.Wait();
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.err, HasSubstr("msg=\"starting pprof server\" address=127.0.0.1:0"));
  EXPECT_THAT(o.err, Not(HasSubstr("unable to")));
  // Off before the end: stopping at SIGTERM logs nothing more.
  auto first = o.err.find("stopped pprof server");
  // Searching from one past the first match finds a second record, if there is one. `first` is
  // valid because the wait above has already seen the text.
  EXPECT_EQ(o.err.find("stopped pprof server", first + 1), std::string::npos);
}

// Here the server runs without any SIGUSR2, and SIGTERM has to stop it along with the daemon.
TEST_F(CliIntegrationTest, AutostartedServerStopsAtTermination) {
  Demo demo({"--debug-autostart", "--debug-address=127.0.0.1:0"}, Env());
  ASSERT_TRUE(demo.WaitForOut("ready", std::chrono::seconds(10)));
  ASSERT_TRUE(demo.WaitForErr("starting pprof server", std::chrono::seconds(10)));
  demo.Signal(SIGTERM);
  Outcome o = demo.Wait();
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.err, HasSubstr("stopping daemon"));
  EXPECT_THAT(o.err, HasSubstr("stopped pprof server"));
}

// A failed start is logged but still switches the state to on. The second SIGUSR2 therefore logs a
// stop instead of trying the address again, and the daemon keeps running throughout.
TEST_F(CliIntegrationTest, UnusableAddressStillCountsAsOn) {
  Demo demo({"--debug-address=not an address", "--log-format=keyvalue"}, Env());
  ASSERT_TRUE(demo.WaitForOut("ready", std::chrono::seconds(10)));
  demo.Signal(SIGUSR2);
  ASSERT_TRUE(demo.WaitForErr("unable to start pprof server", std::chrono::seconds(10)));
  demo.Signal(SIGUSR2);
  ASSERT_TRUE(demo.WaitForErr("stopped pprof server", std::chrono::seconds(10)));
  demo.Signal(SIGTERM);
  EXPECT_EQ(demo.Wait().status, 0);
}

TEST_F(CliIntegrationTest, OtherProgramTypesHaveNoProfiling) {
  // The profiling flags are not defined for this type, so the command line is rejected before the
  // flag's value matters.
  Outcome flag = Run({"--debug-address=x"}, {{"DEMO_TYPE", "tool"}});
  EXPECT_EQ(flag.status, 1);
  EXPECT_THAT(flag.err, HasSubstr("unknown flag: --debug-address"));

  Demo demo({"--log-level=info", "--log-format=keyvalue"}, Env({{"DEMO_TYPE", "tool"}}));
  ASSERT_TRUE(demo.WaitForOut("ready", std::chrono::seconds(10)));
  demo.Signal(SIGUSR2);
  // By default SIGUSR2 would end the process. The record shows that the program caught it and
  // merely logged it.
  ASSERT_TRUE(demo.WaitForErr("signal=\"user defined signal 2\"", std::chrono::seconds(10)));
  demo.Signal(SIGTERM);
  Outcome o = demo.Wait();
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.err, Not(HasSubstr("pprof")));
  EXPECT_THAT(o.err, Not(HasSubstr("starting daemon")));  // no daemon hooks
  EXPECT_THAT(o.err, Not(HasSubstr("stopping daemon")));
}

TEST_F(CliIntegrationTest, TraceRecordsShowSettingsAndAnnotations) {
  Write("home/.local/demo/demo.yaml", "greeting: file\n");
  // The flag asks for json and LOG_FORMAT for pretty. The settings record is itself written as
  // JSON and reports "format":"json", so the flag has won.
  Outcome o = Run({"--log-level=trace", "--log-format=json", "get"}, {{"LOG_FORMAT", "pretty"}});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr(R"("msg":"settings","settings":{"config":"","count":1,)"));
  // Keys are split at the delimiter into nested objects: log-file-path appears as log, then file,
  // then path.
  EXPECT_THAT(o.err, HasSubstr(R"("greeting":"file","items":[],"log":{"file":{"path":""},)"
                               R"("format":"json","level":"trace","target":"stderr"}})"));
  EXPECT_THAT(o.err, HasSubstr(R"("msg":"annotations","annotations":{"commonname":"demo",)"
                               R"("primary":"true","type":"service"})"));

  Outcome root = Run({"--log-level=debug", "--log-format=json", "--help"});
  EXPECT_EQ(root.err, "");  // help: no hooks, no records
  Demo demo({"--log-level=debug", "--log-format=json"}, Env());
  ASSERT_TRUE(demo.WaitForOut("ready", std::chrono::seconds(10)));
  demo.Signal(SIGTERM);
  Outcome daemon = demo.Wait();
  EXPECT_THAT(daemon.err, HasSubstr(R"("msg":"verbose version info","version_info":{)"));
  // The JSON format logs the signal as its number, 15 for SIGTERM, where the keyvalue format
  // writes "terminated".
  EXPECT_THAT(daemon.err, HasSubstr(R"("signal":15)"));
}

// Three texts leave "." without a partner. The abort comes while the framework is being created,
// so even `version` cannot run; the status is 128 + 6 = 134.
TEST_F(CliIntegrationTest, OddReplacerAbortsAtStartUp) {
  Outcome o = Run({"version"}, {{"DEMO_REPLACER", "-,_,."}});
  EXPECT_EQ(o.status, 128 + SIGABRT);
  EXPECT_THAT(o.err, HasSubstr("odd number of replacer texts"));
}

}  // namespace
