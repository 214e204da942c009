/*
 * Checks the json, keyvalue and pretty handlers by the bytes they write. Most tests point a
 * handler at an unlinked temporary file, log to it, read the file back and compare whole lines,
 * parts of them or the parsed JSON. Render hands over a record with a fixed time, so its line can
 * be predicted exactly; tests that log through Logger get the clock's time and match only the
 * rest. The local zone is set during static initialization, before a test formats a time. The last
 * test needs no handler and checks the choice of colour on a pseudo-terminal and a plain file.
 */
#include "utils/log/handler.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "utils/testing/json_keys.h"

namespace jw::log {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Fixed times below are written in a zone of UTC+01:30, so the offset and the
// local wall time are both checked.
const bool kZoneSet = [] {
  ::setenv("TZ", "JWT-01:30", 1);
  ::tzset();
  // The lambda returns a value only so that it can run as an initializer. POSIX counts TZ offsets
  // westward, so "-01:30" means 01:30 ahead of UTC, and 21:25:32Z becomes 22:55:32.
  return true;
}();

// 2026-12-13T21:25:32Z, shown as 2026-12-13T22:55:32+01:30.
const auto kSecond = std::chrono::system_clock::time_point(seconds(1797197132));

// A file that collects what a handler writes (a pipe would fill up).
class CaptureFile {
 public:
  CaptureFile() {
    // mkstemp fills in the X's in place, so the name must be a writable array. It is unlinked at
    // once, so the file vanishes when its descriptor closes, even if the test process dies first.
    char name[] = "/tmp/jw-log-test-XXXXXX";
    fd_ = ::mkstemp(name);
    EXPECT_GE(fd_, 0);
    ::unlink(name);
  }
  ~CaptureFile() { ::close(fd_); }
  int fd() const { return fd_; }
  // Reads with pread from its own offset, because the descriptor's file position is where the
  // handler's next write lands. A read error ends the loop like the end of the file does.
  std::string Contents() const {
    std::string out;
    char buf[65536];
    for (off_t offset = 0;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, offset);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
      offset += n;
    }
  }

 private:
  int fd_ = -1;
};

// Splits at line feeds and drops them. Text after the last one is not returned but fails the
// expectation: "a\nb" yields only "a", with start at 2 and a size of 3. Empty text yields no lines
// and passes.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "unterminated last line";
  return lines;
}

using HandlerFactory = std::shared_ptr<const Handler> (*)(int, Level);

// Gives the pretty handler the two-parameter signature of HandlerFactory; a default argument is
// not part of a function's type, so NewPrettyHandler itself would not fit.
std::shared_ptr<const Handler> NewColouredPretty(int fd, Level min_level) {
  return NewPrettyHandler(fd, min_level, /*colour=*/true);
}

// The location travels with the line so that a test can build its expected text from the same
// file, line and function.
struct Rendered {
  std::string line;
  std::source_location where;
};

// Hands one record with a fixed time to `handler` (already derived as wanted)
// and returns the line without its line feed.
Rendered Render(const CaptureFile& out, const std::shared_ptr<const Handler>& handler, Level level,
                std::string message, Attrs attrs, nanoseconds after_second = milliseconds(48)) {
  // Evaluated here, so it names this line of Render and not the test that called it. Expected
  // texts must therefore use the returned location.
  std::source_location where = std::source_location::current();
  handler->Handle(
      Record{kSecond + after_second, level, std::move(message), where, std::move(attrs)});
  std::vector<std::string> lines = Lines(out.Contents());
  // The whole file is read, so each call needs a fresh CaptureFile: a second record in the same
  // one would fail here.
  EXPECT_EQ(lines.size(), 1u);
  return {lines.empty() ? "" : lines.back(), where};
}

// Besides the plain kinds it holds the group edge cases: the empty groups "none" and "hollow" must
// leave no trace, and the group with an empty key must put "inline" beside its siblings.
Attrs EveryKind() {
  return MakeAttrs("s", "say \"hi\"\n", "empty", "", "n", -3, "u", 7u, "f", 1.5, "b", true, "d",
                   milliseconds(1500), "err", Error("boom now"), "sig", Value::Signal(SIGTERM),
                   "sig2", Value::Signal(SIGUSR2), "list", std::vector<int>{1, 2}, "m",
                   std::map<std::string, std::string>{{"x", "y"}}, "t", kSecond, "nil", nullptr,
                   Attr{"g", Value::Group(MakeAttrs("k", 1, Attr{"none", Value::Group({})}))},
                   Attr{"", Value::Group(MakeAttrs("inline", 2))},
                   Attr{"hollow", Value::Group({})});
}

