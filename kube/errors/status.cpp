#include "kube/errors/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace jw::kube {
namespace {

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

std::string StringField(const nlohmann::json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

int IntField(const nlohmann::json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || !it->is_number_integer()) return 0;
  return it->get<int>();
}

void PutIfSet(nlohmann::json& json, const char* key, const std::string& value) {
  if (!value.empty()) json[key] = value;
}

StatusDetails DetailsFromJson(const nlohmann::json& json) {
  StatusDetails details;
  details.name = StringField(json, "name");
  details.group = StringField(json, "group");
  details.kind = StringField(json, "kind");
  details.uid = StringField(json, "uid");
  details.retry_after_seconds = IntField(json, "retryAfterSeconds");
  auto causes = json.find("causes");
  if (causes != json.end() && causes->is_array()) {
    for (const auto& cause : *causes) {
      if (!cause.is_object()) continue;
      details.causes.push_back(StatusCause{StringField(cause, "reason"),
                                           StringField(cause, "message"),
                                           StringField(cause, "field")});
    }
  }
  return details;
}

// The body quoted for a message: at most 200 characters, escaped so that
// binary garbage or HTML stays on one readable line.
std::string Snippet(std::string_view body) {
  constexpr size_t kMax = 200;
  std::string_view head = body.substr(0, kMax);
  std::string quoted = fmt::format("{:?}", head);
  if (body.size() > kMax) quoted += "...";
  return quoted;
}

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
      if (code >= 500) {
        return {StatusReasonInternalError,
                "an error on the server has prevented the request from succeeding"};
      }
      return {StatusReasonUnknown, "the server answered with an unexpected status"};
  }
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Status SynthesiseStatus(int code, std::string_view body, const RequestContext& request,
                        int retry_after_seconds) {
  Synthesised what = SynthesiseReason(code, request.verb);
  std::string message(what.message);
  if (!request.resource.resource.empty()) {
    message += fmt::format(" ({} {}{}{})", ToLower(request.verb), request.resource.String(),
                           request.name.empty() ? "" : " ", request.name);
  }
  if (body.empty()) {
    message += fmt::format(": HTTP {} with an empty body", code);
  } else {
    message += fmt::format(": HTTP {}, body {}", code, Snippet(body));
  }
  Status status;
  status.code = code;
  status.reason = std::string(what.reason);
  status.message = std::move(message);
  StatusDetails details;
  details.group = request.resource.group;
  details.kind = request.resource.resource;
  details.name = std::string(request.name);
  details.retry_after_seconds = retry_after_seconds;
  if (!body.empty()) {
    details.causes.push_back(
        StatusCause{"UnexpectedServerResponse", std::string(body.substr(0, 1024)), ""});
  }
  status.details = std::move(details);
  return status;
}

std::string_view ReasonOf(const Status* status) {
  return status == nullptr ? StatusReasonUnknown : std::string_view(status->reason);
}

// True when the Status in the chain has `reason`, or has no reason the server
// defines and the HTTP code `code`.
bool HasReasonOrCode(const Error& err, std::string_view reason, int code) {
  const Status* status = StatusOf(err);
  if (status == nullptr) return false;
  if (status->reason == reason) return true;
  return !IsKnownReason(status->reason) && status->code == code;
}

StatusDetails Details(std::string_view name, std::string group, std::string kind,
                      int retry_after_seconds = 0) {
  StatusDetails details;
  details.name = std::string(name);
  details.group = std::move(group);
  details.kind = std::move(kind);
  details.retry_after_seconds = retry_after_seconds;
  return details;
}

Status FailureStatus(int code, std::string_view reason, std::string message) {
  Status status;
  status.code = code;
  status.reason = std::string(reason);
  status.message = std::move(message);
  return status;
}

}  // namespace

nlohmann::json Status::ToJson() const {
  nlohmann::json json = {
      {"kind", "Status"}, {"apiVersion", "v1"}, {"metadata", nlohmann::json::object()}};
  PutIfSet(json, "status", status);
  PutIfSet(json, "message", message);
  PutIfSet(json, "reason", reason);
  if (details) {
    nlohmann::json d = nlohmann::json::object();
    PutIfSet(d, "name", details->name);
    PutIfSet(d, "group", details->group);
    PutIfSet(d, "kind", details->kind);
    PutIfSet(d, "uid", details->uid);
    if (!details->causes.empty()) {
      nlohmann::json causes = nlohmann::json::array();
      for (const StatusCause& cause : details->causes) {
        nlohmann::json c = nlohmann::json::object();
        PutIfSet(c, "reason", cause.type);
        PutIfSet(c, "message", cause.message);
        PutIfSet(c, "field", cause.field);
        causes.push_back(std::move(c));
      }
      d["causes"] = std::move(causes);
    }
    if (details->retry_after_seconds > 0) d["retryAfterSeconds"] = details->retry_after_seconds;
    json["details"] = std::move(d);
  }
  if (code != 0) json["code"] = code;
  return json;
}

std::optional<Status> Status::FromJson(const nlohmann::json& json) {
  if (!json.is_object() || StringField(json, "kind") != "Status") return std::nullopt;
  Status status;
  status.status = StringField(json, "status");
  status.message = StringField(json, "message");
  status.reason = StringField(json, "reason");
  status.code = IntField(json, "code");
  auto details = json.find("details");
  if (details != json.end() && details->is_object()) status.details = DetailsFromJson(*details);
  return status;
}

std::string GroupResource::String() const {
  return group.empty() ? resource : resource + "." + group;
}

std::string GroupKind::String() const {
  return group.empty() ? kind : kind + "." + group;
}

