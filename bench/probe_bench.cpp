// How long a liveness probe waits while slow clients flood the endpoint server
// (the one that serves /healthz, /readyz and /metrics): 200 clients that each
// send a partial request head and then one header line every half second,
// connecting again whenever they are closed. The floor is the same probe
// against the idle server, in the same run.
//
//   probe_bench [SLOW_CLIENTS] [PROBES]      (default 200, 20)
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "utils/net/http_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback client connection; closes on destruction.
class Connection {
 public:
  explicit Connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Send(std::string_view bytes) {
    (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  bool ClosedByServer() const {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
  // Everything until the server closes, within `limit`.
  std::string ReadToEnd(std::chrono::milliseconds limit) {
    std::string text;
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      text.append(chunk, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  int fd_;
};

// One probe on a connection of its own: its latency in milliseconds, or a
// negative figure when it was not answered 200.
double Probe(int port) {
  auto start = Clock::now();
  Connection probe(port);
  probe.Send("GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n");
  std::string answer = probe.ReadToEnd(10s);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return answer.starts_with("HTTP/1.1 200") ? ms : -1;
}

struct Figures {
  double p50 = 0, max = 0;
  int failed = 0;
};

Figures Summarise(std::vector<double> latencies) {
  Figures f;
  f.failed = static_cast<int>(std::count_if(latencies.begin(), latencies.end(),
                                            [](double ms) { return ms < 0; }));
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    f.p50 = latencies[latencies.size() / 2];
    f.max = latencies.back();
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int slow_clients = argc > 1 ? std::atoi(argv[1]) : 200;
  const int probes = argc > 2 ? std::atoi(argv[2]) : 20;
  jw::net::HttpServer server;  // the defaults that the agent's endpoints use
  server.Handle("GET", "/healthz", [](const jw::net::HttpRequest&, jw::net::HttpResponder& out) {
    (void)out.Reply(200, "text/plain", "ok");
  });
  auto port = server.Bind("127.0.0.1:0");
  if (!port) {
    fmt::print(stderr, "probe_bench: {}\n", port.error().Message());
    return 1;
  }
  std::jthread serving([&] { (void)server.Serve(); });

  std::vector<double> idle;
  for (int i = 0; i < probes; ++i) idle.push_back(Probe(*port));

  std::atomic<bool> stop{false};
  std::atomic<int> reconnects{0};
  std::vector<std::jthread> floods;
  constexpr int kFloodThreads = 4;
  for (int t = 0; t < kFloodThreads; ++t) {
    floods.emplace_back([&] {
      std::vector<std::unique_ptr<Connection>> clients(slow_clients / kFloodThreads);
      const auto turn = 500ms / std::max<size_t>(clients.size(), 1);
      while (!stop) {
        for (auto& client : clients) {
          if (!client || client->ClosedByServer()) {
            if (client) ++reconnects;
            client = std::make_unique<Connection>(*port);
            client->Send("GET /healthz HTTP/1.1\r\nHost: x\r\n");
          } else {
            client->Send("X-Slow: 1\r\n");
          }
          std::this_thread::sleep_for(turn);
        }
      }
    });
  }
  std::this_thread::sleep_for(1s);  // the flood is on
  std::vector<double> flooded;
  for (int i = 0; i < probes; ++i) {
    flooded.push_back(Probe(*port));
    std::this_thread::sleep_for(400ms);
  }
  stop = true;
  floods.clear();
  server.Shutdown();

  Figures floor = Summarise(idle), load = Summarise(flooded);
  fmt::print("Probe, idle (floor): p50 {:.2f} ms, max {:.2f} ms over {} probes\n", floor.p50,
             floor.max, probes);
  fmt::print("Probe with {} slow clients: p50 {:.2f} ms, max {:.2f} ms, unanswered {} of {}; "
             "slow clients closed and back {}\n",
             slow_clients, load.p50, load.max, load.failed, probes, reconnects.load());
  bool met = load.failed == 0 && load.max < 1000;
  fmt::print("Probe target (every probe answered within 1 s): {}\n", met ? "met" : "not met");
  return 0;
}
