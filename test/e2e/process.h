// Test support: a program run as a real process with captured output, a
// temporary folder and a few HTTP helpers.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utils/testing/process.h"

namespace jw::e2e {

using jw::testing::Outcome;
using jw::testing::Process;

// A fresh folder below the test's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  void Write(std::string_view name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// A loopback port that nothing listens on right now.
int FreePort();
// True when something accepts connections on 127.0.0.1:port.
bool Listening(int port);

struct HttpAnswer {
  int status = 0;  // 0 when the request failed
  std::string body;
};
HttpAnswer Http(int port, const std::string& method, const std::string& path);

// The records of a json log stream, one per line; other lines are skipped.
std::vector<std::map<std::string, std::string>> JsonRecords(const std::string& text);
// The first record with this message, if any.
std::optional<std::map<std::string, std::string>> FindRecord(const std::string& text,
                                                             const std::string& message);

}  // namespace jw::e2e
