// A watch: the stream of change events of a resource.
//
// The server sends one JSON object per line: {"type": "ADDED", "object": {...}}.
// Next() gives them one by one. The stream ends with nothing when the server
// closes it (timeoutSeconds passed) or when stop is requested, also from
// another thread, without waiting for the next event. An ERROR event carries
// the server's Status as an error (for a too old resource version:
// IsResourceExpired and IsGone).
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "kube/rest/transport.h"
#include "utils/error/error.h"

namespace jw::kube::rest {

enum class WatchEventType { Added, Modified, Deleted, Bookmark, Error };

// "ADDED", "MODIFIED", "DELETED", "BOOKMARK", "ERROR".
std::string_view ToString(WatchEventType type);

struct WatchEvent {
  WatchEventType type = WatchEventType::Added;
  // The object as a document; for a stream that keeps object texts, only
  // for BOOKMARK and ERROR events (null otherwise).
  nlohmann::json object;
  // The object's JSON text as the server sent it, for a stream that keeps
  // object texts (empty otherwise): a decoder that reads text decodes it
  // once, without a document in between.
  std::string text;
  std::optional<Error> error;  // set for ERROR events
};

// One line of a watch stream; with `keep_text`, added, modified and deleted
// objects stay text (WatchEvent::text).
Result<WatchEvent> ParseWatchEvent(std::string_view line, bool keep_text = false);

class WatchStream {
 public:
  WatchStream(std::unique_ptr<BodyStream> body, std::string description, bool keep_text = false)
      : body_(std::move(body)), description_(std::move(description)), keep_text_(keep_text) {}
  WatchStream(WatchStream&&) = default;
  WatchStream& operator=(WatchStream&&) = default;

  // The next event; nothing at the end. A broken connection, a stream cut
  // inside an event or an event that is not valid JSON is an error.
  Result<std::optional<WatchEvent>> Next(std::stop_token stop = {});

 private:
  std::unique_ptr<BodyStream> body_;
  std::string description_;  // "watch operations.service.ovix.io"
  bool keep_text_ = false;
};

}  // namespace jw::kube::rest
