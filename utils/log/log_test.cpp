/*
 * Checks level names, rendered lines, forwarding to the default logger and fatal exits. Most tests
 * log through a handler that writes into a pipe and then read the text back, so arguments,
 * attributes and formatting are exercised together. A read must follow the writes it checks: the
 * pipe's write end stays open, so reading an empty pipe would block.
 */
#include "utils/log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

namespace jw::log {
namespace {

// Captures what the initial handler writes through a pipe.
class Capture {
 public:
  Capture() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Capture() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int fd() const { return fds_[1]; }
  // A single read takes what is in the pipe so far, up to 4096 bytes, so several records come back
  // as one string. An error gives an empty string.
  std::string Read() {
    char buf[4096];
    ssize_t n = ::read(fds_[0], buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  int fds_[2];
};

// Without the extra names -8 is shown relative to debug (-4 - 4, "DEBUG-4") and 12 relative to
// error (8 + 4, "ERROR+4").
TEST(LevelName, StandardExtraAndOffsets) {
  struct Case {
    Level level;
    bool extra;
    const char* name;
  } cases[] = {
      {LevelTrace, true, "TRACE"}, {LevelTrace, false, "DEBUG-4"}, {-6, true, "DEBUG-2"},
      {LevelDebug, true, "DEBUG"}, {LevelInfo, true, "INFO"},      {2, true, "INFO+2"},
      {LevelWarn, true, "WARN"},   {9, true, "ERROR+1"},           {LevelFatal, false, "ERROR+4"},
      {LevelFatal, true, "FATAL"},
  };
  for (const Case& c : cases) EXPECT_EQ(LevelName(c.level, c.extra), c.name) << c.level;
}

TEST(InitialHandler, PlainLineWithAttributesAndThreshold) {
  Capture out;
  Logger logger(NewInitialHandler(out.fd()));
  // Below the info threshold. The pattern has to match the whole captured text, so a line from
  // this call would fail the test.
  logger.Debug("hidden");
  logger.With("controller", "operation")
      .WithGroup("g")
      .Info("procedure command started", "pid", 42, "error", Error("boom now"));
  std::string line = out.Read();
  std::regex pattern(
      R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO procedure command started controller=operation g.pid=42 g.error="boom now"\n$)");
  EXPECT_TRUE(std::regex_match(line, pattern)) << line;
}

TEST(Logger, ValuesOfEveryKindRenderAsText) {
  Capture out;
  Logger logger(NewInitialHandler(out.fd(), LevelTrace));
  // The list is quoted because its text contains a space; map[x:1] has nothing that needs quoting.
  // The last argument is a key without a value and so ends up under !BADKEY.
  logger.Warn("kinds", "s", "", "b", true, "d", std::chrono::milliseconds(1500), "l",
              std::vector<std::string>{"a", "b"}, "m", std::map<std::string, int>{{"x", 1}},
              Attr{"grp", Value::Group({{"k", 1.5}})}, "dangling");
  std::string line = out.Read();
  EXPECT_NE(line.find(R"(WARN kinds s="" b=true d=1.5s l="[a b]" m=map[x:1] grp.k=1.5 !BADKEY=dangling)"),
            std::string::npos)
      << line;
}

TEST(Framework, ForwardsToTheCurrentDefault) {
  Capture first;
  Capture second;
  SetDefault(Logger(NewInitialHandler(first.fd())));
  Framework().Info("one");
  Logger bound = Framework().With("k", "v");  // bound to the default of now
  SetDefault(Logger(NewInitialHandler(second.fd())));
  Framework().Info("two");
  bound.Info("three");
  Trace("four", Logger(NewInitialHandler(second.fd(), LevelTrace)), "x", 1);
  std::string before = first.Read();
  EXPECT_NE(before.find("INFO one"), std::string::npos);
  EXPECT_NE(before.find("INFO three k=v"), std::string::npos);
  std::string after = second.Read();
  EXPECT_NE(after.find("INFO two"), std::string::npos);
  EXPECT_NE(after.find("DEBUG-4 four x=1"), std::string::npos);
}

TEST(FatalDeathTest, ExitCodeAndInitialLevelName) {
  EXPECT_EXIT(Fatal("bad", 3), ::testing::ExitedWithCode(3), "");
  EXPECT_EXIT(Fatal("bad", -2), ::testing::ExitedWithCode(1), "");
  // The default is replaced inside the statement, which runs in the child process, so the parent's
  // default stays as it was.
  EXPECT_EXIT(
      {
        SetDefault(Logger(NewInitialHandler(2)));
        Fatal("unable to read config", "error", Error("x"));
      },
      ::testing::ExitedWithCode(1), "ERROR\\+4 unable to read config error=x");
}

}  // namespace
}  // namespace jw::log