TEST(JSONHandler, RecordLayoutAndValueKinds) {
  CaptureFile out;
  Rendered r =
      Render(out, NewJSONHandler(out.fd(), LevelInfo), LevelInfo, "reconcile started", EveryKind());
  // Doubled braces are fmt's escape for literal ones; the three single pairs take function, file
  // and line. The first two are dumped as JSON, which adds the quotes and escapes. The duration of
  // 1500 ms is expected as 1500000000 ns.
  std::string expected = fmt::format(
      R"({{"time":"2026-12-13T22:55:32.048+01:30","level":"INFO","source":{{"function":{},)"
      R"("file":{},"line":{}}},"msg":"reconcile started","s":"say \"hi\"\n","empty":"","n":-3,)"
      R"("u":7,"f":1.5,"b":true,"d":1500000000,"err":"boom now","sig":15,"sig2":12,)"
      R"("list":[1,2],"m":{{"x":"y"}},"t":"2026-12-13T22:55:32+01:30","nil":null,)"
      R"("g":{{"k":1}},"inline":2}})",
      nlohmann::json(r.where.function_name()).dump(), nlohmann::json(r.where.file_name()).dump(),
      r.where.line());
  // Comparing text rather than parsed values also pins the order of the keys and the spelling of
  // the numbers.
  EXPECT_EQ(r.line, expected);
  EXPECT_TRUE(nlohmann::json::accept(r.line));
}

TEST(JSONHandler, StringsAreEscapedAndValidUTF8) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\ \n\r\t\x01\x7f", R"("q\"b\\ \n\r\t\u0001\u007f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
      {"overlong\xc0\xaf", R"("overlong\ufffd\ufffd")"},
      {"surrogate\xed\xa0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    CaptureFile out;
    Logger(NewJSONHandler(out.fd(), LevelInfo)).Info(c.in, "v", c.in);
    std::string line = out.Contents();
    // The same input serves as message and attribute value, so both paths must escape alike. The
    // closing "}\n" ties the match to the end of the record.
    EXPECT_THAT(line, ::testing::HasSubstr(R"("msg":)" + c.out + R"(,"v":)" + c.out + "}\n"));
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  }
}

// Only trailing zeros go: 100 ns is .000000100 in nine digits and is written as .0000001, while a
// whole second loses the point as well.
TEST(JSONHandler, TimeKeepsUpToNineDigitsWithoutTrailingZeros) {
  struct Case {
    nanoseconds after;
    const char* time;
  } cases[] = {
      {nanoseconds(0), "2026-12-13T22:55:32+01:30"},
      {milliseconds(48), "2026-12-13T22:55:32.048+01:30"},
      {nanoseconds(123456789), "2026-12-13T22:55:32.123456789+01:30"},
      {nanoseconds(100), "2026-12-13T22:55:32.0000001+01:30"},
  };
  for (const Case& c : cases) {
    CaptureFile out;
    Rendered r = Render(out, NewJSONHandler(out.fd(), LevelInfo), LevelInfo, "m", {}, c.after);
    EXPECT_EQ(nlohmann::json::parse(r.line)["time"], c.time);
  }
}

// A group is written once something is in it, whether from With or from the record. In "nested
// without record attrs", g stays because of c, while h, which received nothing, is left out.
TEST(JSONHandler, WithAttrsAndGroupsNest) {
  struct Case {
    const char* name;
    std::function<Logger(Logger)> derive;
    Attrs record;
    const char* tail;  // what follows "msg":"m"
  } cases[] = {
      {"with", [](Logger l) { return l.With("a", 1); }, MakeAttrs("b", 2), R"(,"a":1,"b":2})"},
      {"group", [](Logger l) { return l.WithGroup("g"); }, MakeAttrs("b", 2), R"(,"g":{"b":2}})"},
      {"empty group left out", [](Logger l) { return l.WithGroup("g"); }, {}, "}"},
      {"unnamed group ignored", [](Logger l) { return l.WithGroup(""); }, MakeAttrs("b", 2),
       R"(,"b":2})"},
      {"nested", [](Logger l) { return l.With("a", 1).WithGroup("g").With("c", 3).WithGroup("h"); },
       MakeAttrs("b", 2), R"(,"a":1,"g":{"c":3,"h":{"b":2}}})"},
      {"nested without record attrs",
       [](Logger l) { return l.With("a", 1).WithGroup("g").With("c", 3).WithGroup("h"); },
       {},
       R"(,"a":1,"g":{"c":3}})"},
      {"group opened by with",
       [](Logger l) { return l.WithGroup("g").WithGroup("h").With("c", 3); },
       {},
       R"(,"g":{"h":{"c":3}}})"},
  };
  for (const Case& c : cases) {
    CaptureFile out;
    Logger derived = c.derive(Logger(NewJSONHandler(out.fd(), LevelInfo)));
    std::string line = Render(out, derived.handler(), LevelInfo, "m", c.record).line;
    // The tails include the closing braces, so a group left open or closed twice fails.
    EXPECT_THAT(line, ::testing::EndsWith(std::string(R"("msg":"m")") + c.tail)) << c.name;
    EXPECT_TRUE(nlohmann::json::accept(line)) << c.name;
  }
}

