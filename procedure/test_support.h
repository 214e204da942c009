// Fixtures shared by the procedure tests: a temporary directory, script
// files, a logger that records what it is given, and waiting for conditions.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "procedure/supervisor.h"
#include "utils/log/log.h"
#include "utils/testing/files.h"

namespace jw::procedure::testing {

using jw::testing::ReadFileText;
using jw::testing::TempDir;
using jw::testing::WriteFile;
using jw::testing::WriteScript;

// A supervisor of the test's own; a kernel that refuses its descriptors
// fails the test (the exception names the cause).
inline std::unique_ptr<Supervisor> NewSupervisor(Supervisor::Options options = {}) {
  return std::move(Supervisor::Create(options).value());
}

inline mode_t FileMode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Polls `condition` every 2 ms until it holds or `timeout` passed.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A process counts as gone when it does not exist or is a zombie (an orphan
// waiting for init to reap it).
inline bool ProcessGone(pid_t pid) {
  std::string stat = ReadFileText("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

struct Entry {
  log::Level level;
  std::string message;
  log::Attrs attrs;

  std::string Attr(std::string_view key) const {
    for (const auto& a : attrs) {
      if (a.key != key) continue;
      switch (a.value.kind()) {
        case log::Value::Kind::String:
          return a.value.AsString();
        case log::Value::Kind::Error:
          return a.value.AsError().Message();
        case log::Value::Kind::Int:
          return std::to_string(a.value.AsInt());
        default:
          return "?";
      }
    }
    return "";
  }
};

// Records every entry at every level.
class Recorder {
 public:
  Recorder() : sink_(std::make_shared<Sink>()) {}

  log::Logger Logger() const { return log::Logger(std::make_shared<Handler>(sink_, log::Attrs{})); }

  std::vector<Entry> Entries() const {
    std::lock_guard lock(sink_->mu);
    return sink_->entries;
  }
  size_t Count(std::string_view message) const {
    size_t n = 0;
    for (const auto& e : Entries()) n += e.message == message;
    return n;
  }
  std::optional<Entry> Find(std::string_view message) const {
    for (const auto& e : Entries()) {
      if (e.message == message) return e;
    }
    return std::nullopt;
  }

 private:
  struct Sink {
    std::mutex mu;
    std::vector<Entry> entries;
  };
  class Handler : public log::Handler {
   public:
    Handler(std::shared_ptr<Sink> sink, log::Attrs attrs)
        : sink_(std::move(sink)), attrs_(std::move(attrs)) {}
    bool Enabled(log::Level) const override { return true; }
    void Handle(const log::Record& record) const override {
      Entry entry{record.level, record.message, attrs_};
      entry.attrs.insert(entry.attrs.end(), record.attrs.begin(), record.attrs.end());
      std::lock_guard lock(sink_->mu);
      sink_->entries.push_back(std::move(entry));
    }
    std::shared_ptr<const log::Handler> WithAttrs(log::Attrs attrs) const override {
      log::Attrs all = attrs_;
      all.insert(all.end(), attrs.begin(), attrs.end());
      return std::make_shared<Handler>(sink_, std::move(all));
    }
    std::shared_ptr<const log::Handler> WithGroup(std::string) const override {
      return std::make_shared<Handler>(sink_, attrs_);
    }

   private:
    std::shared_ptr<Sink> sink_;
    log::Attrs attrs_;
  };

  std::shared_ptr<Sink> sink_;
};

}  // namespace jw::procedure::testing
