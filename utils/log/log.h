// Structured logging.
//
// A record has a time, a level, the source position of the call, a message and
// attributes (key/value pairs). Loggers hand records to a Handler, which
// formats and writes them. Levels are signed numbers (trace -8 ... fatal 12).
//
//   log::Framework().Info("procedure command started", "pid", pid);
//   auto l = logger.With("operation", "ns/name");    // cheap: attrs are shared
//   log::Trace("reconcile started", l);              // optional logger first
//   log::Fatal("unable to read config", 3, log::Framework(), "error", err);
//
// Arguments after the message are either an Attr or a key followed by its
// value. Nothing is built when the level is disabled.
//
// The framework logger forwards every call to the process default logger as it
// is at the moment of the call (see DeferredHandler); SetDefault replaces the
// default atomically. Before SetDefault the default writes plain lines to
// standard error at info level and above ("2026/12/13 22:55:32 INFO msg k=v").
// The configured handlers (json, keyvalue, pretty) are in handler.h; the
// set-up that makes one of them the default is in setup.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "utils/error/error.h"

namespace jw::log {

using Level = int;
inline constexpr Level LevelTrace = -8;
inline constexpr Level LevelDebug = -4;
inline constexpr Level LevelInfo = 0;
inline constexpr Level LevelWarn = 4;
inline constexpr Level LevelError = 8;
inline constexpr Level LevelFatal = 12;

struct Attr;
using Attrs = std::vector<Attr>;

// An attribute value. Composite values share their (immutable) contents, so
// copying a Value is cheap.
class Value {
 public:
  enum class Kind {
    Null, String, Int, Uint, Double, Bool, Duration, Time, Error, List, Map, Group, Signal
  };
  using Clock = std::chrono::system_clock;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::string s) : kind_(Kind::String), data_(std::move(s)) {}
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(bool b) : kind_(Kind::Bool), data_(b) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  Value(T v) : kind_(Kind::Int), data_(static_cast<int64_t>(v)) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  Value(T v) : kind_(Kind::Uint), data_(static_cast<uint64_t>(v)) {}
  template <typename T>
    requires std::is_floating_point_v<T>
  Value(T v) : kind_(Kind::Double), data_(static_cast<double>(v)) {}
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::Duration), data_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Value(Clock::time_point t) : kind_(Kind::Time), data_(t) {}
  Value(jw::Error e) : kind_(Kind::Error), data_(std::move(e)) {}
  template <typename T>
    requires std::is_constructible_v<Value, const T&>
  Value(const std::vector<T>& items) : kind_(Kind::List) {
    auto list = std::make_shared<std::vector<Value>>();
    list->reserve(items.size());
    for (const auto& item : items) list->emplace_back(item);
    data_ = std::shared_ptr<const std::vector<Value>>(std::move(list));
  }
  template <typename T>
    requires std::is_constructible_v<Value, const T&>
  Value(const std::map<std::string, T>& items);

  // A nested group of attributes (rendered as an object, or as "group.key").
  static Value Group(Attrs attrs);
  // A map shown in key order; unlike a group it is one value.
  static Value Map(Attrs entries);
  // A signal number. Text formats show its name ("interrupt", "terminated",
  // "user defined signal 2"), json its number:
  //   logger.Info("received signal", "signal", log::Value::Signal(SIGTERM));
  static Value Signal(int signal_number);

  Kind kind() const { return kind_; }
  const std::string& AsString() const { return std::get<std::string>(data_); }
  int64_t AsInt() const { return std::get<int64_t>(data_); }
  uint64_t AsUint() const { return std::get<uint64_t>(data_); }
  double AsDouble() const { return std::get<double>(data_); }
  bool AsBool() const { return std::get<bool>(data_); }
  std::chrono::nanoseconds AsDuration() const { return std::get<std::chrono::nanoseconds>(data_); }
  Clock::time_point AsTime() const { return std::get<Clock::time_point>(data_); }
  const jw::Error& AsError() const { return std::get<jw::Error>(data_); }
  const std::vector<Value>& AsList() const {
    return *std::get<std::shared_ptr<const std::vector<Value>>>(data_);
  }
  int AsSignal() const { return static_cast<int>(std::get<int64_t>(data_)); }
  // Members of a Map or a Group.
  const Attrs& AsAttrs() const { return *std::get<std::shared_ptr<const Attrs>>(data_); }

 private:
  Kind kind_ = Kind::Null;
  std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool,
               std::chrono::nanoseconds, Clock::time_point, jw::Error,
               std::shared_ptr<const std::vector<Value>>, std::shared_ptr<const Attrs>>
      data_;
};

