/*
 * Runs an HTTP/1.0 and 1.1 server with one thread for each connection. Bind opens the listener,
 * then Serve accepts connections until Shutdown wakes it, and each connection's thread loops over
 * reading a head, reading a body, dispatching and replying until the connection ends. The mutex
 * mu_ guards the connection list, each connection's waiting, evicted and done flags, and the
 * serving and stopping state. The route tables have no lock of their own, so handlers must be
 * registered before Serve starts. Sockets are non-blocking, and reads and writes take absolute
 * deadlines, so a slow client cannot stretch a limit by sending a little at a time.
 */
#include "utils/net/http_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <system_error>
#include <variant>

#include "utils/net/listener.h"
#include "utils/strings/strings.h"

namespace jw::net {
namespace {

using Clock = HttpClock;

// Blanks around header values (RFC 9110 "OWS").
constexpr std::string_view kOptionalWhiteSpace = " \t";

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      // Codes without a phrase of their own still get a valid status line: 206 becomes "OK", 502
      // becomes "Unknown".
      return status >= 200 && status < 300 ? "OK" : "Unknown";
  }
}

// Independent of the locale, and bytes outside A-Z, UTF-8 included, pass through unchanged.
char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), AsciiLower);
  return out;
}

// RFC 9110 token characters: method names and header names.
bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    // Leaves out blanks, control characters, DEL and bytes from 0x80 up, then the separators
    // listed below.
    return c > 0x20 && c < 0x7f &&
           std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
  });
}

// True when a comma-separated header value lists `token` (case-insensitive).
bool ListsToken(std::string_view value, std::string_view token) {
  // `token` must be given in lower case, because only the list's items are lowered. With
  // "Keep-Alive, Upgrade" and "upgrade", the first item fails, then " Upgrade" is trimmed, lowered
  // and matches.
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (Lower(Trim(value.substr(0, comma), kOptionalWhiteSpace)) == token) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The value of a hex digit in either case ('F' gives 15), or -1 for other characters.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = AsciiLower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The deadline `limit` after `start`; none (the far future) for a zero limit.
Clock::time_point DeadlineFrom(Clock::time_point start, std::chrono::milliseconds limit) {
  // The far future is a marker that MillisecondsLeft turns into an endless wait. It also makes
  // std::min pick the other deadline wherever two limits are combined.
  return limit.count() > 0 ? start + limit : Clock::time_point::max();
}

// The deadline `limit` from now; none (the far future) for a zero limit.
Clock::time_point DeadlineAfter(std::chrono::milliseconds limit) {
  return DeadlineFrom(Clock::now(), limit);
}

// For poll(): -1 waits without limit.
int MillisecondsLeft(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  // Rounding up keeps a remainder of 0.4 ms from becoming 0, which would make poll() give up
  // before the deadline. A deadline already past is raised to 0, since a negative timeout would
  // wait forever, and the upper bound keeps the cast within int.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Waits until `fd` is ready for `events` (or has failed). False when the
// deadline passed first.
bool WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is computed anew each round, so a signal that interrupts poll() does not
    // lengthen the wait.
    int n = ::poll(&p, 1, MillisecondsLeft(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // the read or write reports it
  }
}

// Appends what arrives on `fd` to `buffer`. False on the end of the stream,
// an error, or the deadline.
bool ReadSome(int fd, std::string& buffer, Clock::time_point deadline) {
  char chunk[8192];
  for (;;) {
    // Reads first and polls only when nothing is there, so bytes that have already arrived are
    // taken even after the deadline. This needs a non-blocking socket: otherwise recv() itself
    // could block past the deadline. One call appends at most 8192 bytes, so callers loop until
    // they have enough.
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!WaitReady(fd, POLLIN, deadline)) return false;
  }
}

Result<void> WriteAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE,
    // which ends the process by default.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // send() may take only part of the data; the rest goes out in later rounds. The deadline
      // covers the whole of `data`, not each part.
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ErrnoError(errno, "write"));
    if (!WaitReady(fd, POLLOUT, deadline)) return Fail("write: i/o timeout");
  }
  return {};
}

// A complete answer for clients that get no HttpResponder, because no request was read from them.
// It announces the close, as each caller drops the connection afterwards.
std::string RefusalText(int status, std::string_view text) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, ReasonPhrase(status), text.size(), text);
}

