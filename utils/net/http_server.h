// A small HTTP/1.1 server for the process's own endpoints: readiness,
// metrics and profiling.
//
//   net::HttpServer http;
//   http.Handle("GET", "/metrics", [](const net::HttpRequest&, net::HttpResponder& out) {
//     (void)out.Reply(200, "text/plain; charset=utf-8", Expose());
//   });
//   Result<int> port = http.Bind(":8080");  // "listen tcp :8080: bind: address already in use"
//   http.Run(stop);  // serves until `stop` fires; open connections are then
//                    // closed and their threads joined
//
// Every connection is served on a thread of its own, so a slow request (a CPU
// profile takes its 30 s) never holds up a readiness probe. Requests are read
// whole before the handler runs: a request line and headers up to
// max_header_bytes, and a body of up to max_body_bytes announced by
// Content-Length. Chunked request bodies are not accepted (501). Answers
// carry a Content-Length; connections are kept alive between requests for
// HTTP/1.1 clients until the idle timeout.
//
// Slow clients: the whole request head has one deadline (header_timeout), and
// when every connection is taken, the one that has waited longest for its
// request (a kept-alive idle one, or the slowest reader of a head) is closed
// for the newcomer; only connections whose request is being served are never
// closed so. One peer address holds at most max_connections_per_peer of them,
// so that other peers (the kubelet's probe) always find room.
//
// A stream factory (options.stream) puts TLS, for example, over each
// connection; its handshake counts towards the head's deadline.
//
// The server needs no TLS library: these endpoints are plain HTTP, and a
// library that starts a TLS stack when it is loaded (as Debian's cpp-httplib
// does) delays the first readiness answer by more than the rest of the
// agent's start-up costs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "utils/error/error.h"
#include "utils/fd/unique_fd.h"

namespace jw::net {

using HttpClock = std::chrono::steady_clock;

// A connection's byte stream: the socket itself, or TLS over it.
class HttpStream {
 public:
  virtual ~HttpStream() = default;
  // Appends what arrives to `buffer`; false at the end of the stream, on an
  // error, or when `deadline` passed first.
  virtual bool Read(std::string& buffer, HttpClock::time_point deadline) = 0;
  // Writes all of `data` by `deadline`. Never raises SIGPIPE.
  virtual Result<void> Write(std::string_view data, HttpClock::time_point deadline) = 0;
};

// Makes the stream of a new connection (non-blocking socket `fd`, owned by
// the server) by `deadline`; an error closes the connection.
using HttpStreamFactory =
    std::function<Result<std::unique_ptr<HttpStream>>(int fd, HttpClock::time_point deadline)>;

// A zero timeout is no limit.
struct HttpServerOptions {
  std::chrono::milliseconds read_timeout{5000};    // one request, from its first byte
  std::chrono::milliseconds write_timeout{10000};  // one answer
  std::chrono::milliseconds idle_timeout{15000};   // a kept-alive connection between requests
  // A new connection's first request must begin within this (and the read
  // timeout), so that connections that send nothing do not hold their place.
  std::chrono::milliseconds first_request_timeout{2000};
  // The request line and headers, whole: from the connection's accept for
  // its first request, from the first byte for later ones.
  std::chrono::milliseconds header_timeout{2000};
  // Everything on one connection (handshake, requests, answers) ends this
  // long after its accept.
  std::chrono::milliseconds connection_timeout{0};
  // False answers one request per connection.
  bool keep_alive = true;
  // At the limit the connection that has waited longest for a request
  // (kept-alive or new) is closed to make room; when every connection is
  // busy, a new one is answered 503 and closed.
  size_t max_connections = 64;
  // Of those, the most that one peer address may hold; a newcomer from a
  // peer at its share takes the place of that peer's longest waiting one.
  size_t max_connections_per_peer = 48;
  // Empty: the socket as it is.
  HttpStreamFactory stream;
  size_t max_header_bytes = 16 << 10;
  size_t max_body_bytes = 1 << 20;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Decodes %XX escapes; '+' becomes a space, as in a query. A '%' not followed
// by two hexadecimal digits stays as it is.
std::string PercentDecode(std::string_view text);

struct HttpRequest {
  std::string method;
  std::string target;   // as sent: the path and the query
  std::string path;     // the target up to '?'
  std::string query;    // after '?', as sent
  HttpHeaders headers;  // names in lower case, in the order sent
  std::string body;

