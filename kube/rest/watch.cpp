#include "kube/rest/watch.h"

#include "kube/errors/status.h"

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

Result<WatchEvent> ParseWatchEvent(std::string_view line) {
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
  WatchEvent event{*parsed, std::move(*object), std::nullopt};
  if (event.type == WatchEventType::Error) {
    if (std::optional<Status> status = Status::FromJson(event.object)) {
      if (status->code == 0) status->code = 500;
      event.error = NewStatusError(std::move(*status));
    } else {
      event.error = NewInternalError(fmt::format("watch error event: {}", event.object.dump()));
    }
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
    Result<WatchEvent> event = ParseWatchEvent(**line);
    if (!event) return Fail(Errorf("{}: {}", description_, event.error()));
    return std::optional<WatchEvent>(std::move(*event));
  }
}

}  // namespace jw::kube::rest
