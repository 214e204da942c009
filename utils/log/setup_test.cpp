/*
 * Drives the logging set-up from its string settings to the bytes that reach a file or a standard
 * stream. SetupLogger replaces the process default, so the tests log through Framework, Trace or
 * Fatal afterwards and read the target back. Each successful set-up leaves its handler as the
 * default for whatever runs next, which is why tests that log call SetupLogger first. Changes to
 * the umask and to the standard descriptors are process-wide too and are undone within the test.
 */
#include "utils/log/setup.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "utils/testing/files.h"

namespace jw::log {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the name has to be a writable array and not a
    // string literal.
    char name[] = "/tmp/jw-log-setup-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const char* name) const { return path_ / name; }

 private:
  fs::path path_;
};

TEST(ParseLogLevel, NamesInAnyCase) {
  struct Case {
    const char* value;
    Level level;
  } cases[] = {
      {"trace", LevelTrace}, {"debug", LevelDebug}, {"info", LevelInfo},    {"INFO", LevelInfo},
      {"warn", LevelWarn},   {"Warn", LevelWarn},   {"WARNING", LevelWarn}, {"error", LevelError},
  };
  for (const Case& c : cases) {
    Result<Level> level = ParseLogLevel(c.value);
    ASSERT_TRUE(level.has_value()) << c.value;
    EXPECT_EQ(*level, c.level) << c.value;
  }
  // Fatal is a level for records but not a setting. The trailing space in "info " is not trimmed,
  // and the message repeats the value exactly as it was given.
  for (const char* bad : {"fatal", "", "Verbose", "info "}) {
    Result<Level> level = ParseLogLevel(bad);
    ASSERT_FALSE(level.has_value()) << bad;
    EXPECT_EQ(level.error().Message(), std::string("unknown log level: ") + bad);
  }
}

TEST(SetupLogger, RejectsBadSettingsInOrder) {
  TempDir dir;
  // The parent directory "none" is never created. Opening with O_CREAT makes the file but no
  // directories, so the open fails.
  std::string missing_dir = (dir / "none" / "agent.log").string();
  // The rows pin the order level, target, format by combining several bad values and expecting the
  // error of the earliest check. They also show that letter case is ignored for levels ("Debug"
  // passes) but matters for formats and targets ("JSON" and "STDERR" fail).
  struct Case {
    const char* level;
    const char* format;
    const char* target;
    std::string path;
    std::string error;
  } cases[] = {
      {"fatal", "json", "stderr", "", "unknown log level: fatal"},
      {"", "json", "stderr", "", "unknown log level: "},
      {"Debug", "JSON", "stderr", "", "unknown log format: JSON"},
      {"info", "pretty", "file", "", "log file path required, but was: "},
      {"info", "pretty", "syslog", "", "unknown log target defined"},
      {"info", "pretty", "STDERR", "", "unknown log target defined"},
      {"info", "yaml", "syslog", "", "unknown log target defined"},  // target first
      {"bogus", "yaml", "syslog", "", "unknown log level: bogus"},   // then level before all
      {"info", "json", "file", missing_dir, "open " + missing_dir + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    Result<void> result = SetupLogger(c.level, c.format, c.target, c.path);
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_EQ(result.error().Message(), c.error);
  }
}

TEST(SetupLogger, FileTargetAppendsAndKeepsTheFormat) {
  TempDir dir;
  struct Case {
    const char* format;
    std::string first_line_start;
  } cases[] = {
      {"json", R"({"time":")"},
      {"text", "time="},
      {"keyvalue", "time="},
      {"pretty", ""},  // a file gets no colour
  };
  mode_t old_mask = ::umask(0);
  for (const Case& c : cases) {
    fs::path path = dir / c.format;
    {
      // The inner block closes the stream, which flushes the line to disk before the logger opens
      // the same file.
      std::ofstream earlier(path);
      earlier << "earlier line\n";
    }
    ASSERT_TRUE(SetupLogger("warning", c.format, "file", path.string()).has_value());
    Framework().Info("hidden");
    Framework().Warn("starting daemon", "version", "1.0.6");
    std::string text = jw::testing::ReadFileText(path);
    EXPECT_THAT(text, ::testing::StartsWith("earlier line\n" + c.first_line_start)) << c.format;
    EXPECT_THAT(text, ::testing::HasSubstr("starting daemon")) << c.format;
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("hidden"))) << c.format;
    // One newline from the earlier line and one from the warning: the file was not truncated, and
    // the info record was dropped.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << c.format;
  }
  ::umask(old_mask);
}

TEST(SetupLogger, NewFileIsPrivateToOwnerAndGroupAndPlain) {
  TempDir dir;
  fs::path path = dir / "agent.log";
  // With the mask cleared the file gets exactly the mode passed to open. A mask of 022 would turn
  // 0660 into 0640 and fail the comparison.
  mode_t old_mask = ::umask(0);
  Result<void> result = SetupLogger("trace", "pretty", "file", path.string());
  ::umask(old_mask);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0660));
  Trace("traced");
  Framework().Error("failed", "error", Error("boom"));
  std::string text = jw::testing::ReadFileText(path);
  EXPECT_THAT(text, ::testing::HasSubstr(" TRC "));
  EXPECT_THAT(text, ::testing::HasSubstr(" ERR "));
  EXPECT_THAT(text, ::testing::HasSubstr(" error=boom"));
  // Pretty output starts its colour sequences with the escape byte, so its absence shows that
  // colour was off for a regular file.
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("\x1b")));
}

TEST(SetupLoggerDeathTest, FatalRecordReachesTheFileAndSetsTheCode) {
  TempDir dir;
  fs::path path = dir / "agent.log";
  // The statement runs in a child process, and the parent reads the file once the child has ended.
  // Code 99 keeps a failed set-up apart from the expected 3.
  EXPECT_EXIT(
      {
        if (!SetupLogger("error", "json", "file", path.string())) ::_exit(99);
        Fatal("unable to stop command", 3, Framework(), "command", "agent");
      },
      ::testing::ExitedWithCode(3), "");
  std::string text = jw::testing::ReadFileText(path);
  EXPECT_THAT(text, ::testing::HasSubstr(R"("level":"FATAL")"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("msg":"unable to stop command","command":"agent"})"));
}

TEST(SetupLogger, StandardStreamTargets) {
  struct Case {
    const char* target;
    int fd;
  } cases[] = {{"stdout", STDOUT_FILENO}, {"stderr", STDERR_FILENO}};
  for (const Case& c : cases) {
    TempDir dir;
    fs::path path = dir / "captured";
    int capture = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(capture, 0);
    // Keeps a second descriptor for the real stream, so that it can be put back after the capture
    // file has taken over its number.
    int saved = ::dup(c.fd);
    ::dup2(capture, c.fd);
    // The result is only stored here. An ASSERT that failed at this point would return from the
    // test with the stream still redirected.
    Result<void> result = SetupLogger("info", "keyvalue", c.target, "");
    Framework().Info("to the stream", "target", c.target);
    ::dup2(saved, c.fd);
    ::close(saved);
    ::close(capture);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(std::regex_match(
        jw::testing::ReadFileText(path),
        std::regex(std::string(R"(time=\S+ level=INFO source=\S+ msg="to the stream" target=)") +
                   c.target + "\n")))
        << jw::testing::ReadFileText(path);
  }
}

}  // namespace
}  // namespace jw::log
