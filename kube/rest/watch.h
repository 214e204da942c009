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
  // The object's JSON text as the server sent it: a decoder reads it once,
  // without a document in between; a caller that wants a document parses it.
  std::string object;
  std::optional<Error> error;  // set for ERROR events: the server's Status
};

// One line of a watch stream.
Result<WatchEvent> ParseWatchEvent(std::string_view line);

class WatchStream {
 public:
  WatchStream(std::unique_ptr<BodyStream> body, std::string description)
      : body_(std::move(body)), description_(std::move(description)) {}
  WatchStream(WatchStream&&) = default;
  WatchStream& operator=(WatchStream&&) = default;

  // The next event; nothing at the end. A broken connection, a stream cut
  // inside an event or an event that is not valid JSON is an error.
  Result<std::optional<WatchEvent>> Next(std::stop_token stop = {});

 private:
  std::unique_ptr<BodyStream> body_;
  std::string description_;  // "watch operations.service.ovix.io"
};

}  // namespace jw::kube::rest
