/*
 * Checks the two output parsers against tables of raw text and expected results, then checks
 * ParseOutput of a run against real files in a temporary log directory. The tables go through
 * CheckRows, which hands the bytes straight to a parser, so they need neither a file nor a
 * process. The fixture tests build a run from a bare PID without starting anything, write its
 * standard output file by hand where they need one, and read it back.
 */
#include "procedure/output.h"

#include <gtest/gtest.h>

#include <functional>

#include "procedure/procedure.h"
#include "procedure/test_support.h"

namespace jw::procedure {
namespace {

// The input is a std::string and not a C string because some rows hold NUL bytes. The expected
// values are a bare pointer, so that absent (nullptr) and an empty object ("{}") stay distinct;
// the text behind it must live until CheckRows returns.
struct Row {
  std::string stdout_bytes;
  ResultStatus status;
  std::string message;
  const char* values;  // expected JSON, nullptr: absent
};

// Both formats share these checks, so the parser is a parameter. Every row must also give back
// both streams byte for byte, whatever its status: unreadable output is still kept in Stdout.
void CheckRows(const std::vector<Row>& rows,
               const std::function<Output(std::string, std::string)>& parse) {
  for (const Row& row : rows) {
    // Adds the row's input to each failure message; without it a failed row of a long table could
    // not be told from the others.
    SCOPED_TRACE(row.stdout_bytes);
    // The byte 0xff can occur in no valid UTF-8 text. As standard error it must come through
    // unchanged and must not turn a readable standard output into "NotParsable".
    Output out = parse(row.stdout_bytes, "err\xff bytes");
    EXPECT_EQ(out.Status, row.status);
    EXPECT_EQ(out.Message, row.message);
    EXPECT_EQ(out.Stdout, row.stdout_bytes);
    EXPECT_EQ(out.Stderr, "err\xff bytes");
    // The streamed dump() is evaluated only when the expectation fails, that is when Values is
    // present, so the empty optional is never dereferenced.
    if (row.values == nullptr) {
      EXPECT_FALSE(out.Values.has_value()) << out.Values->dump();
      continue;
    }
    // A failed ASSERT returns from CheckRows and so ends the table: the lines below dereference
    // Values, and the remaining rows are then not checked.
    ASSERT_TRUE(out.Values.has_value());
    EXPECT_TRUE(out.Values->is_object());
    // As text, so that an integer that became a double (3 written as 3.0) shows.
    EXPECT_EQ(out.Values->dump(), nlohmann::json::parse(row.values).dump());
  }
}

// The rows go from unreadable text over a missing or unknown status to the three known ones.
// Member names match in any letter case but status values only exactly: "STATUS":"success"
// succeeds, while "status":"Success" is "NoStatus". Values come from the "ovix" member alone, and
// one that is not an object, such as "text" or 3, counts as absent and does not make the output
// unreadable.
TEST(ParseOutput, ExecFormat) {
  // Written with escapes and not as a raw string, which would keep \xff as four characters instead
  // of one invalid byte. The rest of the object is well formed, so only the encoding can make it
  // unreadable.
  const std::string bad_utf8 = "{\"status\":\"success\",\"reason\":\"\xff\"}";
  // Integers stay exact up to 64 bits: 18446744073709551615 is the largest unsigned one and is
  // kept, while the 30-digit number becomes the double 1.2345678901234568e29. The rows with a NUL
  // byte pass a length, since a string made from the bare literal would end at the NUL: 20
  // characters of JSON and one NUL make 21.
  CheckRows(
      {
          {"", "unknown", "NoOutput", nullptr},
          {"\n", "failure", "NotParsable", nullptr},
          {" \t\r\n", "failure", "NotParsable", nullptr},
          {"not json", "failure", "NotParsable", nullptr},
          {R"({"status":"success")", "failure", "NotParsable", nullptr},
          {R"({"status":"success"} trailing)", "failure", "NotParsable", nullptr},
          {R"({"status":"success"}{"status":"success"})", "failure", "NotParsable", nullptr},
          {"log line\n{\"status\":\"success\"}", "failure", "NotParsable", nullptr},
          {"\xEF\xBB\xBF{\"status\":\"success\"}", "failure", "NotParsable", nullptr},
          {bad_utf8, "failure", "NotParsable", nullptr},
          {"[]", "failure", "NotParsable", nullptr},
          {"\"success\"", "failure", "NotParsable", nullptr},
          {"42", "failure", "NotParsable", nullptr},
          {R"({"status":5})", "failure", "NotParsable", nullptr},
          {R"({"status":"success","reason":["x"]})", "failure", "NotParsable", nullptr},
          {R"({"status":"success","values":[]})", "failure", "NotParsable", nullptr},
          {R"({"status":"success","values":"x"})", "failure", "NotParsable", nullptr},
          {R"({"status":"success","values":{"ovix":{"n":1e400}}})", "failure", "NotParsable",
           nullptr},
          // Numbers in members that are not used are never converted.
          {R"({"status":"success","values":{"other":-1e400}})", "success", "", nullptr},
          {R"({"status":"success","values":{"ovix":{"a":1},"other":[1e999]}})", "success", "",
           R"({"a":1})"},
          {"null", "unknown", "NoStatus", nullptr},
          {R"({"reason":"x","values":{"ovix":{"a":1}}})", "unknown", "NoStatus", nullptr},
          {R"({"status":"Success","reason":"x"})", "unknown", "NoStatus", nullptr},
          {R"({"status":"done"})", "unknown", "NoStatus", nullptr},
          {R"({"status":null,"reason":"x"})", "unknown", "NoStatus", nullptr},
          {R"({"status":"success"})", "success", "", nullptr},
          {" \n{\"status\":\"success\",\"reason\":\"ok\"}\n\t", "success", "ok", nullptr},
          {R"({"status":"success","reason":null,"values":null})", "success", "", nullptr},
          {R"({"STATUS":"success","Reason":"r","VALUES":{"ovix":{"a":1}}})", "success", "r",
           R"({"a":1})"},
          {"{\"\xC5\xBFtatus\":\"success\"}", "success", "", nullptr},  // long s folds to s
          {R"({"status":"success","reason":"done","values":{"ovix":{"a":1,"b":"x","c":[1,{"d":2.5}],"e":null,"f":true},"other":2}})",
           "success", "done", R"({"a":1,"b":"x","c":[1,{"d":2.5}],"e":null,"f":true})"},
          {R"({"status":"success","values":{"ovix":{"big":123456789012345678901234567890,"u":18446744073709551615}}})",
           "success", "", R"({"big":1.2345678901234568e29,"u":18446744073709551615})"},
          // Integers stay exact, also beyond 2^53; other numbers stay doubles.
          {R"({"status":"success","values":{"ovix":{"n":3,"m":-3,"b":9007199254740993,"f":3.0,"g":0.1,"e":2e3,"o":{"l":[1,-9223372036854775808]}}}})",
           "success", "",
           R"({"n":3,"m":-3,"b":9007199254740993,"f":3.0,"g":0.1,"e":2000.0,"o":{"l":[1,-9223372036854775808]}})"},
          {R"({"status":"success","values":{"ovix":{}}})", "success", "", "{}"},
          {R"({"status":"success","reason":"r","values":{"ovix":"text"}})", "success", "r",
           nullptr},
          {R"({"status":"success","values":{"ovix":null}})", "success", "", nullptr},
          {R"({"status":"success","ignored":1e400})", "success", "", nullptr},
          {R"({"status":"success","ignored":1e400x})", "failure", "NotParsable", nullptr},
          // Exactly one value: a NUL byte is neither white space nor part of it.
          {std::string("{\"status\":\"success\"}\0garbage", 29), "failure", "NotParsable", nullptr},
          {std::string("{\"status\":\"success\"}\0", 21), "failure", "NotParsable", nullptr},
          {std::string("\0{\"status\":\"success\"}", 21), "failure", "NotParsable", nullptr},
          // A later member of the same name wins, also for "ovix".
          {R"({"status":"error","status":"success","values":{"ovix":{"a":1},"ovix":{"b":2}}})",
           "success", "", R"({"b":2})"},
          {R"({"status":"success","values":{"ovix":{"a":1},"ovix":3}})", "success", "", nullptr},
          {R"({"status":"success","extra":[1,{"x":"y"}]})", "success", "", nullptr},
          {R"({"status":"error","reason":"boom","values":{"ovix":{"code":7}}})", "failure", "boom",
           R"({"code":7})"},
          {R"({"status":"error"})", "failure", "", nullptr},
          {R"({"status":"ovix/not-ready","reason":"wait","values":{"ovix":{"retry_after":"1m30s"}}})",
           "not-ready", "wait", R"({"retry_after":"1m30s"})"},
          {R"({"status":"Ovix/Not-Ready"})", "unknown", "NoStatus", nullptr},
      },
      ParseExecOutput);
}

// Nesting is bounded wherever it occurs, in used values and in skipped ones,
// and never exhausts the stack.
TEST(ParseOutput, DeepNestingIsUnreadableNotACrash) {
  // Wraps the number 1 in `depth` pairs: nested(2, "[", "]") gives [[1]], and with {"a": and } it
  // gives {"a":{"a":1}}. The result is valid JSON at every depth, so only the depth can make a row
  // fail.
  auto nested = [](size_t depth, std::string_view open, std::string_view close) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += open;
    text += "1";
    for (size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  // At 100000 levels a parser that recursed without a bound could run out of stack. The 500 below
  // stays under the limit of 1000 levels and the 1500 in the table goes over it, both with room
  // for the few levels around them.
  const std::string deep = nested(100000, "[", "]");
  // Objects are nested as well as arrays, since a bound that counted only one of them would let
  // the other through.
  const std::string deep_objects = nested(100000, "{\"a\":", "}");
  const std::string shallow = nested(500, "[", "]");
  // The deep part stands as the whole output, in the unused member "x" and inside the used values.
  // The c_str() in the last row points into a temporary string, which lives until the end of this
  // whole statement and so outlasts the call.
  CheckRows(
      {
          {deep, "failure", "NotParsable", nullptr},
          {R"({"status":"success","x":)" + deep + "}", "failure", "NotParsable", nullptr},
          {R"({"status":"success","values":{"ovix":{"d":)" + deep_objects + "}}}", "failure",
           "NotParsable", nullptr},
          {R"({"status":"success","values":{"ovix":{"d":)" + nested(1500, "[", "]") + "}}}",
           "failure", "NotParsable", nullptr},
          {R"({"status":"success","values":{"ovix":{"d":)" + shallow + "}}}", "success", "",
           (R"({"d":)" + shallow + "}").c_str()},
      },
      ParseExecOutput);
  // Covers the details of an error object and an entry of a result array. The status would be
  // "failure" for the kind "k" in any case; it is the message "NotParsable" in place of "k" that
  // shows the depth was noticed.
  CheckRows({{R"({"kind":"k","details":{"d":)" + deep + "}}", "failure", "NotParsable", nullptr},
             {"[" + deep_objects + "]", "failure", "NotParsable", nullptr}},
            ParseBoltOutput);
}

// An object or null is an error result whose message is its kind; only "ovix/not-ready" takes the
// message from "msg". An array succeeds when each entry's status is exactly "success". Otherwise
// the first other entry gives the message as status, underscore and target: "failure_b", or just
// "_" for a null entry, which has neither.
TEST(ParseOutput, BoltFormat) {
  // In the row with three targets the "ovix" objects are merged in order and a later target wins:
  // k is 1 from a, then 2 from b, s stays from a and t comes from c, which gives
  // {"k":2,"s":"a","t":[1]} and "OK_3". Once an entry fails, the values of earlier entries are
  // dropped too. Empty text is "unknown", but an empty array is a failure, both with "NoOutput".
  CheckRows(
      {
          {"", "unknown", "NoOutput", nullptr},
          {"\n", "failure", "NotParsable", nullptr},
          {"garbage", "failure", "NotParsable", nullptr},
          {"\"text\"", "failure", "NotParsable", nullptr},
          {R"([{"target":"a","status":"success"}] x)", "failure", "NotParsable", nullptr},
          {R"([{"target":"a","status":"success"})", "failure", "NotParsable", nullptr},
          // Error results: any object, and null.
          {"null", "failure", "", nullptr},
          {"{}", "failure", "", nullptr},
          {R"({"msg":"m","details":{}})", "failure", "", "{}"},
          {R"({"kind":"bolt/run-failed","msg":"m","details":{"x":1,"y":[true]}})", "failure",
           "bolt/run-failed", R"({"x":1,"y":[true]})"},
          {R"({"KIND":"bolt/x","Details":{"n":null}})", "failure", "bolt/x", R"({"n":null})"},
          {R"({"kind":"ovix/not-ready","msg":"later","details":{"retry_after":"30s"}})",
           "not-ready", "later", R"({"retry_after":"30s"})"},
          {R"({"kind":"ovix/not-ready"})", "not-ready", "", nullptr},
          {R"({"kind":5})", "failure", "NotParsable", nullptr},
          {R"({"details":"x"})", "failure", "NotParsable", nullptr},
          {R"({"kind":"k","details":{"n":1e400}})", "failure", "NotParsable", nullptr},
          // Result sets.
          {"[]", "failure", "NoOutput", nullptr},
          {R"([{"target":"a","status":"success","value":{"ovix":{"k":1,"s":"a"}}},{"target":"b","status":"success","value":{"ovix":{"k":2}}},{"target":"c","status":"success","value":{"ovix":{"t":[1]}}}])",
           "success", "OK_3", R"({"k":2,"s":"a","t":[1]})"},
          {R"([{"target":"a","status":"success"},{"target":"b","status":"success","value":{"other":1}},{"target":"c","status":"success","value":{"ovix":"x"}}])",
           "success", "OK_3", "{}"},
          {R"([{"Target":"a","STATUS":"success","value":null}])", "success", "OK_1", "{}"},
          {R"([{"target":"a","status":"success","value":{"ovix":{"k":1}}},{"target":"b","status":"failure","value":{"ovix":{"k":2}}},{"target":"c","status":"other"}])",
           "failure", "failure_b", nullptr},
          {R"([{"target":"a","status":"Success"}])", "failure", "Success_a", nullptr},
          {R"([{"target":"a"}])", "failure", "_a", nullptr},
          {"[null]", "failure", "_", nullptr},
          {R"([{"target":"a","status":"success","value":"x"}])", "failure", "NotParsable", nullptr},
          // Every entry is decoded before the walk.
          {R"([{"target":"a","status":"failed"},{"target":"b","status":"success","value":5}])",
           "failure", "NotParsable", nullptr},
          {"[1]", "failure", "NotParsable", nullptr},
          {R"([{"target":7,"status":"success"}])", "failure", "NotParsable", nullptr},
          {"[{\"target\":\"a\",\"status\":\"success\",\"value\":{\"ovix\":{\"s\":\"\xc3\x28\"}}}]",
           "failure", "NotParsable", nullptr},
      },
      ParseBoltOutput);
}

class ParseOutputFiles : public ::testing::Test {
 protected:
  // Makes a run that was never started. ParseOutput needs only the command, the log directory and
  // the source, so the PID 1 is a filler, and without an identity nothing is compared with it.
  ExistingProcedure Run(std::vector<std::string> command) {
    auto config = std::make_shared<const Config>(
        Config{.Command = std::move(command), .LogDir = dir_.path(), .WorkDir = ""});
    // The source "ns/op" becomes the file name base "ns_op", which the missing-file test expects
    // in its message. No UID is given; Start would refuse that, but these tests do not call it.
    Procedure p = NewProcedure({.logger = testing::Recorder().Logger(),
                                .config = config,
                                .source = "ns/op",
                                .procedure = "x",
                                .supervisor = &supervisor_});
    return ExistingProcedure{p, 1, std::nullopt};
  }
  // Members are destroyed in reverse order, so the supervisor goes before the directory. The
  // reference comes last because it is bound to the object that owned_supervisor_ holds.
  testing::TempDir dir_;
  std::unique_ptr<Supervisor> owned_supervisor_ = testing::NewSupervisor();
  Supervisor& supervisor_ = *owned_supervisor_;
};

// The same text is read in both formats: in exec mode {"kind":"x"} is an object without a status,
// in Bolt mode it is an error result of kind "x".
TEST_F(ParseOutputFiles, ReadsStandardOutputOnlyAndPicksTheFormatByBoltMode) {
  ExistingProcedure exec = Run({"/bin/run"});
  testing::WriteFile(exec.StdoutFilepath(), R"({"kind":"x"})");
  // Standard error is never read: not even a missing file matters.
  auto parsed = exec.ParseOutput();
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(parsed->Status, "unknown");
  EXPECT_EQ(parsed->Message, "NoStatus");
  EXPECT_EQ(parsed->Stdout, R"({"kind":"x"})");
  EXPECT_EQ(parsed->Stderr, "");

  // This run has the same source and log directory as the one above, so it reads the file already
  // written; only the command differs.
  auto bolt = Run({"/usr/local/bin/bolt"}).ParseOutput();
  ASSERT_TRUE(bolt);
  EXPECT_EQ(bolt->Status, "failure");
  EXPECT_EQ(bolt->Message, "x");
}

TEST_F(ParseOutputFiles, MissingFilesAreErrors) {
  ExistingProcedure run = Run({"/bin/run"});
  // Nothing was written, so the standard output file does not exist. That is an error of the call,
  // unlike unreadable text, which gives an Output with status "failure".
  auto missing = run.ParseOutput();
  ASSERT_FALSE(missing);
  // The run, not the host's path, is named: the text reaches the status.
  EXPECT_EQ(missing.error().Message(), "open run file ns_op.stdout: no such file or directory");
  // The errno must stay testable behind the message, so that callers need not compare text.
  EXPECT_TRUE(IsErrno(missing.error(), ENOENT));
}

// Tests both sides of the limit of 1048576 bytes (1 << 20).
TEST_F(ParseOutputFiles, OutputBeyondTheLimitIsAFailureNamingItsSize) {
  ExistingProcedure run = Run({"/bin/run"});
  // Exactly at the limit: read and parsed.
  std::string at_limit = R"({"status":"success","reason":"fits"})";
  // White space after the value is allowed, so the padding changes the size and nothing else.
  at_limit.resize(kMaxOutputBytes, ' ');
  testing::WriteFile(run.StdoutFilepath(), at_limit);
  auto fits = run.ParseOutput();
  ASSERT_TRUE(fits) << fits.error().Message();
  EXPECT_EQ(fits->Status, "success");
  EXPECT_EQ(fits->Message, "fits");

  // One more space makes 1048577 bytes of text that would still parse, so the failure can come
  // only from the size.
  testing::WriteFile(run.StdoutFilepath(), at_limit + " ");
  auto over = run.ParseOutput();
  // Too much output is a result of the run and not an error of reading, so the call succeeds and
  // the message carries the size. None of the text is kept.
  ASSERT_TRUE(over) << over.error().Message();
  EXPECT_EQ(over->Status, "failure");
  EXPECT_EQ(over->Message, "procedure output too large: 1048577 bytes (limit 1048576 bytes)");
  EXPECT_FALSE(over->Values.has_value());
  EXPECT_TRUE(over->Stdout.empty());
}

}  // namespace
}  // namespace jw::procedure