// Answers a request that could not be read and ends the connection.
void RefuseRequest(HttpStream& stream, int status, std::string_view text,
                   Clock::time_point deadline) {
  (void)stream.Write(RefusalText(status, text), deadline);
}

// The socket itself.
class PlainStream final : public HttpStream {
 public:
  // Borrows the descriptor: the Connection owns it and closes it after the stream is gone.
  explicit PlainStream(int fd) : fd_(fd) {}
  bool Read(std::string& buffer, Clock::time_point deadline) override {
    return ReadSome(fd_, buffer, deadline);
  }
  Result<void> Write(std::string_view data, Clock::time_point deadline) override {
    return WriteAll(fd_, data, deadline);
  }

 private:
  int fd_;
};

// The client's address without its port ("127.0.0.1", "::1").
std::string PeerAddress(const sockaddr_storage& address) {
  // Zeroed so that an address of another family gives an empty string. The result is what
  // connections are compared by for the limit per peer.
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text,
                sizeof text);
  } else if (address.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text,
                sizeof text);
  }
  return text;
}

using ParseFailure = HttpParseFailure;

// Parses the request line and headers of `head` (without the blank line).
std::optional<ParseFailure> ParseHead(std::string_view head, HttpRequest& request, bool& http10) {
  // The last line has no "\r\n" of its own, because the caller cuts the head before the blank
  // line. When none is found, the rest is the line and nothing remains.
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);

  // Splitting at the first and last blank leaves stray ones inside the target, where the check
  // below finds them: "GET /a b HTTP/1.1" gives the target "/a b" and a 400. With a single blank
  // both positions are equal and a part is missing.
  size_t first = line.find(' ');
  size_t last = line.rfind(' ');
  if (first == std::string_view::npos || first == last) {
    return ParseFailure{400, "400 Bad Request: malformed request line\n"};
  }
  request.method = std::string(line.substr(0, first));
  request.target = std::string(line.substr(first + 1, last - first - 1));
  std::string_view version = line.substr(last + 1);
  // Only targets that begin with "/" are taken, so "*" and absolute URLs get a 400 as well.
  if (!IsToken(request.method) || !request.target.starts_with('/') ||
      request.target.find_first_of(" \t") != std::string::npos) {
    return ParseFailure{400, "400 Bad Request: malformed request line\n"};
  }
  if (version == "HTTP/1.0") {
    http10 = true;
  } else if (version != "HTTP/1.1") {
    return ParseFailure{505, "505 HTTP Version Not Supported\n"};
  }
  // "/a?x=1&y" gives the path "/a" and the query "x=1&y". Neither is percent-decoded here: routes
  // are matched against the raw path, and Param decodes the query piece by piece.
  size_t question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);

  while (!head.empty()) {
    line_end = head.find("\r\n");
    line = head.substr(0, line_end);
    head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    size_t colon = line.find(':');
    // The name must be a token right up to the colon, which also refuses "Name : value" and
    // continuation lines that begin with a blank.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      return ParseFailure{400, "400 Bad Request: malformed header\n"};
    }
    std::string_view value = Trim(line.substr(colon + 1), kOptionalWhiteSpace);
    // Lines are split at the pair "\r\n", so a lone CR or LF can still be inside a value.
    if (value.find_first_of("\r\n") != std::string_view::npos) {
      return ParseFailure{400, "400 Bad Request: malformed header\n"};
    }
    // Names are stored in lower case, so Header and BodyLength can compare them directly. Repeated
    // headers stay as separate entries in the order received.
    request.headers.emplace_back(Lower(line.substr(0, colon)), std::string(value));
  }
  return std::nullopt;
}

// The announced body length, or why the body cannot be read.
std::variant<size_t, ParseFailure> BodyLength(const HttpRequest& request, size_t max_body) {
  // Without decoding the chunks, the end of the body is unknown and its bytes would be taken for
  // the next request on the connection.
  if (request.Header("transfer-encoding")) {
    return ParseFailure{501, "501 Not Implemented: chunked request bodies are not supported\n"};
  }
  std::optional<std::string_view> announced;
  for (const auto& [name, value] : request.headers) {
    if (name != "content-length") continue;
    // Repeats are accepted only when their text is identical: "5" and "5" pass, "5" and "05"
    // conflict.
    if (announced && *announced != value) {
      return ParseFailure{400, "400 Bad Request: conflicting Content-Length\n"};
    }
    announced = value;
  }
  if (!announced) return size_t{0};
  size_t length = 0;
  // The whole value must be digits. "12x" stops before its end, "-1" and "+1" do not parse for an
  // unsigned type, and a number too large for size_t sets `ec`.
  auto [end, ec] =
      std::from_chars(announced->data(), announced->data() + announced->size(), length);
  if (announced->empty() || ec != std::errc() || end != announced->data() + announced->size()) {
    return ParseFailure{400, "400 Bad Request: invalid Content-Length\n"};
  }
  // Decided from the announced length, before the server waits for the body or asks the client to
  // send it.
  if (length > max_body) return ParseFailure{413, "413 Content Too Large\n"};
  return length;
}

}  // namespace

