/*
 * Turns the lines of a watch response into typed events. WatchStream::Next pulls lines from body_
 * and hands the first one that isn't blank to ParseWatchEvent, which takes the type and object
 * text from SplitEvent and maps the type with ParseType. ERROR events also get an error built by
 * EventError. A line that can't be split goes to InvalidEvent, which parses it again just to word
 * the failure. body_ is dropped at the end of the stream, so later calls keep giving nothing.
 */
#include "kube/rest/watch.h"

#include <nlohmann/json.hpp>

#include "kube/errors/status.h"
#include "utils/record/json_reader.h"

namespace jw::kube::rest {
namespace {

// The match is exact and case-sensitive: "added" gives nothing, which ParseWatchEvent reports as
// an unknown type. Keep the names in step with ToString.
std::optional<WatchEventType> ParseType(std::string_view text) {
  if (text == "ADDED") return WatchEventType::Added;
  if (text == "MODIFIED") return WatchEventType::Modified;
  if (text == "DELETED") return WatchEventType::Deleted;
  if (text == "BOOKMARK") return WatchEventType::Bookmark;
  if (text == "ERROR") return WatchEventType::Error;
  return std::nullopt;
}

}  // namespace

std::string_view ToString(WatchEventType type) {
  switch (type) {
    case WatchEventType::Added:
      return "ADDED";
    case WatchEventType::Modified:
      return "MODIFIED";
    case WatchEventType::Deleted:
      return "DELETED";
    case WatchEventType::Bookmark:
      return "BOOKMARK";
    case WatchEventType::Error:
      return "ERROR";
  }
  return "UNKNOWN";
}

namespace {

// The event's type and its object's verbatim text, read in one pass without
// a document; an invalid line or a missing member gives nothing, and the
// caller's error.
struct EventParts {
  std::string type;
  // Borrowed, not owned: ParseWatchEvent copies it into the event while the line is still alive.
  std::string_view object;
};

std::optional<EventParts> SplitEvent(std::string_view line) {
  record::Reader reader(line);
  if (reader.Peek() != record::JsonKind::kObject || !reader.BeginObject()) return std::nullopt;
  EventParts parts;
  bool has_type = false;
  for (std::string_view key;;) {
    auto more = reader.NextMember(key);
    if (!more) return std::nullopt;
    if (!*more) break;
    // Members may come in either order. One of the wrong JSON kind falls through to Skip and so
    // counts as missing, as with {"type":1,"object":{}}.
    if (key == "type" && reader.Peek() == record::JsonKind::kString) {
      if (!reader.ReadString(parts.type)) return std::nullopt;
      has_type = true;
    } else if (key == "object" && reader.Peek() == record::JsonKind::kObject) {
      auto raw = reader.ReadRaw();
      if (!raw) return std::nullopt;
      parts.object = *raw;
    } else if (!reader.Skip()) {
      return std::nullopt;
    }
  }
  // Even the smallest object is the two characters "{}", so an empty view means none was found.
  if (!reader.Finish() || !has_type || parts.object.empty()) return std::nullopt;
  return parts;
}

// The error an ERROR event carries: the server's Status, or the object's
// text when it is none.
Error EventError(std::string_view object) {
  nlohmann::json json = nlohmann::json::parse(object, nullptr, /*allow_exceptions=*/false);
  if (std::optional<Status> status = StatusFromJson(json)) {
    // A Status with code 0 is reported as 500; a set code such as 410 is kept.
    if (status->Code == 0) status->Code = 500;
    return NewStatusError(std::move(*status));
  }
  return NewInternalError(fmt::format("watch error event: {}", object));
}

// Why a line that SplitEvent refused is no event, told by the document parser.
Error InvalidEvent(std::string_view line) {
  nlohmann::json json = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) {
    return Error(fmt::format("invalid watch event {:?}", line.substr(0, 200)));
  }
  return Error(fmt::format("watch event without type or object: {:?}", line.substr(0, 200)));
}

}  // namespace

Result<WatchEvent> ParseWatchEvent(std::string_view line) {
  std::optional<EventParts> parts = SplitEvent(line);
  if (!parts) return Fail(InvalidEvent(line));
  std::optional<WatchEventType> parsed = ParseType(parts->type);
  if (!parsed) return Fail(fmt::format("watch event of unknown type \"{}\"", parts->type));
  WatchEvent event{*parsed, std::string(parts->object), std::nullopt};
  // An ERROR event is still a successful result, so callers must look at event.error as well.
  if (event.type == WatchEventType::Error) event.error = EventError(event.object);
  return event;
}

Result<std::optional<WatchEvent>> WatchStream::Next(std::stop_token stop) {
  if (!body_) return std::optional<WatchEvent>();
  for (;;) {
    Result<std::optional<std::string>> line = body_->NextLine(stop);
    if (!line) return Fail(Errorf("{}: {}", description_, line.error()));
    if (!*line) {
      body_.reset();  // ended: release the connection now
      return std::optional<WatchEvent>();
    }
    // A blank line, or one with just a carriage return, is skipped; parsing it would end in an
    // error.
    if ((*line)->find_first_not_of(" \t\r") == std::string::npos) continue;
    Result<WatchEvent> event = ParseWatchEvent(**line);
    if (!event) return Fail(Errorf("{}: {}", description_, event.error()));
    return std::optional<WatchEvent>(std::move(*event));
  }
}

}  // namespace jw::kube::rest
