// The profiling server: an HTTP server with the process's profiling endpoints,
// switched on and off at run time (by the signal task of a service).
//
//   /debug/pprof/          index of the profiles below
//   /debug/pprof/profile   CPU profile over ?seconds=N (default 30), gperftools
//                          format for google-pprof; one at a time per process
//   /debug/pprof/heap      allocator statistics (text)
//   /debug/pprof/threads   the process's threads with their names (text)
//   /debug/pprof/cmdline   the command line, arguments separated by NUL
//   /debug/pprof/symbol    pprof's symbol look-up: GET tells that symbols are
//                          served, POST "0xADDR+0xADDR" answers "0xADDR name"
//   /debug/pprof/trace     501: execution traces do not exist for this process
//
// Reading a CPU profile:
//   curl -o cpu.prof 'http://localhost:10001/debug/pprof/profile?seconds=10'
//   google-pprof --text /proc/<pid>/exe cpu.prof
//
// The gperftools profiler samples whole call stacks only; it cannot attach
// labels to samples, so samples of the procedure watcher threads are told
// apart by their stacks (the watcher's function), not by labels.
//
// Connections have the limits of the other endpoints (net::HttpServer):
// one deadline for a request's head, read and write limits, a short idle
// time, and room made by closing the slowest client, so Close() returns
// within about a second even when a client holds a connection open. A CPU
// profile lasts at most 300 s and ends early when its client leaves or
// Close() is called.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "utils/error/error.h"

namespace jw::net {
class HttpServer;
}

namespace jw::cli {

class ProfilingServer {
 public:
  // Reports that serving ended with an error after a successful Start.
  using ErrorCallback = std::function<void(const Error&)>;

  // `address` is "host:port": ":10001" listens on all interfaces,
  // "localhost:10001" on the loopback, "[::1]:10001" on an IPv6 address, and
  // port 0 on a free port (see port()). A malformed address is an error.
  static Result<std::unique_ptr<ProfilingServer>> Create(std::string address);

  ~ProfilingServer();  // Close()
  ProfilingServer(const ProfilingServer&) = delete;
  ProfilingServer& operator=(const ProfilingServer&) = delete;

  // Binds the listener (its error, such as an address in use, is returned)
  // and serves on a thread owned by this object.
  Result<void> Start(ErrorCallback on_serve_error = {});

  // Closes the listener and the connections, cuts short a CPU profile in
  // progress and joins the serving thread. Safe to call more than once.
  Result<void> Close();

  const std::string& address() const { return address_; }
  // The address names every interface (":10001", "0.0.0.0:10001", "[::]:…"):
  // the profiles, the command line and the symbols are then open to anyone
  // who reaches the host, which the caller warns about.
  bool every_interface() const { return every_interface_; }
  // State the request handlers share with the server (defined in pprof.cpp).
  struct Shared;
  // The bound port once started (the chosen one for port 0).
  int port() const { return port_; }

 private:
  struct Token {};  // only Create constructs

 public:
  ProfilingServer(Token, std::string address, int port);

 private:
  std::string address_;
  bool every_interface_ = false;
  int port_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<net::HttpServer> server_;
  std::jthread serving_;
};

}  // namespace jw::cli