// Returns std::monostate while the blank line that ends the head has not arrived; the caller then
// reads more and calls again with the longer buffer. Nothing is removed from `buffer`: the caller
// drops head_size bytes, then body_size bytes.
std::variant<std::monostate, HttpRequestHead, HttpParseFailure> ParseRequestHead(
    std::string_view buffer, size_t max_header_bytes, size_t max_body_bytes) {
  size_t head_end = buffer.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    // Stops an unfinished head from growing without bound: with a limit of 8192, 8193 bytes
    // without a blank line are refused.
    if (buffer.size() > max_header_bytes) {
      return HttpParseFailure{431, "431 Request Header Fields Too Large\n"};
    }
    return std::monostate{};
  }
  // A finished head needs its own check, since one read can bring both the excess bytes and the
  // blank line.
  if (head_end > max_header_bytes) {
    return HttpParseFailure{431, "431 Request Header Fields Too Large\n"};
  }
  HttpRequestHead head;
  if (auto failure = ParseHead(buffer.substr(0, head_end), head.request, head.http10)) {
    return std::move(*failure);
  }
  // The four bytes are the "\r\n\r\n" that ends the head, so head_size is where the body starts.
  head.head_size = head_end + 4;
  auto length = BodyLength(head.request, max_body_bytes);
  if (auto* failure = std::get_if<HttpParseFailure>(&length)) return std::move(*failure);
  head.body_size = std::get<size_t>(length);
  return head;
}

// Decodes form-style text, where "+" is a blank. A "%" without two hex digits after it is kept as
// it is: "a%20b+c%4" gives "a b c%4".
std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
               HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Gives the first of repeated headers. The view points into this request's own headers, so it
// lasts only while they are unchanged.
std::optional<std::string_view> HttpRequest::Header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