// The json and keyvalue names count from the nearest named level at or below, or down from DEBUG:
// -9 is 5 below -4, hence DEBUG-5. Pretty labels stop at TRC and FTL instead.
TEST(Handlers, LevelNamesAndThreshold) {
  struct Case {
    Level level;
    const char* name;
    const char* label;
  } cases[] = {
      {-9, "DEBUG-5", "\x1b[95mTRC\x1b[0m"},
      {LevelTrace, "TRACE", "\x1b[95mTRC\x1b[0m"},
      {-7, "DEBUG-3", "DBG-3"},
      {LevelDebug, "DEBUG", "DBG"},
      {-2, "DEBUG+2", "DBG+2"},
      {LevelInfo, "INFO", "\x1b[92mINF\x1b[0m"},
      {1, "INFO+1", "\x1b[92mINF+1\x1b[0m"},
      {LevelWarn, "WARN", "\x1b[93mWRN\x1b[0m"},
      {5, "WARN+1", "\x1b[93mWRN+1\x1b[0m"},
      {LevelError, "ERROR", "\x1b[91mERR\x1b[0m"},
      {9, "ERROR+1", "\x1b[91mERR+1\x1b[0m"},
      {LevelFatal, "FATAL", "\x1b[91mFTL\x1b[0m"},
      {20, "ERROR+12", "\x1b[91mFTL\x1b[0m"},
  };
  for (const Case& c : cases) {
    CaptureFile json, kv, pretty;
    // The threshold is LevelTrace - 2, or -10, so that the lowest case, -9, still gets through.
    EXPECT_EQ(nlohmann::json::parse(
                  Render(json, NewJSONHandler(json.fd(), LevelTrace - 2), c.level, "m", {})
                      .line)["level"],
              c.name);
    EXPECT_THAT(Render(kv, NewKeyValueHandler(kv.fd(), LevelTrace - 2), c.level, "m", {}).line,
                ::testing::HasSubstr(std::string(" level=") + c.name + " "));
    // The label is matched between the reset that ends the time and the dim code that starts the
    // source, so DBG is also shown to carry no colour of its own.
    EXPECT_THAT(
        Render(pretty, NewPrettyHandler(pretty.fd(), LevelTrace - 2), c.level, "m", {}).line,
        ::testing::HasSubstr(std::string("\x1b[0m ") + c.label + " \x1b[2m"));
  }

  for (HandlerFactory make : {&NewJSONHandler, &NewKeyValueHandler, &NewColouredPretty}) {
    CaptureFile out;
    Logger logger(make(out.fd(), LevelWarn));
    EXPECT_FALSE(logger.Enabled(LevelInfo));
    EXPECT_TRUE(logger.Enabled(LevelWarn));
    // Logging through derived loggers checks that With and WithGroup keep the threshold of the
    // handler they started from.
    logger.With("a", 1).Info("hidden");
    logger.WithGroup("g").Warn("shown");
    std::vector<std::string> lines = Lines(out.Contents());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::HasSubstr("shown"));
  }
}

// Attributes added before WithGroup keep their bare keys, later ones get "g.", and the record's
// own group g nests to "g.g.k". With zero nanoseconds the time still shows .000, since this format
// has three fixed digits.
TEST(KeyValueHandler, RecordLayoutQuotingAndGroups) {
  CaptureFile out;
  Logger logger = Logger(NewKeyValueHandler(out.fd(), LevelInfo))
                      .With("a", 1, "odd key", "x=y")
                      .WithGroup("g")
                      .With("c", 3);
  Rendered r =
      Render(out, logger.handler(), LevelWarn, "reconcile started", EveryKind(), seconds(0));
  std::string expected = fmt::format(
      R"(time=2026-12-13T22:55:32.000+01:30 level=WARN source={}:{} msg="reconcile started" )"
      R"(a=1 "odd key"="x=y" g.c=3 g.s="say \"hi\"\n" g.empty="" g.n=-3 g.u=7 g.f=1.5 g.b=true )"
      R"(g.d=1.5s g.err="boom now" g.sig=terminated g.sig2="user defined signal 2" g.list="[1 2]" )"
      R"(g.m=map[x:y] g.t=2026-12-13T22:55:32.000+01:30 g.nil=<nil> g.g.k=1 g.inline=2)",
      r.where.file_name(), r.where.line());
  EXPECT_EQ(r.line, expected);
}