struct Attr {
  std::string key;
  Value value;
};

template <typename T>
  requires std::is_constructible_v<Value, const T&>
Value::Value(const std::map<std::string, T>& items) : kind_(Kind::Map) {
  auto entries = std::make_shared<Attrs>();
  entries->reserve(items.size());
  for (const auto& [k, v] : items) entries->push_back(Attr{k, Value(v)});
  data_ = std::shared_ptr<const Attrs>(std::move(entries));
}

// The message of a log call together with the position of the caller. Callers
// pass a string; the position is captured implicitly.
struct Msg {
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  Msg(const S& text, std::source_location where = std::source_location::current())
      : text(text), source(where) {}
  std::string_view text;
  std::source_location source;
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = LevelInfo;
  std::string message;
  std::source_location source;
  Attrs attrs;
};

// Formats and writes records. Implementations are immutable after
// construction (WithAttrs/WithGroup return new handlers) and serialise their
// writes internally, so one handler may be used from any thread.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  // Write errors are ignored.
  virtual void Handle(const Record& record) const = 0;
  virtual std::shared_ptr<const Handler> WithAttrs(Attrs attrs) const = 0;
  virtual std::shared_ptr<const Handler> WithGroup(std::string name) const = 0;
};

namespace detail {
template <typename T>
concept KeyLike = std::is_convertible_v<const T&, std::string_view>;

inline void AppendArgs(Attrs&) {}
template <typename... Rest>
void AppendArgs(Attrs& out, Attr attr, Rest&&... rest);
template <KeyLike K>
void AppendArgs(Attrs& out, const K& key);
template <KeyLike K, typename V, typename... Rest>
  requires(!std::is_same_v<std::decay_t<K>, Attr>)
void AppendArgs(Attrs& out, const K& key, V&& value, Rest&&... rest);

template <typename... Rest>
void AppendArgs(Attrs& out, Attr attr, Rest&&... rest) {
  out.push_back(std::move(attr));
  AppendArgs(out, std::forward<Rest>(rest)...);
}
template <KeyLike K>
void AppendArgs(Attrs& out, const K& key) {  // a key without value
  out.push_back(Attr{"!BADKEY", Value(std::string(std::string_view(key)))});
}
template <KeyLike K, typename V, typename... Rest>
  requires(!std::is_same_v<std::decay_t<K>, Attr>)
void AppendArgs(Attrs& out, const K& key, V&& value, Rest&&... rest) {
  out.push_back(Attr{std::string(std::string_view(key)), Value(std::forward<V>(value))});
  AppendArgs(out, std::forward<Rest>(rest)...);
}
}  // namespace detail

template <typename... Args>
Attrs MakeAttrs(Args&&... args) {
  Attrs attrs;
  attrs.reserve(sizeof...(Args));
  detail::AppendArgs(attrs, std::forward<Args>(args)...);
  return attrs;
}

class Logger {
 public:
  explicit Logger(std::shared_ptr<const Handler> handler) : handler_(std::move(handler)) {}

  const std::shared_ptr<const Handler>& handler() const { return handler_; }
  bool Enabled(Level level) const { return handler_->Enabled(level); }

