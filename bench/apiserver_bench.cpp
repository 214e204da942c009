// Throughput of the API server emulator on loopback: GETs and updates per second over plain
// HTTP and over TLS, with keep-alive libcurl clients on several threads. The server runs in
// this process and shares the machine's cores with the clients.
//
//   apiserver_bench [--seconds S] [--clients N] [--objects N] [--watchers N]
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/apiserver/server.h"
#include "tools/apiserver/test_client.h"

namespace {

using namespace jw::apiserver;
using nlohmann::json;
using testing::Client;
using testing::Connection;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kOps = "/apis/service.ovix.io/v1/namespaces/bench/operations";

struct Settings {
  double seconds = 3;
  int clients = 4;
  int objects = 100;
  int watchers = 2;
};

json Operation(int i) {
  return {
      {"apiVersion", "service.ovix.io/v1"},
      {"kind", "Operation"},
      {"metadata",
       {{"name", fmt::format("op-{}", i)}, {"labels", {{"service.ovix.io/operator", "bench"}}}}},
      {"spec",
       {{"procedure", "deploy"}, {"arguments", {{"n", 0}, {"payload", std::string(200, 'x')}}}}}};
}

// Runs `body` on `clients` threads for the configured time; returns operations per second.
template <typename Body>
double Drive(const Settings& s, const Connection& conn, Body body) {
  std::atomic<uint64_t> done{0}, failed{0};
  auto deadline = Clock::now() + std::chrono::duration<double>(s.seconds);
  auto start = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < s.clients; ++t) {
      threads.emplace_back([&, t] {
        Client client(conn);
        uint64_t ok = 0, bad = 0;
        // Bounded by time and by count.
        for (uint64_t i = 0; i < 50'000'000 && Clock::now() < deadline; ++i) {
          if (body(client, t, i)) {
            ++ok;
          } else {
            ++bad;
          }
        }
        done += ok;
        failed += bad;
      });
    }
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed > 0)
    std::printf("  (%llu failed requests)\n", static_cast<unsigned long long>(failed.load()));
  return static_cast<double>(done) / elapsed;
}

void RunMode(const Settings& s, bool tls) {
  auto started = Server::Start({.tls = tls});
  if (!started) {
    std::fprintf(stderr, "start: %s\n", started.error().Message().c_str());
    std::exit(1);
  }
  auto& server = *started;
  Connection conn{server->URL(), server->Token(), server->CAPem()};
  Client setup(conn);
  // Objects go only into a namespace that exists, as on a cluster.
  auto created = [&](const std::string& path, const json& object) {
    auto res = setup.Post(path, object);
    if (res.code == 201) return;
    std::fprintf(stderr, "create: %d %s\n", static_cast<int>(res.code), res.body.c_str());
    std::exit(1);
  };
  created("/api/v1/namespaces",
          {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "bench"}}}});
  for (int i = 0; i < s.objects; ++i) created(std::string(kOps), Operation(i));
  const char* mode = tls ? "tls" : "plain";

  double gets = Drive(s, conn, [&](Client& c, int t, uint64_t i) {
    int n = static_cast<int>((i * 7 + static_cast<uint64_t>(t) * 13) %
                             static_cast<uint64_t>(s.objects));
    return c.Get(fmt::format("{}/op-{}", kOps, n)).code == 200;
  });
  std::printf("%-5s GET              %9.0f req/s  (%d clients)\n", mode, gets, s.clients);

  double lists = Drive(s, conn, [&](Client& c, int, uint64_t) {
    return c.Get(fmt::format("{}?labelSelector=service.ovix.io%2Foperator%3Dbench", kOps)).code ==
           200;
  });
  std::printf("%-5s LIST (%3d items) %9.0f req/s\n", mode, s.objects, lists);

  // Each client updates objects of its own, carrying the version from its last answer, so
  // every update is a real write that passes the concurrency check.
  auto update = [&](std::string_view suffix) {
    std::vector<json> current(static_cast<size_t>(s.clients));
    for (int t = 0; t < s.clients; ++t)
      current[static_cast<size_t>(t)] = setup.Get(fmt::format("{}/op-{}", kOps, t)).Json();
    return Drive(s, conn, [&](Client& c, int t, uint64_t i) {
      json& obj = current[static_cast<size_t>(t)];
      if (suffix.empty()) {
        obj["spec"]["arguments"]["n"] = i;
      } else {
        obj["status"] = {{"phase", "running"}, {"reason", std::to_string(i)}};
      }
      auto res = c.Put(fmt::format("{}/op-{}{}", kOps, t, suffix), obj);
      if (res.code != 200) return false;
      obj = res.Json();
      return true;
    });
  };
  double updates = update("");
  std::printf("%-5s UPDATE           %9.0f req/s\n", mode, updates);

  // The same with watchers attached: every write is also streamed to each of them.
  std::vector<std::unique_ptr<testing::WatchStream>> watches;
  for (int w = 0; w < s.watchers; ++w) {
    watches.push_back(std::make_unique<testing::WatchStream>(
        conn, fmt::format("{}?watch=true&resourceVersion={}", kOps, server->ResourceVersion())));
  }
  double watched = update("/status");
  std::printf("%-5s UPDATE status    %9.0f req/s  (%d watchers)\n", mode, watched, s.watchers);
  watches.clear();
  auto counts = server->counts();
  std::printf("%-5s server counted %llu requests, %llu failed\n", mode,
              static_cast<unsigned long long>(counts.total),
              static_cast<unsigned long long>(counts.failed));
  server->Stop();
}

bool Number(std::string_view text, double& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size() && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    double v = 0;
    if (!Number(argv[i + 1], v)) {
      std::fprintf(stderr, "bad value for %s\n", argv[i]);
      return 2;
    }
    if (flag == "--seconds")
      s.seconds = v;
    else if (flag == "--clients")
      s.clients = static_cast<int>(v);
    else if (flag == "--objects")
      s.objects = static_cast<int>(v);
    else if (flag == "--watchers")
      s.watchers = static_cast<int>(v);
    else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  s.objects = std::max(s.objects, s.clients);
  std::printf("apiserver_bench: %.1f s per figure, %u cores\n", s.seconds,
              std::thread::hardware_concurrency());
  RunMode(s, false);
  RunMode(s, true);
  return 0;
}