Error NewStatusError(Status status) {
  std::string message = status.message;
  if (message.empty()) {
    message = fmt::format("the server answered with status {} {}", status.code, status.reason);
  }
  return Error::WithPayload(std::move(message), StatusError{std::move(status)});
}

const Status* StatusOf(const Error& err) {
  const StatusError* payload = As<StatusError>(err);
  return payload == nullptr ? nullptr : &payload->status;
}

Error ErrorFromResponse(int http_code, std::string_view body, const RequestContext& request,
                        int retry_after_seconds) {
  nlohmann::json json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (std::optional<Status> status = Status::FromJson(json)) {
    if (status->code == 0) status->code = http_code;
    if (status->message.empty())
      status->message = SynthesiseStatus(http_code, body, request, 0).message;
    if (retry_after_seconds > 0) {
      if (!status->details) status->details = StatusDetails{};
      if (status->details->retry_after_seconds == 0) {
        status->details->retry_after_seconds = retry_after_seconds;
      }
    }
    return NewStatusError(std::move(*status));
  }
  return NewStatusError(SynthesiseStatus(http_code, body, request, retry_after_seconds));
}

std::string ReasonForError(const Error& err) {
  return std::string(ReasonOf(StatusOf(err)));
}

int CodeForError(const Error& err) {
  const Status* status = StatusOf(err);
  return status == nullptr ? 0 : status->code;
}

std::optional<int> SuggestsClientDelay(const Error& err) {
  const Status* status = StatusOf(err);
  if (status == nullptr || !status->details || status->details->retry_after_seconds <= 0) {
    return std::nullopt;
  }
  return status->details->retry_after_seconds;
}

bool IsNotFound(const Error& err) {
  return HasReasonOrCode(err, StatusReasonNotFound, 404);
}
bool IsAlreadyExists(const Error& err) {
  return ReasonOf(StatusOf(err)) == StatusReasonAlreadyExists;
}
bool IsConflict(const Error& err) {
  return HasReasonOrCode(err, StatusReasonConflict, 409);
}
bool IsInvalid(const Error& err) {
  return HasReasonOrCode(err, StatusReasonInvalid, 422);
}
bool IsGone(const Error& err) {
  const Status* status = StatusOf(err);
  return status != nullptr && (status->reason == StatusReasonGone || status->code == 410);
}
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
  status.details = Details(name, resource.group, resource.resource);
  return NewStatusError(std::move(status));
}

Error NewAlreadyExists(const GroupResource& resource, std::string_view name) {
  Status status = FailureStatus(409, StatusReasonAlreadyExists,
                                fmt::format("{} \"{}\" already exists", resource.String(), name));
  status.details = Details(name, resource.group, resource.resource);
  return NewStatusError(std::move(status));
}

Error NewConflict(const GroupResource& resource, std::string_view name, std::string_view detail) {
  Status status = FailureStatus(409, StatusReasonConflict,
                                fmt::format("Operation cannot be fulfilled on {} \"{}\": {}",
                                            resource.String(), name, detail));
  status.details = Details(name, resource.group, resource.resource);
  return NewStatusError(std::move(status));
}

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
  for (const FieldError& e : errs)
    details.causes.push_back(StatusCause{e.type, e.message, e.field});
  status.details = std::move(details);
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
  std::string message =
      name.empty() ? fmt::format("{} is forbidden: {}", resource.String(), detail)
                   : fmt::format("{} \"{}\" is forbidden: {}", resource.String(), name, detail);
  Status status = FailureStatus(403, StatusReasonForbidden, std::move(message));
  status.details = Details(name, resource.group, resource.resource);
  return NewStatusError(std::move(status));
}

Error NewMethodNotSupported(const GroupResource& resource, std::string_view verb) {
  Status status = FailureStatus(
      405, StatusReasonMethodNotAllowed,
      fmt::format("{} is not supported on resources of kind \"{}\"", verb, resource.String()));
  status.details = Details({}, resource.group, resource.resource);
  return NewStatusError(std::move(status));
}

Error NewGone(std::string_view message) {
  return NewStatusError(FailureStatus(410, StatusReasonGone, std::string(message)));
}

Error NewResourceExpired(std::string_view message) {
  return NewStatusError(FailureStatus(410, StatusReasonExpired, std::string(message)));
}

Error NewTooManyRequests(std::string_view message, int retry_after_seconds) {
  Status status = FailureStatus(429, StatusReasonTooManyRequests, std::string(message));
  status.details = Details({}, {}, {}, retry_after_seconds);
  return NewStatusError(std::move(status));
}

Error NewInternalError(std::string_view detail) {
  Status status = FailureStatus(500, StatusReasonInternalError,
                                fmt::format("Internal error occurred: {}", detail));
  status.details = StatusDetails{};
  status.details->causes.push_back(StatusCause{"", std::string(detail), ""});
  return NewStatusError(std::move(status));
}

Error NewServiceUnavailable(std::string_view message) {
  return NewStatusError(FailureStatus(503, StatusReasonServiceUnavailable, std::string(message)));
}

Error NewTimeoutError(std::string_view message, int retry_after_seconds) {
  Status status = FailureStatus(504, StatusReasonTimeout, fmt::format("Timeout: {}", message));
  status.details = Details({}, {}, {}, retry_after_seconds);
  return NewStatusError(std::move(status));
}

Error NewServerTimeout(const GroupResource& resource, std::string_view operation,
                       int retry_after_seconds) {
  Status status = FailureStatus(
      500, StatusReasonServerTimeout,
      fmt::format(
          "The {} operation against {} could not be completed at this time, please try again.",
          operation, resource.String()));
  status.details = Details(operation, resource.group, resource.resource, retry_after_seconds);
  return NewStatusError(std::move(status));
}

}  // namespace jw::kube
