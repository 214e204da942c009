// API status errors.
//
// A non-2xx answer of the API server carries a Status object (kind "Status")
// that says why the request failed. An Error built from it carries a
// StatusError payload, so callers can ask for the reason anywhere in a wrap
// chain:
//
//   auto got = client.Get("ns", "x");
//   if (!got && kube::IsNotFound(got.error())) ...
//
// The error text is the Status message, exactly as the server wrote it
// (`operations.service.ovix.io "x" not found`). Errors that never reached
// the server (connection refused, TLS failure) have no Status, and every
// predicate answers false for them.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/meta/status.h"
#include "utils/error/error.h"

namespace jw::kube {

// Reasons of the Status object, as the API server writes them.
inline constexpr std::string_view StatusReasonUnknown = "";
inline constexpr std::string_view StatusReasonUnauthorized = "Unauthorized";
inline constexpr std::string_view StatusReasonForbidden = "Forbidden";
inline constexpr std::string_view StatusReasonNotFound = "NotFound";
inline constexpr std::string_view StatusReasonAlreadyExists = "AlreadyExists";
inline constexpr std::string_view StatusReasonConflict = "Conflict";
inline constexpr std::string_view StatusReasonGone = "Gone";
inline constexpr std::string_view StatusReasonInvalid = "Invalid";
inline constexpr std::string_view StatusReasonServerTimeout = "ServerTimeout";
inline constexpr std::string_view StatusReasonTimeout = "Timeout";
inline constexpr std::string_view StatusReasonTooManyRequests = "TooManyRequests";
inline constexpr std::string_view StatusReasonBadRequest = "BadRequest";
inline constexpr std::string_view StatusReasonMethodNotAllowed = "MethodNotAllowed";
inline constexpr std::string_view StatusReasonNotAcceptable = "NotAcceptable";
inline constexpr std::string_view StatusReasonRequestEntityTooLarge = "RequestEntityTooLarge";
inline constexpr std::string_view StatusReasonUnsupportedMediaType = "UnsupportedMediaType";
inline constexpr std::string_view StatusReasonInternalError = "InternalError";
inline constexpr std::string_view StatusReasonExpired = "Expired";
inline constexpr std::string_view StatusReasonServiceUnavailable = "ServiceUnavailable";

// The Status object of the meta API (kube/meta), the one model of a failed
// request: what the server answered, and what the constructors below make.
using StatusCause = meta::StatusCause;
using StatusDetails = meta::StatusDetails;
using Status = meta::Status;

// A failure Status as the API server writes it: kind "Status", apiVersion
// "v1", status "Failure".
Status FailureStatus(int code, std::string_view reason, std::string message);
// A Status object, or nothing when `json` is not one (kind must be "Status")
// or does not decode.
std::optional<Status> StatusFromJson(const nlohmann::json& json);
std::optional<Status> StatusFromText(std::string_view text);

// The payload of an Error built from a Status.
struct StatusError {
  Status status;
};

// Names a resource of a group for messages: "operations.service.ovix.io",
// or "pods" for the core group.
struct GroupResource {
  std::string group;
  std::string resource;
  std::string String() const;
};

// Names a kind of a group for messages: "Operation.service.ovix.io".
struct GroupKind {
  std::string group;
  std::string kind;
  std::string String() const;
};

// An Error whose text is the status message and whose payload is the Status.
Error NewStatusError(Status status);

// The Status in the chain of `err`, or nullptr.
const Status* StatusOf(const Error& err);

// What a request was, for messages about answers without a Status body.
struct RequestContext {
  std::string_view verb;  // "GET", "POST", ...
  GroupResource resource;
  std::string_view name;
};

// The error for a non-2xx answer: the server's Status when the body is one,
// otherwise a Status made up from the HTTP code, with a message that names the
// code and quotes the start of the body. `retry_after_seconds` comes from the
// Retry-After header (0 when absent).
Error ErrorFromResponse(int http_code, std::string_view body, const RequestContext& request = {},
                        int retry_after_seconds = 0);

// Reason of the Status in the chain, or "" (StatusReasonUnknown).
std::string ReasonForError(const Error& err);
// HTTP code of the Status in the chain, or 0.
int CodeForError(const Error& err);
// The delay the server asked for (details.retryAfterSeconds), if any.
std::optional<int> SuggestsClientDelay(const Error& err);

// Each predicate answers for the first Status in the chain: true when its
// reason matches, or when the reason is not one the server defines and the
// HTTP code matches (as for bodies that were not a Status).
bool IsNotFound(const Error& err);
bool IsAlreadyExists(const Error& err);
bool IsConflict(const Error& err);
bool IsInvalid(const Error& err);
bool IsGone(const Error& err);             // any 410 answer, Expired included
bool IsResourceExpired(const Error& err);  // reason Expired (a too old resource version)
bool IsTooManyRequests(const Error& err);
bool IsInternalError(const Error& err);
bool IsServiceUnavailable(const Error& err);
bool IsBadRequest(const Error& err);
bool IsUnauthorized(const Error& err);
bool IsForbidden(const Error& err);
bool IsTimeout(const Error& err);        // reason Timeout (HTTP 504)
bool IsServerTimeout(const Error& err);  // reason ServerTimeout
bool IsMethodNotSupported(const Error& err);

// One field error of an Invalid answer. `Text()` is "field: message".
struct FieldError {
  std::string type;  // cause type, "FieldValueRequired"
  std::string field;
  std::string message;  // "Required value"
  std::string Text() const { return field + ": " + message; }
};
FieldError FieldRequired(std::string field, std::string_view detail = {});
// `value` is shown as JSON text ("\"abc\"", "3").
FieldError FieldInvalid(std::string field, const nlohmann::json& value, std::string_view detail);
FieldError FieldForbidden(std::string field, std::string_view detail);

// The errors a real API server answers with, with the same texts.
Error NewNotFound(const GroupResource& resource, std::string_view name);
Error NewAlreadyExists(const GroupResource& resource, std::string_view name);
// "Operation cannot be fulfilled on <resource> "<name>": <detail>".
Error NewConflict(const GroupResource& resource, std::string_view name, std::string_view detail);
// The detail the server gives for an update with a stale resourceVersion.
inline constexpr std::string_view OptimisticLockErrorMsg =
    "the object has been modified; please apply your changes to the latest version and try again";
Error NewInvalid(const GroupKind& kind, std::string_view name, const std::vector<FieldError>& errs);
Error NewBadRequest(std::string_view message);
Error NewUnauthorized(std::string_view message);
Error NewForbidden(const GroupResource& resource, std::string_view name, std::string_view detail);
Error NewMethodNotSupported(const GroupResource& resource, std::string_view verb);
Error NewGone(std::string_view message);
Error NewResourceExpired(std::string_view message);
Error NewTooManyRequests(std::string_view message, int retry_after_seconds);
Error NewInternalError(std::string_view detail);
Error NewServiceUnavailable(std::string_view message);
Error NewTimeoutError(std::string_view message, int retry_after_seconds);
Error NewServerTimeout(const GroupResource& resource, std::string_view operation,
                       int retry_after_seconds);

}  // namespace jw::kube
