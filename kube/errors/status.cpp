/*
 * Builds Error values that carry a Status payload, and answers questions about such errors. A
 * failed HTTP answer enters through ErrorFromResponse, which takes the Status out of the body or
 * makes one up from the HTTP code. The New... constructors fill a Status by way of FailureStatus,
 * and both routes end in NewStatusError. The predicates and getters go the other way, finding the
 * Status through StatusOf and treating an error without one as no match. The only shared data is a
 * constant table of reasons, which decides when a predicate may fall back on the HTTP code.
 */
#include "kube/errors/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "utils/strings/strings.h"

namespace jw::kube {
namespace {

// A reason in this table blocks the fallback on the HTTP code in HasReasonOrCode. Were
// ServerTimeout left out, a 500 with that reason would also count as an internal error.
// StatusReasonUnknown must stay out, because an empty reason is what permits the fallback. Keep
// the array size equal to the number of entries: spare slots would be empty views and make the
// empty reason known.
constexpr std::array<std::string_view, 18> kKnownReasons = {
    StatusReasonUnauthorized,
    StatusReasonForbidden,
    StatusReasonNotFound,
    StatusReasonAlreadyExists,
    StatusReasonConflict,
    StatusReasonGone,
    StatusReasonInvalid,
    StatusReasonServerTimeout,
    StatusReasonTimeout,
    StatusReasonTooManyRequests,
    StatusReasonBadRequest,
    StatusReasonMethodNotAllowed,
    StatusReasonNotAcceptable,
    StatusReasonRequestEntityTooLarge,
    StatusReasonUnsupportedMediaType,
    StatusReasonInternalError,
    StatusReasonExpired,
    StatusReasonServiceUnavailable,
};

bool IsKnownReason(std::string_view reason) {
  return std::find(kKnownReasons.begin(), kKnownReasons.end(), reason) != kKnownReasons.end();
}

StatusCause Cause(std::string type, std::string message, std::string field) {
  StatusCause cause;
  cause.Type = std::move(type);
  cause.Message = std::move(message);
  cause.Field = std::move(field);
  return cause;
}

// The body quoted for a message: at most 200 characters, escaped so that
// binary garbage or HTML stays on one readable line.
std::string Snippet(std::string_view body) {
  constexpr size_t kMax = 200;
  // substr stops at the end of the body, so a shorter one needs no length check.
  std::string_view head = body.substr(0, kMax);
  // The limit applies before escaping, so the quoted text can be longer than 200 characters.
  std::string quoted = fmt::format("{:?}", head);
  if (body.size() > kMax) quoted += "...";
  return quoted;
}

// Both views refer to constants with static lifetime, so the struct can be returned by value
// without owning any text.
struct Synthesised {
  std::string_view reason;
  std::string_view message;
};

// What an answer without a Status body means, by its HTTP code.
Synthesised SynthesiseReason(int code, std::string_view verb) {
  switch (code) {
    case 400:
      return {StatusReasonBadRequest, "the server rejected our request for an unknown reason"};
    case 401:
      return {StatusReasonUnauthorized,
              "the server has asked for the client to provide credentials"};
    case 403:
      return {StatusReasonForbidden, "the server refused the request (forbidden)"};
    case 404:
      return {StatusReasonNotFound, "the server could not find the requested resource"};
    case 405:
      return {StatusReasonMethodNotAllowed,
              "the server does not allow this method on the requested resource"};
    case 406:
      return {StatusReasonNotAcceptable,
              "the server was unable to respond with a content type that the client supports"};
    case 409:
      // A create that collides means the name is taken, while on other verbs a 409 means a
      // competing change. The comparison is exact, so an empty or lower-case verb gives Conflict.
      if (verb == "POST")
        return {StatusReasonAlreadyExists, "the server reported that the object already exists"};
      return {StatusReasonConflict, "the server reported a conflict"};
    case 410:
      return {StatusReasonGone, "the server reported that the requested resource is gone"};
    case 413:
      return {StatusReasonRequestEntityTooLarge,
              "the server rejected the request because it is too large"};
    case 415:
      return {StatusReasonUnsupportedMediaType,
              "the server does not support the content type of the request"};
    case 422:
      return {StatusReasonInvalid,
              "the server rejected our request due to an error in our request"};
    case 429:
      return {StatusReasonTooManyRequests,
              "the server has received too many requests and has asked us to try again later"};
    case 500:
      return {StatusReasonInternalError,
              "an error on the server has prevented the request from succeeding"};
    case 503:
      return {StatusReasonServiceUnavailable,
              "the server is currently unable to handle the request"};
    case 504:
      return {StatusReasonTimeout,
              "the server was unable to return a response in the time allotted, but may still be "
              "processing the request"};
    default:
      // Other server errors share the 500 reason: a 502 becomes InternalError and satisfies
      // IsInternalError by reason, although its code stays 502. A code such as 418 gets the empty
      // reason, so only its code can identify it.
      if (code >= 500) {
        return {StatusReasonInternalError,
                "an error on the server has prevented the request from succeeding"};
      }
      return {StatusReasonUnknown, "the server answered with an unexpected status"};
  }
}

// Joins the general sentence, the request and the body into one message. A GET of pods named x
// answered by 404 without a body gives: the server could not find the requested resource (get pods
// x): HTTP 404 with an empty body.
Status SynthesiseStatus(int code, std::string_view body, const RequestContext& request,
                        int retry_after_seconds) {
  Synthesised what = SynthesiseReason(code, request.verb);
  std::string message(what.message);
  // Without a resource the whole parenthesis is dropped, the verb included, so a default
  // RequestContext still gives a readable message.
  if (!request.resource.resource.empty()) {
    message += fmt::format(" ({} {}{}{})", AsciiLower(request.verb), request.resource.String(),
                           request.name.empty() ? "" : " ", request.name);
  }
  if (body.empty()) {
    message += fmt::format(": HTTP {} with an empty body", code);
  } else {
    message += fmt::format(": HTTP {}, body {}", code, Snippet(body));
  }
  Status status = FailureStatus(code, what.reason, std::move(message));
  StatusDetails details;
  details.Group = request.resource.group;
  // Kind holds the resource name here, since a request context has no kind to offer.
  details.Kind = request.resource.resource;
  details.Name = std::string(request.name);
  details.RetryAfterSeconds = retry_after_seconds;
  // The cause keeps up to 1024 raw bytes of the body, more than the escaped excerpt in the
  // message, for callers that inspect the details.
  if (!body.empty()) {
    details.Causes.push_back(
        Cause("UnexpectedServerResponse", std::string(body.substr(0, 1024)), ""));
  }
  status.Details = std::move(details);
  return status;
}

// The view refers to the Reason string inside the Status, so it must not outlive it. A null status
// gives the empty reason, which equals none of the named ones.
std::string_view ReasonOf(const Status* status) {
  return status == nullptr ? StatusReasonUnknown : std::string_view(status->Reason);
}

// True when the Status in the chain has `reason`, or has no reason the server
// defines and the HTTP code `code`.
bool HasReasonOrCode(const Error& err, std::string_view reason, int code) {
  const Status* status = StatusOf(err);
  if (status == nullptr) return false;
  if (status->Reason == reason) return true;
  // A known reason outranks the code: a 409 with AlreadyExists is not a conflict, but a 409 with
  // an empty or unfamiliar reason is.
  return !IsKnownReason(status->Reason) && status->Code == code;
}

// The kind argument is a resource name for most constructors below; NewInvalid passes a real kind.
StatusDetails Details(std::string_view name, std::string group, std::string kind,
                      int retry_after_seconds = 0) {
  StatusDetails details;
  details.Name = std::string(name);
  details.Group = std::move(group);
  details.Kind = std::move(kind);
  details.RetryAfterSeconds = retry_after_seconds;
  return details;
}

}  // namespace

// Details stay unset, so a caller that wants a name, causes or a delay must add them afterwards.
Status FailureStatus(int code, std::string_view reason, std::string message) {
  Status status;
  status.TypeMeta.Kind = "Status";
  status.TypeMeta.APIVersion = "v1";
  status.Status_ = std::string(meta::StatusFailure);
  status.Code = code;
  status.Reason = std::string(reason);
  status.Message = std::move(message);
  return status;
}

std::optional<Status> StatusFromJson(const nlohmann::json& json) {
  if (!json.is_object()) return std::nullopt;
  auto kind = json.find("kind");
  // A kind that is not a string compares unequal and is refused here, before any decoding.
  if (kind == json.end() || *kind != "Status") return std::nullopt;
  Status status;
  if (!status.FromJson(json)) return std::nullopt;
  return status;
}

std::optional<Status> StatusFromText(std::string_view text) {
  // Most error bodies are Status objects; anything else becomes a made-up
  // Status from the HTTP code, so the cheap test comes first.
  if (text.find("\"Status\"") == std::string_view::npos) return std::nullopt;
  Status status;
  // The substring test also passes when the word stands elsewhere in the body, so the decoded kind
  // must still be checked.
  if (!status.FromJsonText(text) || status.TypeMeta.Kind != "Status") return std::nullopt;
  return status;
}

std::string GroupResource::String() const {
  // The core group is empty and must not leave a trailing dot: "pods" stays as it is, while
  // operations in service.ovix.io becomes operations.service.ovix.io.
  return group.empty() ? resource : resource + "." + group;
}

std::string GroupKind::String() const {
  return group.empty() ? kind : kind + "." + group;
}

Error NewStatusError(Status status) {
  // This has to be a copy, because the payload keeps its own Message when status is moved below.
  // The fallback text goes into the Error only; the Message in the payload stays empty.
  std::string message = status.Message;
  if (message.empty()) {
    message = fmt::format("the server answered with status {} {}", status.Code, status.Reason);
  }
  return Error::WithPayload(std::move(message), StatusError{std::move(status)});
}

// The result points into the payload carried by the error, so use it only while that error is
// alive.
const Status* StatusOf(const Error& err) {
  const StatusError* payload = As<StatusError>(err);
  return payload == nullptr ? nullptr : &payload->status;
}

// A Status in the body takes precedence, and the HTTP code and the header only fill its gaps.
// Without one, everything is made up from the code, the request and the body.
Error ErrorFromResponse(int http_code, std::string_view body, const RequestContext& request,
                        int retry_after_seconds) {
  if (std::optional<Status> status = StatusFromText(body)) {
    if (status->Code == 0) status->Code = http_code;
    if (status->Message.empty())
      status->Message = SynthesiseStatus(http_code, body, request, 0).Message;
    if (retry_after_seconds > 0) {
      if (!status->Details) status->Details = StatusDetails{};
      // The delay in the body wins over the header: with 5 in the body and 10 in the header the
      // result is 5, and with 0 in the body it is 10.
      if (status->Details->RetryAfterSeconds == 0) {
        status->Details->RetryAfterSeconds = retry_after_seconds;
      }
    }
    return NewStatusError(std::move(*status));
  }
  return NewStatusError(SynthesiseStatus(http_code, body, request, retry_after_seconds));
}

// Returns a copy, so the text remains valid after the error is gone.
std::string ReasonForError(const Error& err) {
  return std::string(ReasonOf(StatusOf(err)));
}

// This is the code written in the Status, which can differ from the HTTP code of the answer, since
// ErrorFromResponse replaces it only when it is 0.
int CodeForError(const Error& err) {
  const Status* status = StatusOf(err);
  return status == nullptr ? 0 : status->Code;
}

std::optional<int> SuggestsClientDelay(const Error& err) {
  const Status* status = StatusOf(err);
  // Zero and negative delays count as no request to wait, so a returned value is at least 1.
  if (status == nullptr || !status->Details || status->Details->RetryAfterSeconds <= 0) {
    return std::nullopt;
  }
  return status->Details->RetryAfterSeconds;
}

bool IsNotFound(const Error& err) {
  return HasReasonOrCode(err, StatusReasonNotFound, 404);
}
// Goes by reason alone, because 409 is shared with Conflict and a fallback on the code would make
// both predicates true.
bool IsAlreadyExists(const Error& err) {
  return ReasonOf(StatusOf(err)) == StatusReasonAlreadyExists;
}
bool IsConflict(const Error& err) {
  return HasReasonOrCode(err, StatusReasonConflict, 409);
}
bool IsInvalid(const Error& err) {
  return HasReasonOrCode(err, StatusReasonInvalid, 422);
}
// Unlike HasReasonOrCode, this accepts code 410 even beside a known reason. An error from
// NewResourceExpired therefore satisfies both this and IsResourceExpired.
bool IsGone(const Error& err) {
  const Status* status = StatusOf(err);
  return status != nullptr && (status->Reason == StatusReasonGone || status->Code == 410);
}
// A 410 without a reason does not count, since the code alone cannot tell an expired version from
// a resource that is gone.
bool IsResourceExpired(const Error& err) {
  return ReasonOf(StatusOf(err)) == StatusReasonExpired;
}
bool IsTooManyRequests(const Error& err) {
  return HasReasonOrCode(err, StatusReasonTooManyRequests, 429);
}
bool IsInternalError(const Error& err) {
  return HasReasonOrCode(err, StatusReasonInternalError, 500);
}
bool IsServiceUnavailable(const Error& err) {
  return HasReasonOrCode(err, StatusReasonServiceUnavailable, 503);
}
bool IsBadRequest(const Error& err) {
  return HasReasonOrCode(err, StatusReasonBadRequest, 400);
}
bool IsUnauthorized(const Error& err) {
  return HasReasonOrCode(err, StatusReasonUnauthorized, 401);
}
bool IsForbidden(const Error& err) {
  return HasReasonOrCode(err, StatusReasonForbidden, 403);
}
bool IsTimeout(const Error& err) {
  return HasReasonOrCode(err, StatusReasonTimeout, 504);
}
// NewServerTimeout uses code 500, which is also the code for internal errors, so only the reason
// can tell them apart.
bool IsServerTimeout(const Error& err) {
  return ReasonOf(StatusOf(err)) == StatusReasonServerTimeout;
}
bool IsMethodNotSupported(const Error& err) {
  return HasReasonOrCode(err, StatusReasonMethodNotAllowed, 405);
}

FieldError FieldRequired(std::string field, std::string_view detail) {
  std::string message = "Required value";
  if (!detail.empty()) message += fmt::format(": {}", detail);
  return FieldError{"FieldValueRequired", std::move(field), std::move(message)};
}

// The value is written as JSON, so a string keeps its quotes: "abc" with the detail "must be a
// number" gives Invalid value: "abc": must be a number. Strings in it must be valid UTF-8, because
// dump throws on others by default.
FieldError FieldInvalid(std::string field, const nlohmann::json& value, std::string_view detail) {
  std::string message = fmt::format("Invalid value: {}", value.dump());
  if (!detail.empty()) message += fmt::format(": {}", detail);
  return FieldError{"FieldValueInvalid", std::move(field), std::move(message)};
}

FieldError FieldForbidden(std::string field, std::string_view detail) {
  std::string message = "Forbidden";
  if (!detail.empty()) message += fmt::format(": {}", detail);
  return FieldError{"FieldValueForbidden", std::move(field), std::move(message)};
}

Error NewNotFound(const GroupResource& resource, std::string_view name) {
  Status status = FailureStatus(404, StatusReasonNotFound,
                                fmt::format("{} \"{}\" not found", resource.String(), name));
  status.Details = Details(name, resource.group, resource.resource);
  return NewStatusError(std::move(status));
}

Error NewAlreadyExists(const GroupResource& resource, std::string_view name) {
  Status status = FailureStatus(409, StatusReasonAlreadyExists,
                                fmt::format("{} \"{}\" already exists", resource.String(), name));
  status.Details = Details(name, resource.group, resource.resource);
  return NewStatusError(std::move(status));
}

Error NewConflict(const GroupResource& resource, std::string_view name, std::string_view detail) {
  Status status = FailureStatus(409, StatusReasonConflict,
                                fmt::format("Operation cannot be fulfilled on {} \"{}\": {}",
                                            resource.String(), name, detail));
  status.Details = Details(name, resource.group, resource.resource);
  return NewStatusError(std::move(status));
}

// One field error follows the message directly, and several are joined in brackets, as in [a:
// Required value, b: Forbidden]. An empty list leaves just "is invalid" and no causes.
Error NewInvalid(const GroupKind& kind, std::string_view name,
                 const std::vector<FieldError>& errs) {
  std::string message = fmt::format("{} \"{}\" is invalid", kind.String(), name);
  if (errs.size() == 1) {
    message += ": " + errs.front().Text();
  } else if (errs.size() > 1) {
    std::vector<std::string> texts;
    for (const FieldError& e : errs) texts.push_back(e.Text());
    message += fmt::format(": [{}]", fmt::join(texts, ", "));
  }
  Status status = FailureStatus(422, StatusReasonInvalid, std::move(message));
  StatusDetails details = Details(name, kind.group, kind.kind);
  // The causes keep type, message and field apart, so a caller can find the offending field
  // without parsing the joined text.
  for (const FieldError& e : errs) details.Causes.push_back(Cause(e.type, e.message, e.field));
  status.Details = std::move(details);
  return NewStatusError(std::move(status));
}

Error NewBadRequest(std::string_view message) {
  return NewStatusError(FailureStatus(400, StatusReasonBadRequest, std::string(message)));
}

Error NewUnauthorized(std::string_view message) {
  return NewStatusError(FailureStatus(401, StatusReasonUnauthorized,
                                      message.empty() ? "not authorized" : std::string(message)));
}

Error NewForbidden(const GroupResource& resource, std::string_view name, std::string_view detail) {
  // An empty name, as for a request on a whole collection, drops the quoted part instead of
  // printing empty quotes.
  std::string message =
      name.empty() ? fmt::format("{} is forbidden: {}", resource.String(), detail)
                   : fmt::format("{} \"{}\" is forbidden: {}", resource.String(), name, detail);
  Status status = FailureStatus(403, StatusReasonForbidden, std::move(message));
  status.Details = Details(name, resource.group, resource.resource);
  return NewStatusError(std::move(status));
}

Error NewMethodNotSupported(const GroupResource& resource, std::string_view verb) {
  Status status = FailureStatus(
      405, StatusReasonMethodNotAllowed,
      fmt::format("{} is not supported on resources of kind \"{}\"", verb, resource.String()));
  status.Details = Details({}, resource.group, resource.resource);
  return NewStatusError(std::move(status));
}

Error NewGone(std::string_view message) {
  return NewStatusError(FailureStatus(410, StatusReasonGone, std::string(message)));
}

// Shares code 410 with NewGone; the reason is what lets a caller recognise the expired case.
Error NewResourceExpired(std::string_view message) {
  return NewStatusError(FailureStatus(410, StatusReasonExpired, std::string(message)));
}

Error NewTooManyRequests(std::string_view message, int retry_after_seconds) {
  Status status = FailureStatus(429, StatusReasonTooManyRequests, std::string(message));
  // A delay of 0 is stored as such, and SuggestsClientDelay then reports none.
  status.Details = Details({}, {}, {}, retry_after_seconds);
  return NewStatusError(std::move(status));
}

Error NewInternalError(std::string_view detail) {
  Status status = FailureStatus(500, StatusReasonInternalError,
                                fmt::format("Internal error occurred: {}", detail));
  status.Details = StatusDetails{};
  // The cause holds the bare detail, without the prefix that the message has.
  status.Details->Causes.push_back(Cause("", std::string(detail), ""));
  return NewStatusError(std::move(status));
}

Error NewServiceUnavailable(std::string_view message) {
  return NewStatusError(FailureStatus(503, StatusReasonServiceUnavailable, std::string(message)));
}

Error NewTimeoutError(std::string_view message, int retry_after_seconds) {
  Status status = FailureStatus(504, StatusReasonTimeout, fmt::format("Timeout: {}", message));
  status.Details = Details({}, {}, {}, retry_after_seconds);
  return NewStatusError(std::move(status));
}

// Despite being a timeout it has code 500, so IsTimeout is false for it. The operation is stored
// in the Name of the details, where the other constructors put an object name.
Error NewServerTimeout(const GroupResource& resource, std::string_view operation,
                       int retry_after_seconds) {
  Status status = FailureStatus(
      500, StatusReasonServerTimeout,
      fmt::format(
          "The {} operation against {} could not be completed at this time, please try again.",
          operation, resource.String()));
  status.Details = Details(operation, resource.group, resource.resource, retry_after_seconds);
  return NewStatusError(std::move(status));
}

}  // namespace jw::kube