std::optional<std::string> HttpRequest::Param(std::string_view name) const {
  // Pairs are split before decoding, so "%26" in a value does not act as a separator. For
  // "a=1&b&a=2", "a" gives "1" (the first wins), "b" gives an empty string and "c" gives none.
  std::string_view rest = query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    if (PercentDecode(pair.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

Result<void> HttpResponder::Reply(int status, std::string_view content_type, std::string_view body,
                                  const HttpHeaders& extra_headers) {
  if (replied_) return Fail("the request was already answered");
  // Set before the write, so a failed attempt counts as the answer too: part of it may have been
  // sent, and a second status line would garble the stream.
  replied_ = true;
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, ReasonPhrase(status));
  if (!content_type.empty()) head += fmt::format("Content-Type: {}\r\n", content_type);
  for (const auto& [name, value] : extra_headers) {
    // An extra header that would break the head's line structure is left out, without an error to
    // the caller.
    if (!IsToken(name) || value.find_first_of("\r\n") != std::string::npos) continue;
    head += fmt::format("{}: {}\r\n", name, value);
  }
  // These statuses end at the blank line, so neither a length nor a body is sent. A HEAD reply
  // differs: it announces the length GET would have, such as "Content-Length: 5", but leaves the
  // body out.
  bool bodiless = status == 204 || status == 304 || (status >= 100 && status < 200);
  if (!bodiless) head += fmt::format("Content-Length: {}\r\n", body.size());
  head += keep_alive_ ? "\r\n" : "Connection: close\r\n\r\n";
  if (!head_ && !bodiless) head.append(body);
  // The reply gets the write timeout from now, but never runs past the end of the connection's
  // total time.
  auto deadline = std::min(DeadlineAfter(write_timeout_), end_);
  Result<void> written = stream_.Write(head, deadline);
  // ServeConnection checks this after the handler and closes the connection, as nothing can follow
  // a reply that was cut short.
  if (!written) failed_ = true;
  return written;
}

bool HttpResponder::ClientGone(std::chrono::milliseconds limit) const {
  // POLLIN is not asked for, so a further request already sent by the client does not end the
  // wait. POLLHUP and POLLERR are reported unasked. A client that has only closed its sending side
  // also counts as gone.
  pollfd p{fd_, POLLRDHUP, 0};
  // A negative limit becomes 0, because poll() would take it as no limit.
  int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(limit.count(), 0)));
  return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

HttpServer::HttpServer(HttpServerOptions options) : options_(options) {}

HttpServer::~HttpServer() {
  // Waits for a running Serve, whose connection threads use this object's members.
  Shutdown();
}

// Several methods may share a path. Dispatch takes the first match in order of registration, and
// an empty method matches every request.
void HttpServer::Handle(std::string_view method, std::string path, HttpHandler handler) {
  exact_[std::move(path)].push_back(Route{std::string(method), std::move(handler)});
}

void HttpServer::HandlePrefix(std::string_view method, std::string prefix, HttpHandler handler) {
  auto it = std::find_if(prefixes_.begin(), prefixes_.end(),
                         [&](const auto& entry) { return entry.first == prefix; });
  if (it == prefixes_.end()) {
    prefixes_.emplace_back(std::move(prefix), std::vector<Route>{});
    it = std::prev(prefixes_.end());
  }
  it->second.push_back(Route{std::string(method), std::move(handler)});
  // Longest first, so that RoutesFor can stop at its first match: "/api/v1/" is tried before
  // "/api/". Sorting moves the entries, so the route must be added through `it` before this.
  std::stable_sort(prefixes_.begin(), prefixes_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

Result<int> HttpServer::Bind(std::string_view address) {
  auto fail = [address](Error cause) { return Fail(Errorf("listen tcp {}: {}", address, cause)); };
  auto parsed = ParseListenAddress(address);
  if (!parsed) return fail(parsed.error());
  if (listener_) return fail(Error("the server is already bound"));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port_text = std::to_string(parsed->port);
  if (int rc = ::getaddrinfo(parsed->host.c_str(), port_text.c_str(), &hints, &found); rc != 0) {
    return fail(Errorf("lookup {}: {}", parsed->host, ::gai_strerror(rc)));
  }
  // Frees the list on every way out. `candidates` only points into it.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, &::freeaddrinfo);
  // IPv4 first: "localhost:10001" should be reachable as 127.0.0.1.
  std::vector<const addrinfo*> candidates;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) candidates.push_back(a);
  }
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET) candidates.push_back(a);
  }
  Error last_error("no address to listen on");
  for (const addrinfo* a : candidates) {
    // Non-blocking because a client may go away between poll() and accept4(), which would
    // otherwise hang the accept loop. UniqueFd closes the socket when a later step moves on to the
    // next candidate.
    UniqueFd fd(
        ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd) {
      last_error = ErrnoError(errno, "socket");
      continue;
    }
    // Lets a restarted server bind again while connections of its predecessor linger in TIME_WAIT.
    int yes = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      last_error = ErrnoError(errno, "bind");
      continue;
    }
    if (::listen(fd.get(), 128) != 0) {
      last_error = ErrnoError(errno, "listen");
      continue;
    }
    // Asks for the real port, which differs from the requested one when that was 0.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    // Made before the members are set, so a failure leaves the server unbound and a bound server
    // has both descriptors.
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return fail(ErrnoError(errno, "eventfd"));
    listener_ = std::move(fd);
    wake_ = std::move(wake);
    return port_;
  }
  return fail(last_error);
}

