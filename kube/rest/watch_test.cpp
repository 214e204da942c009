/*
 * Checks ParseWatchEvent on single lines, with no stream or connection involved. One test runs a
 * table of accepted and refused lines, the other follows a server Status from an ERROR event into
 * the event's error.
 */
#include "kube/rest/watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kube/errors/status.h"

namespace jw::kube::rest {
namespace {

using ::testing::HasSubstr;

// Events keep their object's text as sent; lines that are no event are
// refused with the reason.
TEST(ParseWatchEventTest, ReadsEventsAndRefusesOtherLines) {
  struct Case {
    std::string line;
    std::string error;  // empty: parses
    WatchEventType type = WatchEventType::Added;
  };
  const Case cases[] = {
      {R"({"type":"ADDED","object":{"metadata":{"name":"a"},"n":[1,{"x":"\u00e9"}]}})", "",
       WatchEventType::Added},
      {R"( {"object":{"metadata":{"name":"b"}},"extra":[1,2],"type":"MODIFIED"} )", "",
       WatchEventType::Modified},
      {R"({"type":"DELETED","object":{}})", "", WatchEventType::Deleted},
      {R"({"type":"BOOKMARK","object":{"metadata":{"resourceVersion":"12"}}})", "",
       WatchEventType::Bookmark},
      {R"({"type":"NOPE","object":{}})", R"(watch event of unknown type "NOPE")"},
      {R"({"type":"ADDED"})", "watch event without type or object"},
      {R"({"type":1,"object":{}})", "watch event without type or object"},
      {R"({"type":"ADDED","object":[]})", "watch event without type or object"},
      {R"({"type":"ADDED","object":{})", "invalid watch event"},
      {R"({"type":"ADDED","object":{}} trailing)", "invalid watch event"},
      {R"([1])", "invalid watch event"},
  };
  for (const Case& c : cases) {
    // The cases have no names, so the trace puts the input line into the failure message.
    SCOPED_TRACE(c.line);
    Result<WatchEvent> event = ParseWatchEvent(c.line);
    if (!c.error.empty()) {
      ASSERT_FALSE(event.has_value());
      EXPECT_THAT(event.error().Message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(event.has_value()) << event.error().Message();
    EXPECT_EQ(event->type, c.type);
    // Text is kept verbatim, so a decoder reads what the server sent.
    const nlohmann::json whole = nlohmann::json::parse(c.line);
    EXPECT_EQ(nlohmann::json::parse(event->object), whole["object"]);
    EXPECT_NE(c.line.find(event->object), std::string::npos);
    EXPECT_FALSE(event->error.has_value());
  }
}

TEST(ParseWatchEventTest, ErrorEventsCarryTheServersStatus) {
  // The json delimiter is needed because the message contains a parenthesis followed by a quote,
  // after "(5", which would end a plain raw string. The two literals join into one line.
  const std::string line =
      R"json({"type":"ERROR","object":{"kind":"Status","apiVersion":"v1","status":"Failure",)json"
      R"json("message":"too old resource version: 1 (5)","reason":"Expired","code":410}})json";
  Result<WatchEvent> event = ParseWatchEvent(line);
  ASSERT_TRUE(event.has_value());
  ASSERT_TRUE(event->error.has_value());
  // The Status has code 410 and reason Expired; the error built from it must still be recognised
  // as gone.
  EXPECT_TRUE(IsGone(*event->error)) << event->error->Message();
  EXPECT_THAT(event->error->Message(), HasSubstr("too old resource version"));
}

}  // namespace
}  // namespace jw::kube::rest
