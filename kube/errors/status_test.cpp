/*
 * Tests how API server answers and locally built failures become Error values, and how callers
 * then query them by reason, code, message and predicate. Two tables of cases feed the larger
 * tests: each row names the predicates that must hold, and ExpectPredicates runs its full list
 * against the error, so an extra match fails as well as a missing one. The other tests cover
 * message wording, retry delays, wrapped and joined errors, and the trip through JSON and back.
 */
#include "kube/errors/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace jw::kube {
namespace {

using ::testing::HasSubstr;

using Predicate = std::function<bool(const Error&)>;

struct NamedPredicate {
  const char* name;
  Predicate fn;
};

// ExpectPredicates checks only what is listed here, so a new predicate has to be added. The table
// is built on the first call and shared by later ones.
const std::vector<NamedPredicate>& AllPredicates() {
  static const std::vector<NamedPredicate> all = {
      {"IsNotFound", IsNotFound},
      {"IsAlreadyExists", IsAlreadyExists},
      {"IsConflict", IsConflict},
      {"IsInvalid", IsInvalid},
      {"IsGone", IsGone},
      {"IsResourceExpired", IsResourceExpired},
      {"IsTooManyRequests", IsTooManyRequests},
      {"IsInternalError", IsInternalError},
      {"IsServiceUnavailable", IsServiceUnavailable},
      {"IsBadRequest", IsBadRequest},
      {"IsUnauthorized", IsUnauthorized},
      {"IsForbidden", IsForbidden},
      {"IsTimeout", IsTimeout},
      {"IsServerTimeout", IsServerTimeout},
      {"IsMethodNotSupported", IsMethodNotSupported},
  };
  return all;
}

// Checks that exactly the predicates named in `expected` answer true.
void ExpectPredicates(const Error& err, const std::vector<std::string>& expected) {
  for (const auto& p : AllPredicates()) {
    bool want = std::find(expected.begin(), expected.end(), p.name) != expected.end();
    EXPECT_EQ(p.fn(err), want) << p.name << " for: " << err.Message();
  }
}

// One HTTP answer and what must come of it. `verb` is an input because a 409 is read differently
// for PUT and POST; `message_part` need only occur in the message, while `reason` must match
// whole.
struct ResponseCase {
  int code;
  std::string body;
  std::string verb;
  std::string reason;
  std::vector<std::string> predicates;
  std::string message_part;
};

TEST(ErrorFromResponse, MapsAnswersToStatusReasons) {
  // Inside the raw string `\"` stays a backslash and a quote, which is the JSON escape; the parsed
  // message holds plain quotes around x.
  const std::string not_found_status =
      R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",)"
      R"("message":"operations.service.ovix.io \"x\" not found","reason":"NotFound",)"
      R"("details":{"name":"x","group":"service.ovix.io","kind":"operations"},"code":404})";
  // The delimiter `j` is needed because the message ends in `(5)"`, and its `)"` would close a
  // plain raw string early.
  const std::string expired_status =
      R"j({"kind":"Status","apiVersion":"v1","status":"Failure","message":"too old resource version: 1 (5)","reason":"Expired","code":410})j";
  const std::string custom_reason =
      R"({"kind":"Status","status":"Failure","message":"odd","reason":"SomethingNew","code":404})";
  // A 409 without a Status is decided by the verb: PUT gives Conflict, POST gives AlreadyExists. A
  // 410 answers IsResourceExpired when the body says Expired; without a Status it is just Gone.
  // 502 shares InternalError with 500, and 418 has no reason, so its predicate list is empty while
  // the code is still kept.
  const std::vector<ResponseCase> cases = {
      {404,
       not_found_status,
       "GET",
       "NotFound",
       {"IsNotFound"},
       "operations.service.ovix.io \"x\" not found"},
      {410,
       expired_status,
       "GET",
       "Expired",
       {"IsGone", "IsResourceExpired"},
       "too old resource version"},
      // A reason the server does not define falls back to the HTTP code.
      {404, custom_reason, "GET", "SomethingNew", {"IsNotFound"}, "odd"},
      // Bodies that are not a Status: HTML, empty, garbage, JSON of another kind.
      {404,
       "<html><body>nope</body></html>",
       "GET",
       "NotFound",
       {"IsNotFound"},
       "HTTP 404, body \"<html><body>nope"},
      {409, "", "PUT", "Conflict", {"IsConflict"}, "HTTP 409 with an empty body"},
      {409, "", "POST", "AlreadyExists", {"IsAlreadyExists"}, "already exists"},
      {422, "\x01\x02garbage", "POST", "Invalid", {"IsInvalid"}, "HTTP 422"},
      {410, "{\"kind\":\"Pod\"}", "GET", "Gone", {"IsGone"}, "HTTP 410"},
      {429, "slow down", "GET", "TooManyRequests", {"IsTooManyRequests"}, "slow down"},
      {500, "boom", "GET", "InternalError", {"IsInternalError"}, "HTTP 500"},
      {502, "bad gateway", "GET", "InternalError", {"IsInternalError"}, "HTTP 502"},
      {503, "", "GET", "ServiceUnavailable", {"IsServiceUnavailable"}, "HTTP 503"},
      {504, "", "GET", "Timeout", {"IsTimeout"}, "HTTP 504"},
      {401, "Unauthorized", "GET", "Unauthorized", {"IsUnauthorized"}, "HTTP 401"},
      {403, "no", "GET", "Forbidden", {"IsForbidden"}, "HTTP 403"},
      {400, "{", "GET", "BadRequest", {"IsBadRequest"}, "HTTP 400"},
      {405, "", "PATCH", "MethodNotAllowed", {"IsMethodNotSupported"}, "HTTP 405"},
      {418, "teapot", "GET", "", {}, "HTTP 418"},
  };
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " " << c.body);
    Error err = ErrorFromResponse(c.code, c.body, RequestContext{c.verb, {}, {}});
    EXPECT_EQ(ReasonForError(err), c.reason);
    EXPECT_EQ(CodeForError(err), c.code);
    EXPECT_THAT(err.Message(), HasSubstr(c.message_part));
    ExpectPredicates(err, c.predicates);
  }
}

