// Test support: a program run as a real process with captured output, a
// temporary folder (utils/testing) and a few HTTP helpers.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utils/testing/files.h"
#include "utils/testing/process.h"

namespace jw::e2e {

using jw::testing::Outcome;
using jw::testing::Process;
using jw::testing::TempDir;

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