TEST(PrettyHandler, RecordLayoutAndColours) {
  CaptureFile out;
  Logger logger = Logger(NewPrettyHandler(out.fd(), LevelInfo)).With("operation", "ns/a");
  Rendered r = Render(out, logger.WithGroup("g").handler(), LevelInfo, "reconcile started",
                      MakeAttrs("error", Error("boom now"), "sig", Value::Signal(SIGINT), "n", 2));
  // The source is cut to its last directory and file name. "operation" was added before the group
  // and so has no "g." prefix, and the error's value alone is red.
  std::string expected = fmt::format(
      "\x1b[2m12-13|22:55:32.048\x1b[0m \x1b[92mINF\x1b[0m \x1b[2mlog/handler_test.cpp:{}\x1b[0m "
      "reconcile started \x1b[2moperation=\x1b[0mns/a "
      "\x1b[2mg.error=\x1b[0m\x1b[91m\"boom now\"\x1b[0m \x1b[2mg.sig=\x1b[0minterrupt "
      "\x1b[2mg.n=\x1b[0m2",
      r.where.line());
  EXPECT_EQ(r.line, expected);
}

TEST(Handlers, SourceIsTheCallerOfTheLogger) {
  CaptureFile json, kv;
  Logger(NewJSONHandler(json.fd(), LevelInfo)).Info("here");
  // Must stay directly below the logging call, as it derives that call's line from its own.
  int line = __LINE__ - 1;
  Trace("traced", Logger(NewKeyValueHandler(kv.fd(), LevelTrace)).With("k", "v"));
  int trace_line = __LINE__ - 1;
  nlohmann::json record = nlohmann::json::parse(json.Contents());
  EXPECT_EQ(record["source"]["line"], line);
  EXPECT_THAT(record["source"]["file"].get<std::string>(), ::testing::EndsWith("handler_test.cpp"));
  // gtest compiles the body of a TEST into a method called TestBody, which is thus the calling
  // function.
  EXPECT_THAT(record["source"]["function"].get<std::string>(), ::testing::HasSubstr("TestBody"));
  std::regex expected(fmt::format(
      R"(time=\S+ level=TRACE source=\S+/handler_test\.cpp:{} msg=traced k=v\n)", trace_line));
  EXPECT_TRUE(std::regex_match(kv.Contents(), expected)) << kv.Contents();
}

// Moves on by one character after a hit, so overlapping matches count. A run of 301 x's holds the
// 300-character payload twice, which lets the test below notice even one stray x.
size_t Count(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

TEST(Handlers, ConcurrentRecordsStayWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 2000;
  const std::string payload(300, 'x');
  struct Format {
    HandlerFactory make;
    std::string start;
    std::string end;
  } formats[] = {
      {&NewJSONHandler, "{\"time\":", payload + "\"}"},
      {&NewKeyValueHandler, "time=", payload},
      {&NewColouredPretty, "\x1b[2m", payload},
  };
  for (const Format& format : formats) {
    CaptureFile out;
    Logger base(format.make(out.fd(), LevelInfo));
    {
      // The inner block ends the life of the jthreads, whose destructors join, so the file is read
      // only after the last record is written.
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
          Logger logger =
              base.With("thread", fmt::format("worker-{}", t));  // derived handlers share the lock
          for (int i = 0; i < kRecords; ++i) logger.Info("tick", "i", i, "payload", payload);
        });
      }
    }
    std::vector<std::string> lines = Lines(out.Contents());
    // 8 threads with 2000 records each make 16000 lines; fewer would mean lost records or lost
    // line feeds.
    ASSERT_EQ(lines.size(), size_t{kThreads * kRecords});
    std::map<char, int> per_thread;  // by the thread's digit
    for (const std::string& line : lines) {
      ASSERT_TRUE(line.starts_with(format.start) && line.ends_with(format.end) &&
                  Count(line, "tick") == 1 && Count(line, payload) == 1)
          << line;
      // "worker-" has 7 characters, so this picks the digit after it. One character identifies a
      // thread only while kThreads is at most 10.
      ++per_thread[line[line.find("worker-") + 7]];
    }
    EXPECT_EQ(per_thread.size(), size_t{kThreads});
    for (const auto& [thread, count] : per_thread) EXPECT_EQ(count, kRecords) << thread;
  }
}

