// Failure answers in the API's Status form, worded as a real API server words them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tools/apiserver/kinds.h"

namespace jw::apiserver {

// One field problem found by validation.
struct FieldError {
  enum class Type { Invalid, Required, Forbidden, TooLong, NotSupported };
  Type type = Type::Invalid;
  std::string field;   // "metadata.name"
  std::string value;   // the offending value (Invalid only)
  std::string detail;  // why
  bool quote = true;   // the value is printed as a quoted string (else as it stands: 0x0)

  // "Invalid value: \"Bad\": <detail>", "Required value: <detail>", "Forbidden: <detail>",
  // "Too long: <detail>", "Unsupported value: \"Bad\": <detail>".
  std::string Body() const;
  // "<field>: <body>".
  std::string Text() const;
  // "FieldValueInvalid", ...
  std::string Reason() const;
};

// A request that ends without an object: HTTP code plus Status document.
struct ApiError {
  int code = 500;
  std::string reason;
  std::string message;
  nlohmann::json details;  // null when absent
  int retry_after_seconds = 0;

  nlohmann::json ToStatus() const;
};

ApiError NotFound(const Kind& kind, std::string_view name);
ApiError AlreadyExists(const Kind& kind, std::string_view name);
// The conflict answer for a stale resource version.
ApiError Conflict(const Kind& kind, std::string_view name);
// A conflict with a custom cause (for example a failed precondition).
ApiError ConflictWith(const Kind& kind, std::string_view name, std::string_view cause);
ApiError Invalid(const Kind& kind, std::string_view name, const std::vector<FieldError>& errors);
ApiError BadRequest(std::string message);
ApiError PathNotFound();
ApiError MethodNotAllowed();
ApiError UnsupportedMediaType();
// None of the media types a request accepts is one the resource is served in.
ApiError NotAcceptable();
ApiError Unauthorized();
// A request body above the server's limit.
ApiError RequestEntityTooLarge(size_t limit);
// A stored object above what the server's storage takes.
ApiError StorageRequestTooLarge();
// A create in a namespace that is being deleted.
ApiError NamespaceTerminating(const Kind& kind, std::string_view name, std::string_view ns);
ApiError InternalError(std::string_view cause);
ApiError TooManyRequests(int retry_after_seconds);
ApiError Expired(int64_t requested, int64_t oldest);
// A continue token from before what the server still remembers.
ApiError ContinueExpired();
ApiError TooLargeResourceVersion(int64_t requested, int64_t current);
ApiError ServiceUnavailable(std::string message);

// Go's %q of a string: double quotes with escapes.
std::string Quote(std::string_view s);

}  // namespace jw::apiserver
