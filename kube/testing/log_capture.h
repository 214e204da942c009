// A log handler that keeps every record, for tests that check what was logged.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "utils/log/log.h"

namespace jw::kube::testing {

struct CapturedRecord {
  log::Level level;
  std::string message;
  log::Attrs attrs;  // the logger's own attributes first, then the call's

  // The attribute's value as text (strings as they are, errors by message).
  std::optional<std::string> Attr(std::string_view key) const;
};

class LogCapture {
 public:
  LogCapture();
  // A logger at trace level whose records land here.
  log::Logger Logger() const { return log::Logger(handler_); }
  std::vector<CapturedRecord> Records() const;
  // Records with this message.
  std::vector<CapturedRecord> Find(std::string_view message) const;
  void Clear();

 private:
  struct Sink {
    mutable std::mutex mu;
    std::vector<CapturedRecord> records;
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<const log::Handler> handler_;
};

}  // namespace jw::kube::testing
