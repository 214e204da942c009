#include "utils/net/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>

namespace jw::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A client socket on the loopback; the tests write exact bytes and read the
// answers as text.
class RawClient {
 public:
  // `source`: the loopback address to connect from.
  explicit RawClient(int port, const char* source = nullptr)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (source != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &local.sin_addr);
      ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  bool connected() const { return connected_; }

  void Send(std::string_view bytes) {
    ASSERT_EQ(::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  // Everything until the server closes the connection (or `limit` passes).
  std::string ReadToEnd(std::chrono::milliseconds limit = 5s) {
    std::string text;
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      text.append(chunk, static_cast<size_t>(n));
    }
    return text;
  }
  bool closed() const { return closed_; }

  // Whether the server has closed the connection (without waiting).
  bool ClosedByServer() {
    pollfd p{fd_.get(), POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
  // Sends what it can without failing the test (the server may have closed).
  void TrySend(std::string_view bytes) {
    (void)::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  // Reads until the text received ends with `suffix`.
  std::string ReadUntil(std::string_view suffix) {
    std::string text;
    auto deadline = Clock::now() + 5s;
    while (!text.ends_with(suffix) && Clock::now() < deadline) {
      char c;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && ::recv(fd_.get(), &c, 1, 0) == 1) text += c;
    }
    return text;
  }

 private:
  UniqueFd fd_;
  bool connected_ = false;
  bool closed_ = false;
};

void ReplyText(HttpResponder& out, std::string_view text) {
  (void)out.Reply(200, "text/plain", text);
}

// A bound server on a free loopback port, serving on a thread of its own.
class Served {
 public:
  explicit Served(HttpServerOptions options = {}) : server_(options) {
    server_.Handle("GET", "/ping",
                   [](const HttpRequest&, HttpResponder& out) { ReplyText(out, "pong"); });
    server_.Handle("", "/any",
                   [](const HttpRequest& req, HttpResponder& out) { ReplyText(out, req.method); });
    server_.Handle("POST", "/echo",
                   [](const HttpRequest& req, HttpResponder& out) { ReplyText(out, req.body); });
    server_.Handle("GET", "/param", [](const HttpRequest& req, HttpResponder& out) {
      auto value = req.Param("v");
      ReplyText(out, value ? "[" + *value + "]" : "absent");
    });
    server_.HandlePrefix("GET", "/files/", [](const HttpRequest& req, HttpResponder& out) {
      ReplyText(out, "files " + req.path);
    });
    server_.HandlePrefix("GET", "/files/deep/", [](const HttpRequest& req, HttpResponder& out) {
      ReplyText(out, "deep " + req.path);
    });
    server_.Handle("GET", "/silent", [](const HttpRequest&, HttpResponder&) {});
  }
  ~Served() { Stop(); }

  HttpServer& server() { return server_; }
  int port() const { return port_; }

  void Start() {
    auto port = server_.Bind("127.0.0.1:0");
    ASSERT_TRUE(port.has_value()) << port.error().Message();
    port_ = *port;
    thread_ = std::jthread([this] { served_ = server_.Serve(); });
  }
  void Stop() {
    server_.Shutdown();
    if (thread_.joinable()) thread_.join();
  }
  const Result<void>& served() const { return served_; }

  // One request on a new connection; the whole answer.
  std::string Exchange(std::string_view request) {
    RawClient client(port_);
    EXPECT_TRUE(client.connected());
    client.Send(request);
    return client.ReadToEnd();
  }

 private:
  HttpServer server_;
  int port_ = 0;
  std::jthread thread_;
  Result<void> served_;
};

TEST(HttpServer, RoutesByPathAndMethod) {
  Served served;
  served.Start();
  struct Case {
    std::string request;
    std::string status_line;
    std::string body;  // the answer ends with it
  };
  const Case cases[] = {
      {"GET /ping HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "\r\n\r\npong"},
      {"GET /ping?x=1 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "\r\n\r\npong"},
      {"HEAD /ping HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK",
       "Content-Length: 4\r\nConnection: close\r\n\r\n"},
      {"POST /ping HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "method not allowed\n"},
      {"GET /ping/ HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "\r\n\r\n404 page not found\n"},
      {"DELETE /any HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "\r\n\r\nDELETE"},
      {"GET /files/a HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "\r\n\r\nfiles /files/a"},
      {"GET /files/deep/b HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "\r\n\r\ndeep /files/deep/b"},
      {"GET /files HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "404 page not found\n"},
      {"GET /silent HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK",
       "Content-Length: 0\r\nConnection: close\r\n\r\n"},
      {"POST /echo HTTP/1.1\r\nContent-Length: 7\r\n\r\n0x1+0x2", "HTTP/1.1 200 OK",
       "\r\n\r\n0x1+0x2"},
      {"GET /param?a=1&v=a%20b+c%2 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "\r\n\r\n[a b c%2]"},
      {"GET /param?v HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "\r\n\r\n[]"},
      {"GET /param?w=1 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "\r\n\r\nabsent"},
  };
  for (const Case& c : cases) {
    // Each request asks for the connection to be closed, so the answer ends
    // with the connection.
    std::string request = c.request;
    request.insert(request.find("\r\n") + 2, "Connection: close\r\n");
    std::string answer = served.Exchange(request);
    EXPECT_TRUE(answer.starts_with(c.status_line + "\r\n")) << c.request << answer;
    EXPECT_TRUE(answer.ends_with(c.body)) << c.request << answer;
  }
}

TEST(HttpServer, KeepsConnectionsAliveForHttp11Only) {
  Served served;
  served.Start();
  // Two pipelined requests on one connection; the second asks to close it.
  std::string both = served.Exchange(
      "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /any HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(both,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\npong"
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
            "Connection: close\r\n\r\nGET");
  // HTTP/1.0 closes after one answer unless it asks for keep-alive.
  RawClient old(served.port());
  old.Send("GET /ping HTTP/1.0\r\n\r\nGET /ping HTTP/1.0\r\n\r\n");
  std::string answer = old.ReadToEnd();
  EXPECT_TRUE(old.closed());
  EXPECT_EQ(answer.find("HTTP/1.1 200"), 0u);
  EXPECT_EQ(answer.find("HTTP/1.1 200", 1), std::string::npos) << answer;
}

TEST(HttpServer, RefusesMalformedRequestsAndClosesTheConnection) {
  HttpServerOptions options;
  options.max_header_bytes = 1024;
  options.max_body_bytes = 16;
  Served served(options);
  served.Start();
  struct Case {
    std::string request;
    std::string status_line;
  };
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET ping HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /ping HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
      {"GET /ping HTTP/1.1\r\nno colon here\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /ping HTTP/1.1\r\nBad Name: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"POST /echo HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nContent-Length: 17\r\n\r\n", "HTTP/1.1 413 Content Too Large"},
      {"GET /ping HTTP/1.1\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET /ping HTTP/1.1\r\nX-Big: " + std::string(2000, 'a'),  // no end of the head yet
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    RawClient client(served.port());
    client.Send(c.request);
    std::string answer = client.ReadToEnd();
    EXPECT_TRUE(answer.starts_with(c.status_line + "\r\n")) << c.request << "\n" << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(client.closed()) << c.request;
  }
}

TEST(HttpServer, ClosesConnectionsThatStayQuiet) {
  HttpServerOptions options;
  options.read_timeout = 200ms;
  options.idle_timeout = 300ms;
  Served served(options);
  served.Start();

  // A request that never ends: closed without an answer after the read timeout.
  RawClient partial(served.port());
  partial.Send("GET /ping HTTP/1.1\r\n");
  EXPECT_EQ(partial.ReadToEnd(), "");
  EXPECT_TRUE(partial.closed());

  // A kept-alive connection: answered, then closed once idle.
  RawClient idle(served.port());
  idle.Send("GET /ping HTTP/1.1\r\n\r\n");
  std::string answer = idle.ReadToEnd();
  EXPECT_TRUE(idle.closed());
  EXPECT_TRUE(answer.ends_with("\r\n\r\npong")) << answer;
}

TEST(HttpServer, AsksForAnExpectedBody) {
  Served served;
  served.Start();
  RawClient client(served.port());
  client.Send("POST /echo HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(client.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send("abc");
  EXPECT_TRUE(client.ReadUntil("abc").ends_with("Content-Length: 3\r\n\r\nabc"));
}

TEST(HttpServer, ZeroTimeoutsAreNoLimits) {
  HttpServerOptions options;
  options.read_timeout = options.write_timeout = options.idle_timeout = 0ms;
  Served served(options);
  served.Start();
  RawClient client(served.port());
  client.Send("GET /ping HTTP/1.1\r\n");
  std::this_thread::sleep_for(100ms);
  client.Send("Connection: close\r\n\r\n");
  EXPECT_TRUE(client.ReadToEnd().ends_with("\r\n\r\npong"));
}

TEST(HttpServer, ShutdownClosesOpenConnectionsAndWaitsForHandlers) {
  std::latch handler_entered(1);
  std::atomic<bool> release{false};
  std::atomic<bool> handler_finished{false};
  Served served;  // read and idle timeouts of 5 s and 15 s
  served.server().Handle("GET", "/slow", [&](const HttpRequest&, HttpResponder& out) {
    handler_entered.count_down();
    while (!release) std::this_thread::sleep_for(1ms);
    ReplyText(out, "late");
    handler_finished = true;
  });
  served.Start();

  RawClient idle(served.port());
  idle.Send("GET /ping HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(idle.ReadUntil("pong").ends_with("pong"));  // and now waits, kept alive
  RawClient slow(served.port());
  slow.Send("GET /slow HTTP/1.1\r\n\r\n");
  handler_entered.wait();

  auto start = Clock::now();
  std::jthread stopping([&] { served.Stop(); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(handler_finished);  // Shutdown is still waiting for it
  release = true;
  stopping.join();
  EXPECT_TRUE(handler_finished);
  // Neither connection was left to its timeout.
  EXPECT_LT(Clock::now() - start, 4s);
  EXPECT_EQ(idle.ReadToEnd(1s), "");
  EXPECT_TRUE(idle.closed());
  EXPECT_TRUE(served.served().has_value()) << served.served().error().Message();

  // The port is free again, and a stopped server does not serve again.
  RawClient refused(served.port());
  EXPECT_FALSE(refused.connected());
  EXPECT_TRUE(served.server().Serve().has_value());
}

TEST(HttpServer, AtTheLimitClosesTheLongestIdleConnectionOrAnswers503) {
  HttpServerOptions options;
  options.max_connections = 2;
  std::atomic<int> held{0};
  std::atomic<bool> release{false};
  Served served(options);
  served.server().Handle("GET", "/hold", [&](const HttpRequest&, HttpResponder& out) {
    ++held;
    while (!release) std::this_thread::sleep_for(1ms);
    ReplyText(out, "held");
  });
  served.Start();
  // Held handlers finish before the server shuts down, whatever fails.
  struct ReleaseAtEnd {
    std::atomic<bool>& release;
    ~ReleaseAtEnd() { release = true; }
  } release_at_end{release};

  RawClient older(served.port());
  older.Send("GET /ping HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(older.ReadUntil("pong").ends_with("pong"));
  RawClient newer(served.port());
  newer.Send("GET /ping HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(newer.ReadUntil("pong").ends_with("pong"));

  // Both wait, kept alive: the one that waited longest makes room. A
  // connection counts as waiting once its thread is back at its read, a
  // moment after its answer went out; until then a newcomer may be refused.
  std::string third;
  for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
    third = served.Exchange("GET /ping HTTP/1.1\r\nConnection: close\r\n\r\n");
    if (!third.starts_with("HTTP/1.1 503 ")) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(third.ends_with("\r\n\r\npong")) << third;
  EXPECT_EQ(older.ReadToEnd(1s), "");
  EXPECT_TRUE(older.closed());

  // Two requests in progress: nothing to close, so the newcomer is refused.
  RawClient busy(served.port());
  busy.Send("GET /hold HTTP/1.1\r\n\r\n");
  newer.Send("GET /hold HTTP/1.1\r\n\r\n");
  for (auto deadline = Clock::now() + 5s; held < 2 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(held, 2);
  std::string refused = served.Exchange("GET /ping HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
  release = true;
  EXPECT_TRUE(newer.ReadUntil("held").ends_with("held"));
  EXPECT_TRUE(busy.ReadUntil("held").ends_with("held"));
}

TEST(HttpServer, AnswersWithinASecondWhileIdleConnectionsFloodIt) {
  Served served;  // the default limit of 64 connections
  served.Start();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<RawClient>(served.port()));
    ASSERT_TRUE(idle.back()->connected());
    idle.back()->Send("GET /ping HTTP/1.1\r\n\r\n");
  }
  // And some that never send anything.
  for (int i = 0; i < 64; ++i) idle.push_back(std::make_unique<RawClient>(served.port()));
  std::this_thread::sleep_for(300ms);  // the server takes them all in

  for (int probe = 0; probe < 5; ++probe) {
    auto start = Clock::now();
    std::string answer = served.Exchange("GET /ping HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_LT(Clock::now() - start, 1s);
  }
}

// 200 clients that each send a partial request head and then one header line
// every 0.5 s, and connect again (at their next turn) whenever they are
// closed, against the default 64 connections: a probe on a connection of its
// own is answered throughout, and a head that never ends holds its connection
// no longer than the head's deadline. (Before, each such head held one of the
// 64 places for the 5 s read timeout, and probes were refused.)
TEST(HttpServer, AnswersWhileSlowHeadsFloodIt) {
  Served served;
  served.Start();
  std::atomic<bool> stop{false};
  std::atomic<int> reconnects{0};
  std::vector<std::jthread> floods;
  for (int t = 0; t < 4; ++t) {
    floods.emplace_back([&] {
      std::vector<std::unique_ptr<RawClient>> clients(50);
      for (auto until = Clock::now() + 8s; !stop && Clock::now() < until;) {
        // The clients take their turns spread over the half second.
        for (auto& client : clients) {
          if (!client || client->ClosedByServer()) {
            if (client) ++reconnects;
            client = std::make_unique<RawClient>(served.port());
            client->TrySend("GET /ping HTTP/1.1\r\nHost: x\r\n");
          } else {
            client->TrySend("X-Slow: 1\r\n");
          }
          std::this_thread::sleep_for(10ms);
        }
      }
    });
  }
  std::this_thread::sleep_for(500ms);  // the flood is on
  for (int probe = 0; probe < 10; ++probe) {
    auto start = Clock::now();
    std::string answer = served.Exchange("GET /ping HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    // Within a second on an idle machine; the bound leaves room for a busy one.
    EXPECT_LT(Clock::now() - start, 3s);
    std::this_thread::sleep_for(400ms);
  }
  stop = true;
  floods.clear();
  // The slow heads were closed (to make room, or at their deadline) and came back.
  EXPECT_GT(reconnects.load(), 200);
}

// One peer address holds at most its share of the connections: with its
// share busy, a newcomer from it is refused, one from another address served.
TEST(HttpServer, EveryPeerAddressHasAShareOfTheConnections) {
  HttpServerOptions options;
  options.max_connections = 4;
  options.max_connections_per_peer = 2;
  std::atomic<int> held{0};
  std::atomic<bool> release{false};
  Served served(options);
  served.server().Handle("GET", "/hold", [&](const HttpRequest&, HttpResponder& out) {
    ++held;
    while (!release) std::this_thread::sleep_for(1ms);
    ReplyText(out, "held");
  });
  served.Start();
  struct ReleaseAtEnd {
    std::atomic<bool>& release;
    ~ReleaseAtEnd() { release = true; }
  } release_at_end{release};
  RawClient first(served.port(), "127.0.0.1"), second(served.port(), "127.0.0.1");
  first.Send("GET /hold HTTP/1.1\r\n\r\n");
  second.Send("GET /hold HTTP/1.1\r\n\r\n");
  for (auto deadline = Clock::now() + 5s; held < 2 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(held, 2);
  RawClient same(served.port(), "127.0.0.1");
  same.Send("GET /ping HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(same.ReadToEnd().starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
  RawClient other(served.port(), "127.0.0.2");
  ASSERT_TRUE(other.connected());
  other.Send("GET /ping HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(other.ReadToEnd().ends_with("\r\n\r\npong"));
  release = true;
  EXPECT_TRUE(first.ReadUntil("held").ends_with("held"));
}

TEST(HttpServer, ANewConnectionHasShortTimeForItsFirstRequest) {
  HttpServerOptions options;
  options.first_request_timeout = 300ms;  // and the read timeout of 5 s
  Served served(options);
  served.Start();
  RawClient silent(served.port());
  auto start = Clock::now();
  EXPECT_EQ(silent.ReadToEnd(3s), "");
  EXPECT_TRUE(silent.closed());
  EXPECT_LT(Clock::now() - start, 2s);
}

// Runs a server in a child process whose address space is then limited so
// that no thread stack fits: connections are answered 503 and the server
// goes on, and serves again once the limit is lifted.
TEST(HttpServer, AnswersWithoutAThread503AndGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer reserves shadow and fake-stack memory as it goes and
  // dies under an address-space limit, whatever the server does.
  GTEST_SKIP() << "an address-space limit cannot be tested under AddressSanitizer";
#endif
  int to_child[2];
  int from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    HttpServer server;
    server.Handle("GET", "/ping",
                  [](const HttpRequest&, HttpResponder& out) { ReplyText(out, "pong"); });
    auto port = server.Bind("127.0.0.1:0");
    if (!port) ::_exit(2);
    std::thread serving([&] { (void)server.Serve(); });
    rlimit unlimited{};
    ::getrlimit(RLIMIT_AS, &unlimited);
    char command = 0;
    int bound = *port;
    (void)!::write(from_child[1], &bound, sizeof bound);
    while (::read(to_child[0], &command, 1) == 1 && command != 'q') {
      rlimit limit = unlimited;
      if (command == 'l') {
        // Stacks larger than any that glibc keeps for reuse from finished
        // threads (the parent's tests ran many), so a new thread must map one.
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 64 << 20);
        pthread_setattr_default_np(&attr);
        pthread_attr_destroy(&attr);
        // Room for the heap to grow a little, none for a new stack.
        char text[256] = {};
        UniqueFd f(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
        (void)!::read(f.get(), text, sizeof text - 1);
        limit.rlim_cur =
            std::stoull(text) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (2 << 20);
      }
      ::setrlimit(RLIMIT_AS, &limit);
      (void)!::write(from_child[1], &command, 1);
    }
    ::setrlimit(RLIMIT_AS, &unlimited);
    server.Shutdown();
    serving.join();
    ::_exit(0);
  }
  // The parent keeps only its own ends, so that it reads the end of the
  // stream, not a hang, when the child is gone.
  ::close(to_child[0]);
  ::close(from_child[1]);
  UniqueFd to(to_child[1]);  // closed, the child ends too
  UniqueFd from(from_child[0]);
  int port = 0;
  ASSERT_EQ(::read(from.get(), &port, sizeof port), static_cast<ssize_t>(sizeof port));
  auto command = [&](char c) {
    ASSERT_EQ(::write(to.get(), &c, 1), 1);
    char ack = 0;
    ASSERT_EQ(::read(from.get(), &ack, 1), 1);
  };
  auto exchange = [&] {
    RawClient client(port);
    EXPECT_TRUE(client.connected());
    client.Send("GET /ping HTTP/1.1\r\nConnection: close\r\n\r\n");
    return client.ReadToEnd();
  };
  command('l');
  for (int i = 0; i < 3; ++i) {
    std::string answer = exchange();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
  }
  command('u');
  EXPECT_TRUE(exchange().ends_with("\r\n\r\npong"));
  ASSERT_EQ(::write(to.get(), "q", 1), 1);  // answered by the exit
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(HttpServer, BindErrors) {
  HttpServer first;
  auto port = first.Bind("127.0.0.1:0");
  ASSERT_TRUE(port.has_value()) << port.error().Message();
  ASSERT_GT(*port, 0);

  // Without SO_REUSEPORT a second listener on a port in use fails instead of
  // sharing the port.
  HttpServer second;
  std::string address = fmt::format("127.0.0.1:{}", *port);
  auto taken = second.Bind(address);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().Message(),
            fmt::format("listen tcp {}: bind: address already in use", address));

  HttpServer malformed;
  auto bound = malformed.Bind("localhost");
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().Message(),
            "listen tcp localhost: address localhost: missing port in address");

  HttpServer unbound;
  EXPECT_FALSE(unbound.Serve().has_value());
}

}  // namespace
}  // namespace jw::net
