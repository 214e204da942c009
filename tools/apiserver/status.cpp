/*
 * Builds the failure answers of the API server. Validation describes a bad field as a FieldError,
 * which words itself, and Invalid folds a list of them into one 422 error. The other factory
 * functions combine a fixed code and reason with a message and, where there is something to name,
 * details. ToStatus then turns an ApiError into the Status JSON. Nothing here keeps state between
 * calls.
 */
#include "tools/apiserver/status.h"

#include <fmt/format.h>

namespace jw::apiserver {

using nlohmann::json;

// Works byte by byte. Quotes, backslashes and control bytes are escaped, while bytes from 0x80 up
// pass unchanged, so UTF-8 text stays whole. The letter a, a tab and the byte 0x01 give "a\t\x01",
// outer quotes included.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned matters: where char is signed, a byte such as 0xc3 would be negative, pass the `c <
  // 0x20` test and be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string FieldError::Body() const {
  switch (type) {
    case Type::Invalid:
      return fmt::format("Invalid value: {}: {}", quote ? Quote(value) : value, detail);
    case Type::Required:
      // With no detail the bare phrase stands alone, so no colon is left dangling.
      return detail.empty() ? "Required value" : "Required value: " + detail;
    case Type::Forbidden:
      return "Forbidden: " + detail;
    case Type::TooLong:
      return "Too long: " + detail;
    case Type::NotSupported:
      return fmt::format("Unsupported value: {}: {}", quote ? Quote(value) : value, detail);
  }
  // Reached only when `type` holds a value outside the enum. The switch has no default, so a
  // compiler can warn about a new enumerator that lacks a case.
  return detail;
}

std::string FieldError::Text() const {
  return field + ": " + Body();
}

std::string FieldError::Reason() const {
  switch (type) {
    case Type::Invalid:
      return "FieldValueInvalid";
    case Type::Required:
      return "FieldValueRequired";
    case Type::Forbidden:
      return "FieldValueForbidden";
    case Type::TooLong:
      return "FieldValueTooLong";
    case Type::NotSupported:
      return "FieldValueNotSupported";
  }
  return "FieldValueInvalid";
}

json ApiError::ToStatus() const {
  json status = {{"kind", "Status"},    {"apiVersion", "v1"}, {"metadata", json::object()},
                 {"status", "Failure"}, {"message", message}, {"code", code}};
  // An empty reason drops the key altogether, as happens for StorageRequestTooLarge.
  if (!reason.empty()) status["reason"] = reason;
  // Details are written even when the error has none: null becomes {}. `d` is a copy, so adding
  // the delay below leaves the error itself unchanged.
  json d = details.is_null() ? json::object() : details;
  if (retry_after_seconds > 0) d["retryAfterSeconds"] = retry_after_seconds;
  status["details"] = d;
  return status;
}

namespace {

// The "kind" entry holds the plural resource name here, whereas Invalid puts the kind itself there
// and so builds its own details. A kind with an empty group gets no "group" key.
json ResourceDetails(const Kind& kind, std::string_view name) {
  json d = {{"name", name}, {"kind", kind.plural}};
  if (!kind.group.empty()) d["group"] = kind.group;
  return d;
}

}  // namespace

ApiError NotFound(const Kind& kind, std::string_view name) {
  return {404, "NotFound", fmt::format("{} {} not found", kind.QualifiedResource(), Quote(name)),
          ResourceDetails(kind, name)};
}

ApiError AlreadyExists(const Kind& kind, std::string_view name) {
  return {409, "AlreadyExists",
          fmt::format("{} {} already exists", kind.QualifiedResource(), Quote(name)),
          ResourceDetails(kind, name)};
}

// The cause appears only in the message; the details name the object and nothing more.
ApiError ConflictWith(const Kind& kind, std::string_view name, std::string_view cause) {
  return {409, "Conflict",
          fmt::format("Operation cannot be fulfilled on {} {}: {}", kind.QualifiedResource(),
                      Quote(name), cause),
          ResourceDetails(kind, name)};
}

ApiError Conflict(const Kind& kind, std::string_view name) {
  return ConflictWith(kind, name,
                      "the object has been modified; please apply your changes to the latest "
                      "version and try again");
}

