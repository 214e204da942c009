/*
 * Helpers for tests that watch a process from outside: they find or probe loopback ports, send one
 * HTTP request, and turn captured JSON log lines into string maps. Each call stands alone and
 * keeps no state.
 */
#include "test/e2e/process.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace jw::e2e {

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0 here, so bind() lets the kernel choose one and getsockname() reads it back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

HttpAnswer Http(int port, const std::string& method, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::seconds(2));
  client.set_read_timeout(std::chrono::seconds(10));
  httplib::Request req;
  req.method = method;
  req.path = path;
  auto res = client.send(req);
  // No response at all, such as a refused connection or a timeout, becomes status 0; an HTTP error
  // status is still an answer.
  if (!res) return {};
  return {res->status, res->body};
}

std::vector<std::map<std::string, std::string>> JsonRecords(const std::string& text) {
  std::vector<std::map<std::string, std::string>> records;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // With exceptions off, a malformed line yields a discarded value, which is not an object and
    // is skipped.
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (!parsed.is_object()) continue;
    std::map<std::string, std::string> record;
    for (const auto& [key, value] : parsed.items()) {
      // Strings lose their quotes, other values keep their JSON text: {"msg":"up","n":3} gives
      // "up" and "3".
      record[key] = value.is_string() ? value.get<std::string>() : value.dump();
    }
    records.push_back(std::move(record));
  }
  return records;
}

std::optional<std::map<std::string, std::string>> FindRecord(const std::string& text,
                                                             const std::string& message) {
  for (auto& record : JsonRecords(text)) {
    if (record["msg"] == message) return record;
  }
  return std::nullopt;
}

}  // namespace jw::e2e
