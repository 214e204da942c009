/*
 * Runs the profiling server inside the test process and checks it from outside, with HTTP clients
 * and raw sockets on the loopback interface. Apart from the address test, the tests begin with
 * StartServer, which listens on a free port so that parallel runs don't collide. The CPU profiler
 * is shared by the whole process, which two tests show by getting 409 while another profile is
 * running. Several checks depend on time: a 300 ms pause lets a request reach the server, and
 * upper bounds show that stalled clients hold up neither other clients nor Close.
 */
#include "cli/pprof.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "utils/testing/files.h"

namespace jw::cli {

// Kept out of the anonymous namespace so that its name is plain in profiles.
[[gnu::noinline]] double BurnCpuForProfile(std::stop_token stop) {
  // Volatile forces each addition to be carried out; without it the loop could be optimised away
  // and leave no samples to find.
  volatile double sum = 0;
  // The token is read once per 99,999 square roots, so nearly all the time goes into the
  // arithmetic while a stop request still takes effect quickly.
  while (!stop.stop_requested()) {
    for (int i = 1; i < 100000; ++i) sum = sum + std::sqrt(static_cast<double>(i));
  }
  return sum;
}

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Uses EXPECT because ASSERT needs a function that returns void, so callers check the pointer
// themselves. Null comes back only when Create fails; a failed Start is recorded as a test failure
// and the server is still returned.
std::unique_ptr<ProfilingServer> StartServer() {
  auto server = ProfilingServer::Create("127.0.0.1:0");
  EXPECT_TRUE(server.has_value());
  if (!server) return nullptr;
  Result<void> started = (*server)->Start();
  EXPECT_TRUE(started.has_value()) << started.error().Message();
  EXPECT_GT((*server)->port(), 0);
  return std::move(*server);
}

// Captures standard output only, so a command whose error messages matter has to redirect them
// with 2>&1. The result is empty when the pipe cannot be opened.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

TEST(ProfilingServer, AddressForms) {
  // These servers are created but not started, so no port is bound and fixed numbers such as 10001
  // cannot clash with a running service.
  for (const char* good :
       {":0", "localhost:0", "127.0.0.1:10001", "[::1]:0", "0.0.0.0:65535", "localhost:http"}) {
    EXPECT_TRUE(ProfilingServer::Create(good).has_value()) << good;
  }
  // The message repeats the address and then adds a colon, which is why "localhost:" shows up with
  // two. 70000 fails because ports end at 65535, and "::1:80" because an IPv6 address needs
  // brackets to set its port apart.
  struct Case {
    const char* address;
    const char* error;
  } bad[] = {
      {"localhost", "address localhost: missing port in address"},
      {"localhost:", "address localhost:: invalid port"},
      {"localhost:no-such-service", "address localhost:no-such-service: unknown port"},
      {"localhost:70000", "address localhost:70000: invalid port"},
      {"::1:80", "address ::1:80: too many colons in address"},
  };
  for (const Case& c : bad) {
    auto server = ProfilingServer::Create(c.address);
    ASSERT_FALSE(server.has_value()) << c.address;
    EXPECT_EQ(server.error().Message(), c.error);
  }
  // Which addresses open the profiles to every interface (the daemon warns).
  for (auto [address, every] : {std::pair{":0", true},
                                {"0.0.0.0:1", true},
                                {"[::]:1", true},
                                {"localhost:0", false},
                                {"127.0.0.1:0", false},
                                {"[::1]:0", false}}) {
    EXPECT_EQ((*ProfilingServer::Create(address))->every_interface(), every) << address;
  }
}

TEST(ProfilingServer, RoutesAnswerInTheirFormats) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  httplib::Client client("127.0.0.1", server->port());

  auto index = client.Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  for (const char* name : {"profile", "heap", "threads", "cmdline", "symbol", "trace"}) {
    EXPECT_THAT(index->body, HasSubstr(fmt::format("<a href=\"{}\">", name)));
  }

