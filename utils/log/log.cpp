/*
 * Turns log calls into records and keeps the process-wide default logger. Emit stamps a record and
 * passes it to the logger's handler; for the default logger that is a plain-line handler until
 * SetDefault installs another. Framework's logger looks up the default on each call and so follows
 * replacements. The atomic default slot and the count of failed writes are shared by the whole
 * process.
 */
#include "utils/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "utils/log/text.h"

namespace jw::log {

// Does not test the level, and neither does InitialHandler::Handle, so Enabled has to be asked
// beforehand.
void Logger::Emit(Level level, const Msg& msg, Attrs attrs) const {
  Record record{std::chrono::system_clock::now(), level, std::string(msg.text), msg.source,
                std::move(attrs)};
  handler_->Handle(record);
}

// Levels between two names count up from the lower one, so -2 is DEBUG+2; below LevelDebug,
// to_string supplies the minus. Without with_extra, LevelTrace (-8) becomes DEBUG-4.
std::string LevelName(Level level, bool with_extra) {
  if (with_extra && level == LevelTrace) return "TRACE";
  if (with_extra && level == LevelFatal) return "FATAL";
  auto named = [&](const char* name, Level base) {
    if (level == base) return std::string(name);
    return std::string(name) + (level > base ? "+" : "") + std::to_string(level - base);
  };
  if (level < LevelInfo) return named("DEBUG", LevelDebug);
  if (level < LevelWarn) return named("INFO", LevelInfo);
  if (level < LevelError) return named("WARN", LevelWarn);
  return named("ERROR", LevelError);
}

namespace {
std::atomic<uint64_t> dropped_records{0};
}  // namespace

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, since retrying could loop forever. The rest of the data is given
    // up and counted once, even if its first part was written.
    if (n <= 0) {
      dropped_records.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

uint64_t DroppedRecords() {
  return dropped_records.load(std::memory_order_relaxed);
}

namespace {

// Plain lines: "2026/12/13 22:55:32 INFO message key=value ...".
class InitialHandler final : public Handler {
 public:
  InitialHandler(int fd, Level min_level) : state_(std::make_shared<State>(fd)), min_(min_level) {}

  bool Enabled(Level level) const override { return level >= min_; }

  void Handle(const Record& record) const override {
    std::string line;
    line.reserve(128);
    std::time_t seconds = std::chrono::system_clock::to_time_t(record.time);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    line += stamp;
    line += ' ';
    line += LevelName(record.level, /*with_extra=*/false);
    line += ' ';
    line += record.message;
    AppendTextAttrs(line, "", attrs_);
    AppendTextAttrs(line, prefix_, record.attrs);
    line += '\n';
    // The line is built before locking, so threads wait only for each other's writes. The lock
    // also keeps the parts of a short write together.
    std::lock_guard lock(state_->mutex);
    WriteAll(state_->fd, line);
  }

  std::shared_ptr<const Handler> WithAttrs(Attrs attrs) const override {
    auto copy = std::make_shared<InitialHandler>(*this);
    for (auto& a : attrs) {
      // The prefix goes into the key now because prefix_ may grow in handlers derived later: c
      // under g is stored as "g.c".
      if (!prefix_.empty()) a.key = prefix_ + a.key;
      copy->attrs_.push_back(std::move(a));
    }
    return copy;
  }

  std::shared_ptr<const Handler> WithGroup(std::string name) const override {
    auto copy = std::make_shared<InitialHandler>(*this);
    copy->prefix_ += name + ".";
    return copy;
  }

 private:
  // Held by pointer because deriving copies the handler and a mutex cannot be copied; the copies
  // thus lock the same one.
  struct State {
    explicit State(int f) : fd(f) {}
    int fd;
    std::mutex mutex;
  };
  std::shared_ptr<State> state_;
  Level min_;
  std::string prefix_;  // group path for attributes added later ("g.")
  Attrs attrs_;         // keys already carry the group path of their time
};

// Forwards every operation to the process default of the moment.
class DeferredHandler final : public Handler {
 public:
  bool Enabled(Level level) const override { return Default().handler()->Enabled(level); }
  void Handle(const Record& record) const override { Default().handler()->Handle(record); }
  // The result is bound to the default of this moment and does not follow a later SetDefault.
  std::shared_ptr<const Handler> WithAttrs(Attrs attrs) const override {
    return Default().handler()->WithAttrs(std::move(attrs));
  }
  std::shared_ptr<const Handler> WithGroup(std::string name) const override {
    return Default().handler()->WithGroup(std::move(name));
  }
};

// Defaults are never freed: loggers derived from an old default, and threads
// that loaded it a moment ago, may still use it. Each one links to the one it
// replaced, so all stay reachable (and leak checkers stay quiet).
struct DefaultNode {
  Logger logger;
  const DefaultNode* replaced;
};

std::atomic<const DefaultNode*>& DefaultSlot() {
  static std::atomic<const DefaultNode*> slot{
      new DefaultNode{Logger(NewInitialHandler()), nullptr}};
  return slot;
}

}  // namespace

std::shared_ptr<const Handler> NewInitialHandler(int fd, Level min_level) {
  return std::make_shared<InitialHandler>(fd, min_level);
}

// Acquire pairs with the release in SetDefault, so the node's logger is seen fully built.
const Logger& Default() { return DefaultSlot().load(std::memory_order_acquire)->logger; }

void SetDefault(Logger logger) {
  auto* node = new DefaultNode{std::move(logger), DefaultSlot().load(std::memory_order_relaxed)};
  // A failed exchange stores the current head in node->replaced, so the retry links to it and no
  // default set concurrently drops out of the chain.
  while (!DefaultSlot().compare_exchange_weak(node->replaced, node, std::memory_order_release,
                                              std::memory_order_relaxed)) {
  }
}

const Logger& Framework() {
  // Never deleted, so it stays usable while static objects are destroyed at exit.
  static const Logger* framework = new Logger(std::make_shared<DeferredHandler>());
  return *framework;
}

namespace detail {
[[noreturn]] void ExitProcess(int code) { ::_exit(code); }
}  // namespace detail

}  // namespace jw::log