// The message depends on the count: no errors end it at "is invalid", one is appended as it is,
// and several are joined as "[first, second]". The causes array has one entry per error in the
// same order, and is empty for an empty list.
ApiError Invalid(const Kind& kind, std::string_view name, const std::vector<FieldError>& errors) {
  std::string message = fmt::format("{} {} is invalid", kind.QualifiedKind(), Quote(name));
  if (errors.size() == 1) {
    message += ": " + errors[0].Text();
  } else if (errors.size() > 1) {
    message += ": [";
    for (size_t i = 0; i < errors.size(); ++i) {
      if (i > 0) message += ", ";
      message += errors[i].Text();
    }
    message += "]";
  }
  json causes = json::array();
  for (const FieldError& e : errors) {
    // Body rather than Text, because the field path has its own entry and would otherwise appear
    // twice.
    causes.push_back({{"reason", e.Reason()}, {"message", e.Body()}, {"field", e.field}});
  }
  json details = {{"name", name}, {"kind", kind.kind}, {"causes", causes}};
  if (!kind.group.empty()) details["group"] = kind.group;
  return {422, "Invalid", std::move(message), std::move(details)};
}

// The empty braces make `details` null, which ToStatus writes as {}.
ApiError BadRequest(std::string message) {
  return {400, "BadRequest", std::move(message), {}};
}

// Shares code and reason with NotFound, but carries no details because no kind or name is known
// for the path.
ApiError PathNotFound() {
  return {404, "NotFound", "the server could not find the requested resource", {}};
}

ApiError MethodNotAllowed() {
  return {405,
          "MethodNotAllowed",
          "the server does not allow this method on the requested resource",
          {}};
}

ApiError UnsupportedMediaType() {
  return {415,
          "UnsupportedMediaType",
          "the body of the request was in an unknown format - accepted media types include: "
          "application/json-patch+json, application/merge-patch+json",
          {}};
}

// Only kinds without a protobuf form refuse what a request accepts.
ApiError NotAcceptable() {
  return {406,
          "NotAcceptable",
          "only the following media types are accepted: application/json, application/yaml",
          {}};
}

ApiError Unauthorized() {
  return {401, "Unauthorized", "Unauthorized", {}};
}

ApiError RequestEntityTooLarge(size_t limit) {
  return {413,
          "RequestEntityTooLarge",
          fmt::format("Request entity too large: limit is {}", limit),
          {}};
}

// The storage's own words, passed on with no reason of the API's.
ApiError StorageRequestTooLarge() {
  return {500, "", "etcdserver: request is too large", {}};
}

ApiError NamespaceTerminating(const Kind& kind, std::string_view name, std::string_view ns) {
  std::string cause = fmt::format(
      "unable to create new content in namespace {} because it is being terminated", ns);
  // The cause text is given twice, in the message and as a structured entry, so a caller can
  // recognise this case by its reason without parsing the sentence.
  json details = {{"name", name},
                  {"kind", kind.plural},
                  {"causes", json::array({{{"reason", "NamespaceTerminating"},
                                           {"message", cause},
                                           {"field", "metadata.namespace"}}})}};
  if (!kind.group.empty()) details["group"] = kind.group;
  return {403, "Forbidden",
          fmt::format("{} {} is forbidden: {}", kind.QualifiedResource(), Quote(name), cause),
          std::move(details)};
}

ApiError InternalError(std::string_view cause) {
  return {500, "InternalError", fmt::format("Internal error occurred: {}", cause),
          json{{"causes", json::array({{{"message", cause}}})}}};
}

// The delay is kept as a number and reaches the details only through ToStatus, which omits it when
// it is 0 or negative.
ApiError TooManyRequests(int retry_after_seconds) {
  return {429, "TooManyRequests", "Too many requests, please try again later.", json::object(),
          retry_after_seconds};
}

// The store passes the base of its event window as `oldest`. That version itself can still be
// served, so a request for 4 with base 5 fails and one for 5 does not.
ApiError Expired(int64_t requested, int64_t oldest) {
  return {410, "Expired", fmt::format("too old resource version: {} ({})", requested, oldest), {}};
}

ApiError ContinueExpired() {
  return {410,
          "Expired",
          "The provided continue parameter is too old to display a consistent list result. You "
          "can start a new list without the continue parameter, or use the continue token in this "
          "response to retrieve the remainder of the results. Continuing with the provided token "
          "results in an inconsistent list - objects that were created, modified, or deleted "
          "between the time the first chunk was returned and now may show up in the list.",
          {}};
}

// The last value asks for a retry after one second, since later commits may bring the store up to
// the requested version.
ApiError TooLargeResourceVersion(int64_t requested, int64_t current) {
  return {504, "Timeout",
          fmt::format("Too large resource version: {}, current: {}", requested, current),
          json{{"causes", json::array({{{"reason", "ResourceVersionTooLarge"},
                                        {"message", "Too large resource version"}}})}},
          1};
}

ApiError ServiceUnavailable(std::string message) {
  return {503, "ServiceUnavailable", std::move(message), {}};
}

}  // namespace jw::apiserver
