// A small libcurl client for the emulator's tests and benchmark: keep-alive requests and
// watch streams read line by line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace jw::apiserver::testing {

struct Response {
  long code = 0;      // 0 when the request failed below HTTP
  std::string body;   // or the transport error
  std::map<std::string, std::string> headers;  // lower-case names
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

struct Connection {
  std::string url;    // "https://127.0.0.1:PORT"
  std::string token;  // empty: no Authorization header
  std::string ca_pem; // empty: plain HTTP or no verification needed
};

// Sends requests over one kept-alive connection. Not thread-safe: one per thread.
class Client {
 public:
  explicit Client(Connection conn);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Response Do(std::string_view method, std::string_view path, std::string_view body = {},
              std::string_view content_type = "application/json",
              const std::vector<std::string>& headers = {});
  Response Get(std::string_view path) { return Do("GET", path); }
  Response Post(std::string_view path, const nlohmann::json& body) { return Do("POST", path, body.dump()); }
  Response Put(std::string_view path, const nlohmann::json& body) { return Do("PUT", path, body.dump()); }
  Response MergePatch(std::string_view path, const nlohmann::json& patch) {
    return Do("PATCH", path, patch.dump(), "application/merge-patch+json");
  }
  Response Delete(std::string_view path, std::string_view body = {}) { return Do("DELETE", path, body); }

 private:
  struct State;
  Connection conn_;
  std::unique_ptr<State> state_;
};

// A watch (or any streaming GET) read on a thread of its own; events arrive as parsed lines.
class WatchStream {
 public:
  WatchStream(Connection conn, std::string path);
  ~WatchStream();  // aborts the transfer and joins
  WatchStream(const WatchStream&) = delete;
  WatchStream& operator=(const WatchStream&) = delete;

  // The next line of the stream as JSON, or nothing when none came within `timeout` (or the
  // stream ended and every line was taken).
  std::optional<nlohmann::json> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until the server ends the stream; true if it did within `timeout`.
  bool WaitEnded(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  long Code();

 private:
  static size_t OnData(char* data, size_t size, size_t n, void* self);
  void Run(std::stop_token stop);

  Connection conn_;
  std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string partial_;
  std::deque<std::string> lines_;
  bool ended_ = false;
  long code_ = 0;
  void* multi_ = nullptr;  // the running transfer's multi handle, to wake it up
  std::jthread thread_;
};

}  // namespace jw::apiserver::testing