Result<void> HttpServer::Serve() {
  {
    std::lock_guard lock(mu_);
    // A Shutdown that came before Serve is not lost: Serve then returns at once, without an error.
    if (stopping_) return {};
    if (!listener_ || serving_) return Fail("the server is not bound, or already serving");
    serving_ = true;
  }
  Result<void> outcome;
  for (;;) {
    // The wake descriptor is never read, so once Shutdown has written to it, it stays ready. A
    // write made just before this poll() is therefore seen as well.
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      outcome = Fail(ErrnoError(errno, "poll"));
      break;
    }
    if (fds[1].revents != 0) break;  // Shutdown
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
      outcome = Fail("accept: the listener failed");
      break;
    }
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    int fd = ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &peer_size,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      // The connection that could not be accepted stays queued and keeps the listener ready, so
      // without a pause this loop would spin.
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: wait for some to come free.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } else if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != ECONNABORTED &&
                 err != EPROTO && err != EPERM) {
        // The errors let through above mean that nothing was there to accept or that one
        // connection failed; others end the server.
        outcome = Fail(ErrnoError(err, "accept"));
        break;
      }
      continue;
    }
    StartConnection(UniqueFd(fd), PeerAddress(peer));
  }
  // The listener closes first so that no new clients get in, then the connection threads are
  // joined. Only after that may serving_ be cleared, since Shutdown takes it as the sign that they
  // have ended.
  listener_.Reset();
  ReapConnections(/*all=*/true);
  {
    std::lock_guard lock(mu_);
    serving_ = false;
  }
  serve_ended_.notify_all();
  return outcome;
}

Result<void> HttpServer::Run(std::stop_token stop) {
  // If stop was requested already, Shutdown runs right here and Serve then returns at once.
  // Otherwise it runs on the thread that requests the stop and holds that thread until Serve has
  // finished.
  std::stop_callback on_stop(stop, [this] { Shutdown(); });
  return Serve();
}

// May be called repeatedly, and before Serve. It must not be called from a handler: Serve joins
// the handler's thread before clearing serving_, so the two would wait for each other.
void HttpServer::Shutdown() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  if (wake_) {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
  // The wait releases mu_, which Serve and the connection threads need in order to finish.
  serve_ended_.wait(lock, [this] { return !serving_; });
}