  // The kernel ends each argument with a NUL, the last one too, while the endpoint puts NULs only
  // between arguments; the final byte is dropped before comparing. Server and test are one
  // process, so both see the same command line.
  std::string cmdline = jw::testing::ReadFileText("/proc/self/cmdline");
  cmdline.pop_back();
  auto got = client.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, cmdline);

  auto heap = client.Get("/debug/pprof/heap");
  ASSERT_TRUE(heap);
  EXPECT_THAT(heap->body, HasSubstr("in_use_bytes: "));
  auto threads = client.Get("/debug/pprof/threads");
  ASSERT_TRUE(threads);
  // The main thread's id equals the process id, so that number must be in the list.
  EXPECT_THAT(threads->body, HasSubstr(fmt::format("{} ", ::getpid())));

  // Separates a known but unsupported profile (501) from unknown paths (404) and from durations
  // that are zero or not a number (400).
  struct Status {
    const char* path;
    int status;
  } statuses[] = {
      {"/debug/pprof/trace", 501},
      {"/debug/pprof/goroutine", 404},
      {"/elsewhere", 404},
      {"/debug/pprof/profile?seconds=0", 400},
      {"/debug/pprof/profile?seconds=x", 400},
  };
  for (const Status& s : statuses) {
    auto res = client.Get(s.path);
    ASSERT_TRUE(res) << s.path;
    EXPECT_EQ(res->status, s.status) << s.path;
  }
}

TEST(ProfilingServer, SymbolLookUp) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  httplib::Client client("127.0.0.1", server->port());
  auto probe = client.Get("/debug/pprof/symbol");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->body, "num_symbols: 1\n");

  // A function's address is its symbol's start, so the look-up must give back exactly this name;
  // _V2 is the inline namespace libstdc++ puts the clock in.
  auto now = reinterpret_cast<uintptr_t>(&std::chrono::system_clock::now);
  auto write = reinterpret_cast<uintptr_t>(&::write);
  // 0x1 lies in no function, so the answer must leave it out instead of inventing a name, and must
  // still go on to the address after it.
  std::string query = fmt::format("{:#x}+0x1+{:#x}", now, write);
  auto answer = client.Post("/debug/pprof/symbol", query, "text/plain");
  ASSERT_TRUE(answer);
  std::string expected_now = fmt::format("{:#x} std::chrono::_V2::system_clock::now()\n", now);
  EXPECT_THAT(answer->body, StartsWith("num_symbols: 1\n" + expected_now));
  EXPECT_THAT(answer->body, HasSubstr(fmt::format("{:#x} ", write)));
  EXPECT_THAT(answer->body, ::testing::Not(HasSubstr("0x1 ")));

  // The same look-up through the query string of a GET, with the addresses swapped: the clock's
  // line now comes last, which shows that answers follow the order of the request.
  auto in_query = client.Get(fmt::format("/debug/pprof/symbol?{:#x}+{:#x}", write, now));
  ASSERT_TRUE(in_query);
  EXPECT_THAT(in_query->body, ::testing::EndsWith(expected_now));
}

TEST(ProfilingServer, CpuProfileReadsBackWithPprof) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  std::jthread burner(BurnCpuForProfile);
  // The future is declared after the server and its destructor waits for the request, so an early
  // return from a failed ASSERT cannot destroy the server while this lambda uses it.
  auto profile = std::async(std::launch::async, [&] {
    httplib::Client client("127.0.0.1", server->port());
    return client.Get("/debug/pprof/profile?seconds=2");
  });
  // Puts the second request about 0.3 s into the 2 s profile, where the profiler is certain to be
  // taken if the first request has begun.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  httplib::Client second("127.0.0.1", server->port());
  auto busy = second.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 409);
  EXPECT_EQ(busy->body, "a CPU profile is already being taken; try again later\n");

  auto res = profile.get();
  burner.request_stop();
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");

  std::string path = fmt::format("{}/cpu-{}.prof", ::testing::TempDir(), ::getpid());
  // The temporary stream is closed at the end of this statement, so the data is on file before
  // google-pprof reads it.
  std::ofstream(path, std::ios::binary) << res->body;
  // The link is resolved here because /proc/self would mean google-pprof's own process once the
  // command runs.
  std::string binary = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string report = RunCommand(fmt::format("google-pprof --text '{}' '{}' 2>&1", binary, path));
  std::filesystem::remove(path);
  EXPECT_THAT(report, HasSubstr("Total: "));
  EXPECT_THAT(report, HasSubstr("BurnCpuForProfile")) << report;
}