TEST(ErrorFromResponse, KeepsServerMessageVerbatimAndNamesRequest) {
  Error from_status = ErrorFromResponse(
      404,
      R"({"kind":"Status","message":"operations.service.ovix.io \"x\" not found","reason":"NotFound","code":404})");
  // Equality, not a substring: nothing about the request or the HTTP code may be added to a
  // message the server supplied.
  EXPECT_EQ(from_status.Message(), "operations.service.ovix.io \"x\" not found");

  // Without a Status the message is put together from the context: GET appears as `get`, and
  // resource and group join to operations.service.ovix.io, followed by the name x.
  Error synthesised = ErrorFromResponse(
      404, "", RequestContext{"GET", GroupResource{"service.ovix.io", "operations"}, "x"});
  EXPECT_EQ(synthesised.Message(),
            "the server could not find the requested resource (get operations.service.ovix.io x): "
            "HTTP 404 with an empty body");

  // A body of 5000 bytes must shrink to a message under 400, with `...` to show the cut.
  std::string long_body(5000, 'a');
  Error truncated = ErrorFromResponse(500, long_body);
  EXPECT_LT(truncated.Message().size(), 400u);
  EXPECT_THAT(truncated.Message(), HasSubstr("..."));
}

TEST(ErrorFromResponse, RetryAfterReachesDetails) {
  // The fourth argument is a retry delay passed beside the body; with an empty body it is the only
  // source, so 7 comes back.
  Error err = ErrorFromResponse(429, "", {}, 7);
  EXPECT_EQ(SuggestsClientDelay(err), 7);
  // Here both sources give a delay, and the body's 3 wins over the 9. The body has no code, so the
  // 429 checked below comes from the HTTP answer.
  Error with_status = ErrorFromResponse(
      429,
      R"({"kind":"Status","reason":"TooManyRequests","message":"x","details":{"retryAfterSeconds":3}})",
      {}, 9);
  EXPECT_EQ(SuggestsClientDelay(with_status), 3);
  EXPECT_EQ(CodeForError(with_status), 429);
  // No delay is nullopt rather than 0, so callers can tell the two apart.
  EXPECT_EQ(SuggestsClientDelay(NewNotFound({"", "pods"}, "p")), std::nullopt);
}

TEST(StatusPredicates, AnswerThroughWrapChainsAndJoins) {
  Error not_found = NewNotFound({"service.ovix.io", "operations"}, "x");
  // Two layers of wrapping: IsNotFound and ReasonForError must find the Status of the innermost
  // error, while Message shows the text of every layer.
  Error wrapped = Errorf("failed to get operation: {}", Errorf("reconcile: {}", not_found));
  EXPECT_TRUE(IsNotFound(wrapped));
  EXPECT_EQ(ReasonForError(wrapped), "NotFound");
  EXPECT_EQ(wrapped.Message(),
            "failed to get operation: reconcile: operations.service.ovix.io \"x\" not found");

  // The conflict comes second, so the search has to go past the plain error to find a Status.
  Error joined = *Join({Error("plain"), NewConflict({"", "pods"}, "p", "stale")});
  EXPECT_TRUE(IsConflict(joined));

  // Transport failures carry no Status: no predicate matches.
  Error transport("Get \"https://127.0.0.1:1/api\": connection refused");
  // An empty list demands that every listed predicate answer false.
  ExpectPredicates(transport, {});
  EXPECT_EQ(ReasonForError(transport), "");
  EXPECT_EQ(CodeForError(transport), 0);
}

struct ConstructorCase {
  Error err;
  std::string message;
  int code;
  std::vector<std::string> predicates;
};

