#include "kube/rest/watch.h"

#include "kube/errors/status.h"
#include "utils/record/json_reader.h"

namespace jw::kube::rest {
namespace {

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
  if (!reader.Finish() || !has_type || parts.object.empty()) return std::nullopt;
  return parts;
}

void SetError(WatchEvent& event) {
  if (std::optional<Status> status = StatusFromJson(event.object)) {
    if (status->Code == 0) status->Code = 500;
    event.error = NewStatusError(std::move(*status));
  } else {
    event.error = NewInternalError(fmt::format("watch error event: {}", event.object.dump()));
  }
}

}  // namespace

Result<WatchEvent> ParseWatchEvent(std::string_view line, bool keep_text) {
  if (!keep_text) {
    nlohmann::json json = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded() || !json.is_object()) {
      return Fail(fmt::format("invalid watch event {:?}", line.substr(0, 200)));
    }
    auto type = json.find("type");
    auto object = json.find("object");
    if (type == json.end() || !type->is_string() || object == json.end() || !object->is_object()) {
      return Fail(fmt::format("watch event without type or object: {:?}", line.substr(0, 200)));
    }
    std::optional<WatchEventType> parsed = ParseType(type->get<std::string>());
    if (!parsed)
      return Fail(fmt::format("watch event of unknown type \"{}\"", type->get<std::string>()));
    WatchEvent event{*parsed, std::move(*object), {}, std::nullopt};
    if (event.type == WatchEventType::Error) SetError(event);
    return event;
  }
  std::optional<EventParts> parts = SplitEvent(line);
  if (!parts) {
    // The document parser tells an invalid line from a missing member.
    return ParseWatchEvent(line, false);
  }
  std::optional<WatchEventType> parsed = ParseType(parts->type);
  if (!parsed) return Fail(fmt::format("watch event of unknown type \"{}\"", parts->type));
  WatchEvent event{*parsed, nullptr, {}, std::nullopt};
  if (event.type == WatchEventType::Bookmark || event.type == WatchEventType::Error) {
    event.object = nlohmann::json::parse(parts->object, nullptr, /*allow_exceptions=*/false);
    if (event.type == WatchEventType::Error) SetError(event);
  } else {
    event.text = std::string(parts->object);
  }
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
    if ((*line)->find_first_not_of(" \t\r") == std::string::npos) continue;
    Result<WatchEvent> event = ParseWatchEvent(**line, keep_text_);
    if (!event) return Fail(Errorf("{}: {}", description_, event.error()));
    return std::optional<WatchEvent>(std::move(*event));
  }
}

}  // namespace jw::kube::rest