TEST(ProfilingServer, CloseCutsAProfileShortAndFreesThePort) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  int port = server->port();
  auto profile = std::async(std::launch::async, [port] {
    httplib::Client client("127.0.0.1", port);
    return client.Get("/debug/pprof/profile?seconds=60");
  });
  // A client that connects and never sends a request.
  int idle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Close runs on another thread so that the wait below can put a limit on it.
  auto closing = std::async(std::launch::async, [&] { return server->Close(); });
  // Well below the profile's 60 s: Close does not wait for it.
  ASSERT_EQ(closing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(closing.get().has_value());
  ::close(idle);
  auto res = profile.get();
  // Close may cut the connection before an answer gets out, so having no response is accepted; one
  // that does arrive must be 503.
  if (res) {
    EXPECT_EQ(res->status, 503);
  }
  EXPECT_TRUE(server->Close().has_value());  // twice is fine
  // A closed server cannot be started again; serving on the port once more takes a new object, as
  // below.
  EXPECT_FALSE(server->Start().has_value());

  auto again = ProfilingServer::Create(fmt::format("127.0.0.1:{}", port));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE((*again)->Start().has_value()) << "the port is free after Close";
}

// Returns a connected socket that the caller must close, or -1. Raw sockets let the tests send
// partial requests and leave without reading, which an HTTP client would not do.
int ConnectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Clients that send a byte and then nothing are closed at the head's
// deadline, and 70 of them lock nobody out.
TEST(ProfilingServer, SlowClientsAreClosedAndLockNobodyOut) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  std::vector<int> slow;
  for (int i = 0; i < 70; ++i) {
    int fd = ConnectTo(server->port());
    ASSERT_GE(fd, 0);
    // One byte leaves the request's head unfinished. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the test process.
    ASSERT_EQ(::send(fd, "G", 1, MSG_NOSIGNAL), 1);
    slow.push_back(fd);
  }
  auto begin = std::chrono::steady_clock::now();
  httplib::Client client("127.0.0.1", server->port());
  auto answer = client.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
  // Each one-byte client is closed by the server within a few seconds.
  timeval limit{.tv_sec = 5, .tv_usec = 0};
  for (int fd : slow) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte;
    // 0 is an orderly close and -1 a reset, but -1 is also what the 5 s receive timeout gives. The
    // 4 s bound after the loop tells them apart, since a single timeout would exceed it.
    EXPECT_LE(::recv(fd, &byte, 1, 0), 0);
    ::close(fd);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));
}

// A profile holds the process-wide profiler: its duration is bounded, and a
// client that leaves releases it at once.
TEST(ProfilingServer, AProfileIsBoundedAndEndsWithItsClient) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  httplib::Client client("127.0.0.1", server->port());
  // The number fits a 32-bit int, so it is the 300 s limit that refuses it and not the parsing.
  auto huge = client.Get("/debug/pprof/profile?seconds=2147483647");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 400);
  EXPECT_EQ(huge->body, "seconds must be at most 300: 2147483647\n");

  int leaving = ConnectTo(server->port());
  ASSERT_GE(leaving, 0);
  const std::string request = "GET /debug/pprof/profile?seconds=300 HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(leaving, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The 409 proves that the raw client's profile is really running before its socket is closed.
  auto busy = client.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 409);
  ::close(leaving);
  // Released within moments of the client's leaving: the next profile runs.
  auto begin = std::chrono::steady_clock::now();
  int status = 0;
  // Only 409 is retried. If the profile outlived its client, it would hold the profiler for 300 s
  // and the status would still be 409 when the 3 s are over.
  while (std::chrono::steady_clock::now() - begin < std::chrono::seconds(3)) {
    auto next = client.Get("/debug/pprof/profile?seconds=1");
    ASSERT_TRUE(next);
    status = next->status;
    if (status != 409) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, 200);
}

TEST(ProfilingServer, AddressInUseIsReportedByStart) {
  auto first = StartServer();
  ASSERT_TRUE(first);
  // Create succeeds on a taken port because only Start binds it.
  auto second = ProfilingServer::Create(fmt::format("127.0.0.1:{}", first->port()));
  ASSERT_TRUE(second.has_value());
  Result<void> started = (*second)->Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().Message(),
            fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", first->port()));
}

}  // namespace
}  // namespace jw::cli