TEST(StatusConstructors, ProduceServerTexts) {
  GroupResource ops{"service.ovix.io", "operations"};
  // Predicates follow the reason before the code: NewServerTimeout has code 500 yet must not
  // answer IsInternalError. An empty group leaves no trailing dot (`pods`, not `pods.`). One
  // invalid field is written bare, two are put in brackets and separated by a comma. NewInvalid
  // takes the kind, not the resource, hence `Operation` with a capital.
  const std::vector<ConstructorCase> cases = {
      {NewNotFound(ops, "x"), "operations.service.ovix.io \"x\" not found", 404, {"IsNotFound"}},
      {NewNotFound({"", "pods"}, "p"), "pods \"p\" not found", 404, {"IsNotFound"}},
      {NewAlreadyExists(ops, "x"),
       "operations.service.ovix.io \"x\" already exists",
       409,
       {"IsAlreadyExists"}},
      {NewConflict(ops, "x", OptimisticLockErrorMsg),
       "Operation cannot be fulfilled on operations.service.ovix.io \"x\": the object has been "
       "modified; please apply your changes to the latest version and try again",
       409,
       {"IsConflict"}},
      {NewInvalid({"service.ovix.io", "Operation"}, "x", {FieldRequired("spec.procedure")}),
       "Operation.service.ovix.io \"x\" is invalid: spec.procedure: Required value",
       422,
       {"IsInvalid"}},
      {NewInvalid({"service.ovix.io", "Operation"}, "x",
                  {FieldRequired("spec.procedure"),
                   FieldInvalid("metadata.name", "A_b", "must be lower case")}),
       "Operation.service.ovix.io \"x\" is invalid: [spec.procedure: Required value, "
       "metadata.name: "
       "Invalid value: \"A_b\": must be lower case]",
       422,
       {"IsInvalid"}},
      {NewResourceExpired("too old resource version: 1 (20)"),
       "too old resource version: 1 (20)",
       410,
       {"IsGone", "IsResourceExpired"}},
      {NewGone("gone"), "gone", 410, {"IsGone"}},
      {NewTooManyRequests("slow down", 2), "slow down", 429, {"IsTooManyRequests"}},
      {NewInternalError("disk full"),
       "Internal error occurred: disk full",
       500,
       {"IsInternalError"}},
      {NewServiceUnavailable("not ready"), "not ready", 503, {"IsServiceUnavailable"}},
      {NewTimeoutError("too slow", 1), "Timeout: too slow", 504, {"IsTimeout"}},
      {NewServerTimeout(ops, "list", 1),
       "The list operation against operations.service.ovix.io could not be completed at this time, "
       "please try again.",
       500,
       {"IsServerTimeout"}},
      {NewBadRequest("bad"), "bad", 400, {"IsBadRequest"}},
      {NewUnauthorized(""), "not authorized", 401, {"IsUnauthorized"}},
      {NewForbidden(ops, "x", "no access"),
       "operations.service.ovix.io \"x\" is forbidden: no access",
       403,
       {"IsForbidden"}},
      {NewMethodNotSupported(ops, "patch"),
       "patch is not supported on resources of kind \"operations.service.ovix.io\"",
       405,
       {"IsMethodNotSupported"}},
  };
  for (const ConstructorCase& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.err.Message(), c.message);
    EXPECT_EQ(CodeForError(c.err), c.code);
    ExpectPredicates(c.err, c.predicates);
  }
}

TEST(StatusJson, JsonRoundTripKeepsEveryField) {
  Error invalid =
      NewInvalid({"service.ovix.io", "Operation"}, "x", {FieldRequired("spec.procedure")});
  nlohmann::json json = StatusOf(invalid)->ToJson();
  EXPECT_EQ(json["kind"], "Status");
  EXPECT_EQ(json["apiVersion"], "v1");
  EXPECT_EQ(json["details"]["causes"][0]["reason"], "FieldValueRequired");
  EXPECT_EQ(json["details"]["causes"][0]["field"], "spec.procedure");

  // What a client makes of the server's body equals what the server meant.
  Error parsed = ErrorFromResponse(422, json.dump());
  const Status* status = StatusOf(parsed);
  // ASSERT ends the test here, since the lines below dereference the pointer.
  ASSERT_NE(status, nullptr);
  // Compares the whole document, causes included, so a field that ToJson writes and the parser
  // drops shows up even without a check of its own.
  EXPECT_EQ(status->ToJson(), json);
  EXPECT_EQ(parsed.Message(), invalid.Message());
  ASSERT_TRUE(status->Details);
  EXPECT_EQ(status->Details->Kind, "Operation");
  EXPECT_EQ(status->Details->Causes.at(0).Message, "Required value");

  // JSON that is no Status gives an empty result, both for an object of another kind and for a
  // value that is not an object at all.
  EXPECT_FALSE(StatusFromJson(nlohmann::json::parse(R"({"kind":"Pod"})")));
  EXPECT_FALSE(StatusFromJson(nlohmann::json::array()));
}

}  // namespace
}  // namespace jw::kube