// Runs on the accepting thread. Finished connections are joined first, so their threads and list
// entries do not pile up.
void HttpServer::StartConnection(UniqueFd fd, std::string peer) {
  ReapConnections(/*all=*/false);
  // A connection whose whole request head has arrived already is no slow
  // reader: it is never closed to make room before its thread (which may be
  // slow to be scheduled while many connections come) has read it.
  bool head_arrived = false;
  if (!options_.stream) {
    char peek[4096];
    // MSG_PEEK leaves the bytes in the socket for the connection's thread. A head whose end lies
    // beyond the first 4096 bytes does not count as arrived.
    ssize_t n = ::recv(fd.get(), peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
    head_arrived =
        n > 0 && std::string_view(peek, static_cast<size_t>(n)).find("\r\n\r\n") !=
                     std::string_view::npos;
  }
  std::unique_lock lock(mu_);
  size_t counted = 0;
  size_t of_peer = 0;
  for (const auto& c : connections_) {
    // An evicted connection may stay in the list until its thread ends, but its place has been
    // given away. The number of threads can therefore exceed the limit for a short time.
    if (c->done || c->evicted) continue;
    ++counted;
    of_peer += c->peer == peer;
  }
  bool room = true;
  // A peer at its own limit can displace only its own waiting connections, not those of others.
  // With a limit of 8, the ninth closes the longest waiting of the eight, or is refused if none is
  // waiting. A limit of 0 turns this off.
  if (options_.max_connections_per_peer > 0 && of_peer >= options_.max_connections_per_peer) {
    room = EvictWaitingConnection(&peer);
  } else if (counted >= options_.max_connections) {
    room = EvictWaitingConnection(nullptr);
  }
  if (!room) {
    // Released before the write, which may take up to 100 ms and would hold up every other
    // connection thread.
    lock.unlock();
    // A stream of its own (TLS) would not understand a plain answer.
    if (!options_.stream) {
      (void)WriteAll(fd.get(), RefusalText(503, "503 Service Unavailable: too many connections\n"),
                     Clock::now() + std::chrono::milliseconds(100));
    }
    return;
  }
  // Sends small replies at once instead of holding them back for an acknowledgement.
  int yes = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  // The Connection sits behind a pointer, so this reference stays valid for the thread even when
  // ReapConnections moves the entry to another list.
  auto& connection = *connections_.emplace_back(std::make_unique<Connection>());
  connection.fd = std::move(fd);
  connection.peer = std::move(peer);
  connection.accepted = Clock::now();
  connection.waiting = !head_arrived;
  connection.waiting_since = connection.accepted;
  try {
    connection.thread = std::thread([this, &connection] {
      ServeConnection(connection);
      std::lock_guard done_lock(mu_);
      // Closed under mu_ together with setting `done`. Eviction and reaping call shutdown() on
      // connections that are not done, and a descriptor closed outside the lock could by then
      // belong to another connection.
      connection.fd.Reset();
      connection.done = true;
    });
  } catch (const std::system_error&) {
    // No thread to be had (a process or memory limit): this client is told
    // so, and the server goes on.
    UniqueFd refused = std::move(connection.fd);
    // mu_ has been held since the entry was added, so the last one is still this one. Its
    // descriptor was moved out first, to answer the client.
    connections_.pop_back();
    lock.unlock();
    if (!options_.stream) {
      (void)WriteAll(refused.get(),
                     RefusalText(503, "503 Service Unavailable: no thread for the connection\n"),
                     Clock::now() + std::chrono::milliseconds(100));
    }
  }
}

// Closes the connection that has waited longest, of `peer` or of all when null. The caller must
// hold mu_. False means that no candidate is waiting, so the new connection has to be refused.
bool HttpServer::EvictWaitingConnection(const std::string* peer) {
  Connection* oldest = nullptr;
  for (auto& c : connections_) {
    if (c->done || c->evicted || !c->waiting) continue;
    if (peer != nullptr && c->peer != *peer) continue;
    if (oldest == nullptr || c->waiting_since < oldest->waiting_since) oldest = c.get();
  }
  if (oldest == nullptr) return false;
  // The flag makes the thread's next SetWaiting fail, so it ends even if a request had just
  // arrived.
  oldest->evicted = true;
  ::shutdown(oldest->fd.get(), SHUT_RDWR);  // ends its wait; its thread closes it
  return true;
}

// Tests for eviction and changes the state under one lock, so a connection is either evicted while
// waiting or goes on to its request, never both. On false the thread must end.
bool HttpServer::SetWaiting(Connection& connection, bool waiting) {
  std::lock_guard lock(mu_);
  if (connection.evicted) return false;
  // Set only when waiting begins, so that repeated calls do not make an old connection look new.
  if (waiting && !connection.waiting) connection.waiting_since = Clock::now();
  connection.waiting = waiting;
  return true;
}

// Joins the threads of finished connections; with `all`, first shuts down
// the sockets of the others, which ends their reads and writes.
void HttpServer::ReapConnections(bool all) {
  // Entries are taken out under the lock but joined after it is released: an ending thread needs
  // mu_ to mark itself done, so joining under the lock would deadlock.
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      Connection& c = **it;
      if (all && !c.done) ::shutdown(c.fd.get(), SHUT_RDWR);
      if (all || c.done) {
        // `it++` steps to the next entry before splice moves this one away, which keeps the loop
        // on connections_.
        finished.splice(finished.end(), connections_, it++);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) c->thread.join();
}

void HttpServer::ServeConnection(Connection& connection) {
  const int fd = connection.fd.get();
  const Clock::time_point end = DeadlineFrom(connection.accepted, options_.connection_timeout);
  // The first request's head (and a handshake before it) is due this long
  // after the accept.
  const Clock::time_point first_head =
      std::min(end, DeadlineFrom(connection.accepted, options_.header_timeout));
  std::unique_ptr<HttpStream> stream;
  if (options_.stream) {
    // Setting up the stream uses up part of the first head's time. If it fails, the connection
    // ends without an answer.
    auto made = options_.stream(fd, first_head);
    if (!made) return;
    stream = std::move(*made);
  } else {
    stream = std::make_unique<PlainStream>(fd);
  }
  std::string buffer;  // received and not yet consumed
  for (bool first = true;; first = false) {
    // A new connection is waiting (or not) as StartConnection found it.
    if (!first && !SetWaiting(connection, true)) return;
    // The first request has the shorter of the first-request and read
    // timeouts to arrive, later ones the idle timeout.
    Clock::time_point arrival = DeadlineAfter(options_.idle_timeout);
    if (first) {
      arrival = std::min(DeadlineFrom(connection.accepted, options_.first_request_timeout),
                         DeadlineFrom(connection.accepted, options_.read_timeout));
    }
    // Bytes left over from the previous round already begin the next request, so there is nothing
    // to wait for.
    if (buffer.empty() && !stream->Read(buffer, std::min(arrival, end))) return;
    // Once a request has begun, it has the read timeout in all and its head
    // the header timeout, however its bytes trickle in.
    const Clock::time_point deadline = std::min(end, DeadlineAfter(options_.read_timeout));
    const Clock::time_point head_deadline =
        std::min(deadline, first ? first_head : DeadlineAfter(options_.header_timeout));
    auto parsed = ParseRequestHead(buffer, options_.max_header_bytes, options_.max_body_bytes);
    while (std::holds_alternative<std::monostate>(parsed)) {
      if (!stream->Read(buffer, head_deadline)) return;
      parsed = ParseRequestHead(buffer, options_.max_header_bytes, options_.max_body_bytes);
    }
    // The connection stays open to eviction until its whole head is there, so sending a head
    // slowly does not protect it.
    if (!SetWaiting(connection, false)) return;
    if (auto* failure = std::get_if<HttpParseFailure>(&parsed)) {
      return RefuseRequest(*stream, failure->status, failure->text, deadline);
    }
    // These names refer into `parsed`, which must stay unchanged until the round ends.
    auto& [request, http10, head_size, body_size] = std::get<HttpRequestHead>(parsed);
    buffer.erase(0, head_size);
    // curl, among others, holds back a larger body until it is told to go on.
    std::optional<std::string_view> expect = request.Header("expect");
    // Skipped when the whole body is here already, and for HTTP/1.0, which has no interim answers.
    if (!http10 && buffer.size() < body_size && expect && Lower(*expect) == "100-continue") {
      if (!stream->Write("HTTP/1.1 100 Continue\r\n\r\n", deadline)) return;
    }
    while (buffer.size() < body_size) {
      if (!stream->Read(buffer, deadline)) return;
    }
    // Reads may run past the body. With 10 bytes buffered and a body of 4, 4 are taken and 6 stay
    // for the next request.
    request.body = buffer.substr(0, body_size);
    buffer.erase(0, body_size);

    std::optional<std::string_view> connection_header = request.Header("connection");
    // HTTP/1.1 keeps the connection unless "close" is listed; HTTP/1.0 closes it unless
    // "keep-alive" is.
    bool keep_alive = http10 ? connection_header && ListsToken(*connection_header, "keep-alive")
                             : !(connection_header && ListsToken(*connection_header, "close"));
    keep_alive = keep_alive && options_.keep_alive;
    {
      std::lock_guard lock(mu_);
      // During a shutdown the reply then carries "Connection: close", and no further request is
      // read.
      if (stopping_) keep_alive = false;
    }
    HttpResponder responder(*stream, fd, request.method == "HEAD", keep_alive,
                            options_.write_timeout, end);
    Dispatch(request, responder);
    if (!keep_alive || responder.failed_) return;
  }
}

const std::vector<HttpServer::Route>* HttpServer::RoutesFor(std::string_view path) const {
  // An exact path wins over every prefix, even when none of its methods fit: the request then gets
  // a 405 and does not fall back to a prefix route.
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  for (const auto& [prefix, routes] : prefixes_) {
    if (path.starts_with(prefix)) return &routes;
  }
  return nullptr;
}

void HttpServer::Dispatch(const HttpRequest& request, HttpResponder& responder) const {
  const std::vector<Route>* routes = RoutesFor(request.path);
  if (routes == nullptr) {
    (void)responder.Reply(404, "text/plain; charset=utf-8", "404 page not found\n");
    return;
  }
  // A GET route also answers HEAD, with the responder leaving out the body. A separate HEAD route
  // must be registered before the GET one to be reached.
  auto matches = [&](const Route& r) {
    return r.method.empty() || r.method == request.method ||
           (r.method == "GET" && request.method == "HEAD");
  };
  auto route = std::find_if(routes->begin(), routes->end(), matches);
  if (route == routes->end()) {
    std::string allow;
    for (const Route& r : *routes) allow += (allow.empty() ? "" : ", ") + r.method;
    (void)responder.Reply(405, "text/plain; charset=utf-8", "405 method not allowed\n",
                          {{"Allow", allow}});
    return;
  }
  try {
    route->handler(request, responder);
  } catch (const std::exception& e) {
    // If the handler replied before it threw, the client has its answer and a second one would be
    // refused.
    if (!responder.replied()) {
      (void)responder.Reply(500, "text/plain; charset=utf-8",
                            fmt::format("500 Internal Server Error: {}\n", e.what()));
    }
    return;
  }
  // A handler that returns without replying gives an empty 200, so the client is not left waiting.
  if (!responder.replied()) (void)responder.Reply(200, "text/plain; charset=utf-8", "");
}

}  // namespace jw::net
