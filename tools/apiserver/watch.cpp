// Watches: a stream per request that turns the store's events into the lines the client
// sees (filtered by its selectors, as objects or table rows), with bookmarks, the end of
// the initial events, a timeout, and an end when the client goes away.
#include <dirent.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include "tools/apiserver/server_impl.h"

namespace jw::apiserver {

using nlohmann::json;

namespace {

// The socket of the connection that carries `req`, to notice a client that went away
// while its watch is idle. Over TLS the SSL object knows it; over plain HTTP it is the
// socket whose two ends match the request's addresses.
int ConnectionFd(const httplib::Request& req) {
  if (req.ssl) return SSL_get_fd(req.ssl);
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* entry = readdir(dir)) {
    auto fd = ParseInt(entry->d_name);
    if (!fd) continue;
    sockaddr_storage local{}, peer{};
    socklen_t llen = sizeof(local), plen = sizeof(peer);
    if (getsockname(static_cast<int>(*fd), reinterpret_cast<sockaddr*>(&local), &llen) != 0)
      continue;
    if (getpeername(static_cast<int>(*fd), reinterpret_cast<sockaddr*>(&peer), &plen) != 0)
      continue;
    auto port_of = [](const sockaddr_storage& s) {
      if (s.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(s).sin_port);
      if (s.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(s).sin6_port);
      return uint16_t{0};
    };
    if (port_of(local) == req.local_port && port_of(peer) == req.remote_port) {
      found = static_cast<int>(*fd);
      break;
    }
  }
  closedir(dir);
  return found;
}

bool PeerClosed(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// One watch stream: filters the store's events for its client and writes them out.
struct WatchStream {
  std::shared_ptr<Store> store;
  std::shared_ptr<Watcher> watcher;
  const Kind* kind = nullptr;
  Selection selection;
  Shape shape = Shape::Object;
  std::function<std::string(const std::vector<ObjectPtr>&, int64_t)> table;
  const std::atomic<bool>* stopping = nullptr;
  std::optional<Clock::time_point> deadline;
  std::optional<std::chrono::milliseconds> bookmark_every;
  Clock::time_point next_bookmark;
  bool initial_events_end = false;  // a bookmark marks the end of the initial events
  int fd = -1;
  Clock::time_point next_peer_check;

  std::string Line(std::string_view type, const ObjectPtr& object, const std::string* line) const {
    if (shape == Shape::Table) {
      return fmt::format(R"({{"type":"{}","object":{}}})", type,
                         table({object}, object->resource_version)) +
             "\n";
    }
    if (line) return *line;
    return fmt::format(R"({{"type":"{}","object":{}}})", type, object->text) + "\n";
  }

  // The event as this watcher's client sees it: objects that start or stop matching the
  // selector arrive as ADDED or DELETED.
  std::optional<std::string> Render(const Event& e) const {
    bool now = e.type != EventType::Deleted && selection.Matches(*e.object);
    bool before = false;
    if (e.type == EventType::Deleted) {
      before = selection.Matches(*e.object);
      return before ? std::optional(Line("DELETED", e.object, &e.line)) : std::nullopt;
    }
    if (e.previous && e.type == EventType::Modified) before = selection.Matches(*e.previous);
    if (e.type == EventType::Added)
      return now ? std::optional(Line("ADDED", e.object, &e.line)) : std::nullopt;
    if (now && before) return Line("MODIFIED", e.object, &e.line);
    if (now) return Line("ADDED", e.object, nullptr);
    if (before) {
      json gone = e.previous->object;
      gone["metadata"]["resourceVersion"] = std::to_string(e.resource_version);
      return Line("DELETED", MakeStored(std::move(gone)), nullptr);
    }
    return std::nullopt;
  }

  std::string Bookmark(int64_t rv) const {
    json meta = {{"resourceVersion", std::to_string(rv)}};
    if (initial_events_end) meta["annotations"] = {{"k8s.io/initial-events-end", "true"}};
    json obj = {{"kind", kind->kind}, {"apiVersion", kind->APIVersion()}, {"metadata", meta}};
    return json{{"type", "BOOKMARK"}, {"object", obj}}.dump() + "\n";
  }

  // One round of the stream; false ends the connection.
  bool Pump(httplib::DataSink& sink) {
    if (stopping->load()) return false;
    WatchEnd end = watcher->Ended();
    if (end == WatchEnd::Dropped) return false;
    auto now = Clock::now();
    if (end == WatchEnd::Overflow || (deadline && now >= *deadline)) {
      sink.done();
      return true;
    }
    auto wait = std::chrono::milliseconds(250);
    if (bookmark_every) {
      wait = std::min(wait,
                      std::chrono::duration_cast<std::chrono::milliseconds>(next_bookmark - now));
    }
    if (deadline) {
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now));
    }
    std::string out;
    for (const EventPtr& e : watcher->Take(std::max(wait, std::chrono::milliseconds(0)))) {
      if (auto line = Render(*e)) out += *line;
    }
    now = Clock::now();
    if (bookmark_every && now >= next_bookmark) {
      if (auto rv = store->IdleResourceVersion(*watcher)) {
        out += Bookmark(*rv);
        initial_events_end = false;
      }
      next_bookmark = now + *bookmark_every;
    }
    if (!out.empty()) return sink.write(out.data(), out.size());
    if (now >= next_peer_check) {
      next_peer_check = now + std::chrono::milliseconds(500);
      if (PeerClosed(fd)) return false;
    }
    return true;
  }
};

}  // namespace