  // The first header of that name (give it in lower case).
  std::optional<std::string_view> Header(std::string_view lower_name) const;
  // The first value of a query parameter, percent-decoded, '+' read as a
  // space; nothing when the query does not name it.
  std::optional<std::string> Param(std::string_view name) const;
};

// The head of one request read from the front of a connection's bytes.
struct HttpRequestHead {
  HttpRequest request;  // without its body
  bool http10 = false;
  size_t head_size = 0;  // bytes up to and including the blank line
  size_t body_size = 0;  // as announced by Content-Length
};

// Why a request cannot be served: the status and text of the answer, after
// which the connection is closed.
struct HttpParseFailure {
  int status;
  std::string text;
};

// Parses the request line and headers at the front of `buffer`: nothing
// (monostate) while the blank line that ends them has not arrived and the
// limit is not exceeded.
std::variant<std::monostate, HttpRequestHead, HttpParseFailure> ParseRequestHead(
    std::string_view buffer, size_t max_header_bytes, size_t max_body_bytes);

// Sends the answer to one request.
class HttpResponder {
 public:
  // Writes the whole answer within the write timeout. The first reply of a
  // request is the one sent; later ones are errors. A write that fails (the
  // client went away) is returned, and the connection is closed. Header
  // values with line breaks are not sent.
  Result<void> Reply(int status, std::string_view content_type, std::string_view body,
                     const HttpHeaders& extra_headers = {});

  bool replied() const { return replied_; }

  // Waits up to `limit` for the client to close its end (or reset it);
  // true when it did. For handlers that take long (a CPU profile) and should
  // not go on for nobody.
  bool ClientGone(std::chrono::milliseconds limit) const;

 private:
  friend class HttpServer;
  HttpResponder(HttpStream& stream, int fd, bool head, bool keep_alive,
                std::chrono::milliseconds write_timeout, HttpClock::time_point end)
      : stream_(stream),
        fd_(fd),
        head_(head),
        keep_alive_(keep_alive),
        write_timeout_(write_timeout),
        end_(end) {}

  HttpStream& stream_;
  int fd_;
  bool head_;
  bool keep_alive_;
  std::chrono::milliseconds write_timeout_;
  HttpClock::time_point end_;  // the connection's own deadline
  bool replied_ = false;
  bool failed_ = false;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponder&)>;

class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions options = {});
  ~HttpServer();  // Shutdown()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes are added before Serve. An empty method matches every method; a
  // "GET" route also answers HEAD, without the body. A path with a route but
  // none for the request's method is answered 405, a path without any route
  // 404 "404 page not found". A handler that sends no reply answers 200 with
  // an empty body.
  void Handle(std::string_view method, std::string path, HttpHandler handler);
  // Every path that starts with `prefix` and has no route of its own; the
  // longest prefix wins.
  void HandlePrefix(std::string_view method, std::string prefix, HttpHandler handler);

  // Binds "host:port" (":8081" is every IPv4 interface, "localhost:10001" a
  // name, "[::1]:8081" an IPv6 address, port 0 a free port) and listens.
  // Returns the bound port. The socket gets SO_REUSEADDR, so that a restarted
  // process binds at once, but not SO_REUSEPORT: a second process on a port
  // in use fails. Errors read "listen tcp <address>: bind: address already in
  // use" (or the parse, look-up or listen error).
  Result<int> Bind(std::string_view address);

  // Accepts and serves connections until Shutdown, then closes the listener
  // and returns. Returns at once after Shutdown, and an error when the
  // listener fails or was never bound.
  Result<void> Serve();

  // Serve until `stop` fires (then Shutdown): the shape of every task.
  Result<void> Run(std::stop_token stop);

  // Makes Serve return, closes the open connections, waits for their
  // handlers to finish and joins their threads. Safe from any thread but a
  // handler's, at any time, more than once.
  void Shutdown();

  int port() const { return port_; }

 private:
  struct Route {
    std::string method;
    HttpHandler handler;
  };
  struct Connection {
    UniqueFd fd;
    std::string peer;  // the client's address, without its port
    HttpClock::time_point accepted;
    std::thread thread;
    bool done = false;
    // Waiting for a request (its first byte or the rest of its head) since
    // `waiting_since`; only such a connection may be closed to make room.
    bool waiting = false;
    HttpClock::time_point waiting_since;
    bool evicted = false;  // closed to make room; no longer counted
  };

  const std::vector<Route>* RoutesFor(std::string_view path) const;
  void Dispatch(const HttpRequest& request, HttpResponder& responder) const;
  void StartConnection(UniqueFd fd, std::string peer);
  void ServeConnection(Connection& connection);
  void ReapConnections(bool all);
  // Closes the connection (of `peer` only, when given) that has waited
  // longest for its request; false when none waits. Holds mu_.
  bool EvictWaitingConnection(const std::string* peer);
  // Marks the connection waiting for a request (or no longer); false when
  // it was closed to make room.
  bool SetWaiting(Connection& connection, bool waiting);

  HttpServerOptions options_;
  std::map<std::string, std::vector<Route>, std::less<>> exact_;
  std::vector<std::pair<std::string, std::vector<Route>>> prefixes_;  // longest first
  UniqueFd listener_;
  UniqueFd wake_;  // an eventfd that ends the accept loop
  int port_ = 0;

  std::mutex mu_;
  std::condition_variable serve_ended_;
  bool stopping_ = false;
  bool serving_ = false;
  std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace jw::net
