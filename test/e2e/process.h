// Test support: a program run as a real process with captured output, a
// temporary folder and a few HTTP helpers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace jw::e2e {

struct Outcome {
  int status = -1;  // exit status, or 128 + signal; -1 when it did not end in time
  std::string out;
  std::string err;
};

// A child process with standard output and standard error read on a thread
// of their own. The signals the agent handles start with their default
// actions and unblocked, whatever the test runner's mask is. The destructor
// kills the process if it still runs.
class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, const std::string& cwd = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int signal_number) const;

  // Waits until standard error holds `text` (true), the process closed its
  // streams, or the time is up.
  bool WaitForErr(const std::string& text, std::chrono::milliseconds limit);
  std::string Err() const;
  std::string Out() const;

  // Waits for the end; kills the process when `limit` passes first.
  Outcome Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  void ReadLoop(int out_fd, int err_fd);

  pid_t pid_ = -1;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string out_, err_;
  bool closed_ = false;
  std::jthread reader_;
};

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