void Server::Impl::Watch(const Route& r, const httplib::Request& req, httplib::Response& res) {
  auto selection = ParseSelection(req);
  if (!selection) return ReplyError(res, selection.error());
  std::optional<int64_t> from;
  std::string rv_text =
      req.has_param("resourceVersion") ? req.get_param_value("resourceVersion") : "";
  auto initial_events = BoolParam(req, "sendInitialEvents");
  if (!initial_events) return ReplyError(res, initial_events.error());
  auto bookmarks = BoolParam(req, "allowWatchBookmarks");
  if (!bookmarks) return ReplyError(res, bookmarks.error());
  if (!rv_text.empty() && rv_text != "0" && !*initial_events) {
    from = ParseInt(rv_text);
    if (!from || *from < 0) {
      return ReplyError(res, BadRequest(fmt::format("invalid resource version: {}", rv_text)));
    }
  }
  auto stream = std::make_shared<WatchStream>();
  stream->kind = r.kind;
  stream->store = store_;
  stream->selection = std::move(*selection);
  stream->shape = ShapeOf(req);
  stream->stopping = &stopping_;
  const Kind* kind = r.kind;
  stream->table = [this, kind](const std::vector<ObjectPtr>& items, int64_t rv) {
    return TableText(*kind, items, rv, "");
  };
  if (req.has_param("timeoutSeconds")) {
    auto t = ParseInt(req.get_param_value("timeoutSeconds"));
    if (t && *t > 0) stream->deadline = Clock::now() + std::chrono::seconds(*t);
  }
  auto watcher = store_->Watch(*r.kind, r.ns, from, options_.watch_queue);
  if (!watcher) {
    const ApiError& err = watcher.error();
    if (err.code != 410) return ReplyError(res, err);
    // An expired version is reported inside the stream, as the client's watch decoder
    // expects, and the stream ends.
    std::string line = json{{"type", "ERROR"}, {"object", err.ToStatus()}}.dump() + "\n";
    return Reply(res, 200, std::move(line));
  }
  stream->watcher = std::move(*watcher);
  if (*bookmarks) {
    stream->bookmark_every = std::max(options_.bookmark_interval, std::chrono::milliseconds(10));
    stream->next_bookmark = Clock::now() + *stream->bookmark_every;
    if (*initial_events) {
      // The end of the initial events is announced right after they have been sent.
      stream->initial_events_end = true;
      stream->next_bookmark = Clock::now();
    }
  }
  stream->fd = ConnectionFd(req);
  stream->next_peer_check = Clock::now();
  res.status = 200;
  std::shared_ptr<Store> store = store_;
  res.set_chunked_content_provider(
      "application/json", [stream](size_t, httplib::DataSink& sink) { return stream->Pump(sink); },
      [stream, store](bool) { store->Unwatch(stream->watcher); });
}
}  // namespace jw::apiserver