// A collector refuses or drops a record with a key twice: the record's own
// keys win, and attributes beside them are renamed alike in every record,
// whether the record has a code location or not.
TEST(Handlers, RecordKeysAppearOnceInEveryRecord) {
  // "level" sits in a group without a name, which puts it at the top level, so it must be renamed
  // too. "source" inside g clashes with nothing and keeps its key.
  Attrs attrs =
      MakeAttrs("msg", "attribute", "time", 1, Attr{"", Value::Group(MakeAttrs("level", 2))},
                Attr{"g", Value::Group(MakeAttrs("source", "nested"))});
  for (bool located : {true, false}) {
    CaptureFile json, kv;
    // A default-constructed location stands for a record without one. The record then has no
    // "source" of its own, yet the attribute must still become "attr.source".
    std::source_location where = located ? std::source_location::current() : std::source_location();
    Record record{kSecond, LevelInfo, "m", where, attrs};
    NewJSONHandler(json.fd(), LevelInfo)->WithAttrs(MakeAttrs("source", "ns_op"))->Handle(record);
    NewKeyValueHandler(kv.fd(), LevelInfo)->WithAttrs(MakeAttrs("source", "ns_op"))->Handle(record);

    std::string line = Lines(json.Contents()).at(0);
    // Duplicates are looked for in the raw line because nlohmann's parse keeps a single value per
    // key and would hide them.
    auto duplicates = jw::testing::DuplicateKeys(line);
    ASSERT_TRUE(duplicates.has_value()) << line;
    EXPECT_THAT(*duplicates, ::testing::IsEmpty()) << line;
    nlohmann::json parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed["attr.source"], "ns_op") << line;
    EXPECT_EQ(parsed["attr.msg"], "attribute");
    EXPECT_EQ(parsed["attr.time"], 1);
    EXPECT_EQ(parsed["attr.level"], 2);
    EXPECT_EQ(parsed["g"]["source"], "nested");
    EXPECT_EQ(parsed["msg"], "m");
    EXPECT_EQ(parsed.contains("source"), located);
    if (located) {
      EXPECT_TRUE(parsed["source"].is_object());
    }

    EXPECT_THAT(kv.Contents(),
                ::testing::EndsWith(" msg=m attr.source=ns_op attr.msg=attribute attr.time=1 "
                                    "attr.level=2 g.source=nested\n"));
  }
}

TEST(PrettyHandler, PlainWithoutColour) {
  CaptureFile coloured, plain;
  Attrs attrs = MakeAttrs("error", Error("boom"), "n", 2);
  std::string with =
      Render(coloured, NewPrettyHandler(coloured.fd(), LevelInfo, true), LevelWarn, "m", attrs)
          .line;
  // The attribute added with WithAttrs is rendered ahead of the record, so this covers that path
  // without colour as well.
  std::string without =
      Render(plain, NewPrettyHandler(plain.fd(), LevelInfo, false)->WithAttrs(MakeAttrs("k", "v")),
             LevelWarn, "m", attrs)
          .line;
  EXPECT_THAT(with, ::testing::HasSubstr("\x1b["));
  EXPECT_THAT(without, ::testing::Not(::testing::HasSubstr("\x1b")));
  EXPECT_TRUE(std::regex_match(
      without,
      std::regex(R"(12-13\|22:55:32\.048 WRN log/handler_test\.cpp:\d+ m k=v error=boom n=2)")))
      << without;
}

TEST(WantsColour, OnlyOnATerminalWithoutNoColor) {
  // A pseudo-terminal lets the test run where no real terminal is attached; O_NOCTTY keeps it from
  // becoming the controlling terminal of the process.
  int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  CaptureFile file;
  struct Case {
    int fd;
    const char* no_color;
    bool want;
  } cases[] = {
      {terminal, nullptr, true},   {terminal, "", true},   {terminal, "1", false},
      {file.fd(), nullptr, false}, {file.fd(), "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WantsColour(c.fd, c.no_color), c.want)
        << (c.fd == terminal ? "terminal" : "file")
        << " NO_COLOR=" << (c.no_color ? c.no_color : "(unset)");
  }
  ::close(terminal);
}

}  // namespace
}  // namespace jw::log