  template <typename... Args>
  void Log(Level level, Msg msg, Args&&... args) const {
    if (!handler_->Enabled(level)) return;
    Emit(level, msg, MakeAttrs(std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Trace(Msg msg, Args&&... args) const {
    Log(LevelTrace, msg, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debug(Msg msg, Args&&... args) const {
    Log(LevelDebug, msg, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Info(Msg msg, Args&&... args) const {
    Log(LevelInfo, msg, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warn(Msg msg, Args&&... args) const {
    Log(LevelWarn, msg, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Error(Msg msg, Args&&... args) const {
    Log(LevelError, msg, std::forward<Args>(args)...);
  }

  // A logger whose records carry these attributes too.
  template <typename... Args>
  Logger With(Args&&... args) const {
    return Logger(handler_->WithAttrs(MakeAttrs(std::forward<Args>(args)...)));
  }
  Logger WithGroup(std::string name) const { return Logger(handler_->WithGroup(std::move(name))); }

  // Builds the record (time now) and hands it to the handler; no level test.
  void Emit(Level level, const Msg& msg, Attrs attrs) const;

 private:
  std::shared_ptr<const Handler> handler_;
};

// The process default logger, as it is now.
const Logger& Default();
// Makes `logger` the process default (an atomic exchange). Earlier defaults
// stay alive, because derived loggers and other threads may still use them.
void SetDefault(Logger logger);

// The framework logger: forwards to the current default at every call.
const Logger& Framework();

// The handler of the initial default: plain text lines on standard error,
// threshold info, no extra level names.
std::shared_ptr<const Handler> NewInitialHandler(int fd = 2, Level min_level = LevelInfo);

// Level names: "TRACE" and "FATAL" for exactly -8 and 12 (the extra names),
// otherwise the next standard level at or below with a signed offset
// ("DEBUG-2", "INFO+2", "ERROR+4"). `with_extra` false gives the names the
// initial handler uses (no TRACE/FATAL).
std::string LevelName(Level level, bool with_extra = true);

// The lower-case description of a signal ("interrupt", "terminated",
// "user defined signal 2"); "signal N" for numbers the system does not know.
std::string SignalName(int signal_number);

// Writes every byte of a record's line to `fd`, retrying short writes. A
// line that cannot be written (the reader of a pipe went away, a full disk)
// is dropped and counted; it never ends the process (the agent ignores
// SIGPIPE, so a closed pipe is the EPIPE error here).
void WriteAll(int fd, std::string_view data);

// The records dropped by WriteAll since the process started.
uint64_t DroppedRecords();

namespace detail {
template <typename... A>
struct FirstIsLogger : std::false_type {};
template <typename F, typename... R>
struct FirstIsLogger<F, R...> : std::is_same<std::decay_t<F>, Logger> {};

template <typename... Args>
void LogWrapped(Level level, const Msg& msg, Args&&... args) {
  if constexpr (FirstIsLogger<Args...>::value) {
    [&](const Logger& logger, auto&&... rest) {
      if (!logger.Enabled(level)) return;
      logger.Emit(level, msg, MakeAttrs(std::forward<decltype(rest)>(rest)...));
    }(std::forward<Args>(args)...);
  } else {
    const Logger& logger = Default();
    if (!logger.Enabled(level)) return;
    logger.Emit(level, msg, MakeAttrs(std::forward<Args>(args)...));
  }
}

template <typename... A>
struct FirstIsExitCode : std::false_type {};
template <typename F, typename... R>
struct FirstIsExitCode<F, R...>
    : std::bool_constant<std::is_integral_v<std::decay_t<F>> &&
                         !std::is_same_v<std::decay_t<F>, bool>> {};

// Ends the process with `code` without running static destructors.
[[noreturn]] void ExitProcess(int code);
}  // namespace detail

// Logs at trace level. If the first argument is a Logger it is used instead of
// the process default.
template <typename... Args>
void Trace(Msg msg, Args&&... args) {
  detail::LogWrapped(LevelTrace, msg, std::forward<Args>(args)...);
}

// Logs at fatal level and ends the process. An optional first integer argument
// is the exit code (0 or less becomes 1; default 1); an optional Logger may
// follow it. The process ends without running static destructors, because
// other threads may still be using the objects they would destroy.
template <typename... Args>
[[noreturn]] void Fatal(Msg msg, Args&&... args) {
  if constexpr (detail::FirstIsExitCode<Args...>::value) {
    [&](auto code, auto&&... rest) {
      detail::LogWrapped(LevelFatal, msg, std::forward<decltype(rest)>(rest)...);
      detail::ExitProcess(code > 0 ? static_cast<int>(code) : 1);
    }(std::forward<Args>(args)...);
  } else {
    detail::LogWrapped(LevelFatal, msg, std::forward<Args>(args)...);
  }
  detail::ExitProcess(1);
}

}  // namespace jw::log
