// Test support: a TCP relay between an agent and the API server, which a test
// cuts to take one agent off the network while the other stays on it.
#pragma once

#include <memory>
#include <string>

namespace jw::e2e {

class TcpRelay {
 public:
  // Listens on `host` (a free port) and relays every connection to
  // `target_host`:`target_port`. Null when it cannot listen.
  static std::unique_ptr<TcpRelay> Start(const std::string& host, const std::string& target_host,
                                         int target_port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int port() const;
  // Cut: every open connection is closed, and new ones are closed as soon as
  // they are accepted, until Restore.
  void Cut();
  void Restore();

  class Impl;

 private:
  explicit TcpRelay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace jw::e2e
