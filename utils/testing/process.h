// Test support: a program run as a real process, its standard output and
// standard error captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace jw::testing {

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
  // The same for standard output.
  bool WaitForOut(const std::string& text, std::chrono::milliseconds limit);
  std::string Err() const;
  std::string Out() const;

  // Waits for the end; kills the process when `limit` passes first.
  Outcome Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  void ReadLoop(int out_fd, int err_fd);
  bool WaitFor(std::string Process::*stream, const std::string& text,
               std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string out_, err_;
  bool closed_ = false;
  std::jthread reader_;
};

}  // namespace jw::testing
