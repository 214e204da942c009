/*
 * Relays TCP connections through one background thread that polls the listener, both ends of each
 * connection and an eventfd. Start() opens the listener and the eventfd and hands them to Impl,
 * whose constructor starts the thread. Cut() and Restore() only set an atomic flag and write to
 * the eventfd; the loop acts on it, so the list of connections needs no lock.
 */
#include "test/e2e/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <thread>
#include <vector>

#include "utils/fd/unique_fd.h"

namespace jw::e2e {

namespace {

sockaddr_in Address(const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  return addr;
}

}  // namespace

class TcpRelay::Impl {
 public:
  Impl(UniqueFd listener, UniqueFd wake, int port, std::string target_host, int target_port)
      : listener_(std::move(listener)),
        wake_(std::move(wake)),
        port_(port),
        target_host_(std::move(target_host)),
        target_port_(target_port),
        thread_([this](std::stop_token stop) { Loop(stop); }) {}
  // The stop request comes before the wake, so that the woken loop finds it set; without the wake,
  // the join could wait out the poll timeout of a second.
  ~Impl() {
    thread_.request_stop();
    Wake();
    thread_.join();
  }

  int port() const { return port_; }
  void SetCut(bool cut) {
    cut_ = cut;
    Wake();
  }

 private:
  // One relayed connection: the accepted socket and the one opened to the target. Both go when the
  // pair is erased.
  struct Pair {
    UniqueFd client;
    UniqueFd server;
  };

  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

  void Accept() {
    UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client.get() < 0 || cut_) return;  // closed at once while cut
    UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr = Address(target_host_, target_port_);
    // A target that cannot be reached drops the client as well, since both descriptors are local
    // and close on return.
    if (::connect(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    pairs_.push_back(Pair{std::move(client), std::move(server)});
  }

  // Moves what `from` has to `to`; false when either side is done.
  static bool Relay(int from, int to) {
    char buffer[16384];
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n <= 0) return false;
    // send() may take only part of the buffer, so the rest is offered again. MSG_NOSIGNAL turns a
    // closed peer into an error instead of a SIGPIPE that would end the test.
    for (ssize_t sent = 0; sent < n;) {
      ssize_t w = ::send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
      if (w <= 0) return false;
      sent += w;
    }
    return true;
  }

  void Loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (cut_) pairs_.clear();
      // Slots 0 and 1 are the eventfd and the listener; pair i follows at 2 + 2i and 3 + 2i, so
      // pair 1 has slots 4 and 5.
      std::vector<pollfd> fds = {{wake_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
      std::vector<std::list<Pair>::iterator> owners;
      for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
        fds.push_back({it->client.get(), POLLIN, 0});
        fds.push_back({it->server.get(), POLLIN, 0});
        owners.push_back(it);
      }
      if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
      if (fds[0].revents != 0) {
        uint64_t count;
        // Reading resets the eventfd counter; otherwise it would stay readable and poll() would
        // return at once every round.
        [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
      }
      // A pair added here has no slot in fds yet and is first polled next round. Appending to a
      // list leaves the iterators in owners valid.
      if (fds[1].revents != 0) Accept();
      std::vector<std::list<Pair>::iterator> done;
      for (size_t i = 0; i < owners.size(); ++i) {
        const pollfd& c = fds[2 + 2 * i];
        const pollfd& s = fds[3 + 2 * i];
        bool open = true;
        if (c.revents != 0) open = Relay(c.fd, s.fd);
        if (open && s.revents != 0) open = Relay(s.fd, c.fd);
        if (!open) done.push_back(owners[i]);
      }
      // Erased only after the scan, each pair at most once, so no iterator is used after its pair
      // is gone.
      for (auto it : done) pairs_.erase(it);
    }
  }

  UniqueFd listener_;
  UniqueFd wake_;
  const int port_;
  const std::string target_host_;
  const int target_port_;
  std::atomic<bool> cut_{false};
  std::list<Pair> pairs_;  // the loop's own
  // Declared last because the thread starts in the constructor and uses the members above, which
  // must be initialised by then.
  std::jthread thread_;
};

std::unique_ptr<TcpRelay> TcpRelay::Start(const std::string& host, const std::string& target_host,
                                          int target_port) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr = Address(host, 0);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 64) != 0) {
    return nullptr;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return nullptr;
  return std::unique_ptr<TcpRelay>(new TcpRelay(std::make_unique<Impl>(
      std::move(listener), std::move(wake), ntohs(addr.sin_port), target_host, target_port)));
}

TcpRelay::TcpRelay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpRelay::~TcpRelay() = default;
int TcpRelay::port() const {
  return impl_->port();
}
void TcpRelay::Cut() {
  impl_->SetCut(true);
}
void TcpRelay::Restore() {
  impl_->SetCut(false);
}

}  // namespace jw::e2e
