#include "utils/log/setup.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "utils/log/handler.h"
#include "utils/strings/strings.h"

namespace jw::log {
namespace {

// The descriptor records are written to; an opened log file is owned here
// until the set-up succeeds and then stays open for the process's life.
struct LogTarget {
  int fd = -1;
  bool opened = false;
};

Result<LogTarget> ResolveTarget(std::string_view target, std::string_view file_path) {
  if (target == "file") {
    if (file_path.empty()) {
      return Fail("log file path required, but was: " + std::string(file_path));
    }
    std::string path(file_path);
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0) return Fail(ErrnoError(errno, "open " + path));
    return LogTarget{fd, true};
  }
  if (target == "stderr") return LogTarget{STDERR_FILENO, false};
  if (target == "stdout") return LogTarget{STDOUT_FILENO, false};
  return Fail("unknown log target defined");
}

}  // namespace

Result<Level> ParseLogLevel(std::string_view value) {
  std::string lower = AsciiLower(value);
  if (lower == "info") return LevelInfo;
  if (lower == "warn" || lower == "warning") return LevelWarn;
  if (lower == "debug") return LevelDebug;
  if (lower == "error") return LevelError;
  if (lower == "trace") return LevelTrace;
  return Fail("unknown log level: " + std::string(value));
}

Result<std::shared_ptr<const Handler>> NewFormatHandler(std::string_view format, int fd,
                                                        Level min_level, bool colour) {
  if (format == "json") return NewJSONHandler(fd, min_level);
  if (format == "keyvalue" || format == "text") return NewKeyValueHandler(fd, min_level);
  if (format == "pretty") return NewPrettyHandler(fd, min_level, colour);
  return Fail("unknown log format: " + std::string(format));
}

Result<void> SetupLogger(std::string_view level, std::string_view format, std::string_view target,
                         std::string_view file_path) {
  Result<Level> min_level = ParseLogLevel(level);
  if (!min_level) return Fail(min_level.error());
  Result<LogTarget> out = ResolveTarget(target, file_path);
  if (!out) return Fail(out.error());
  const bool colour = WantsColour(out->fd, std::getenv("NO_COLOR"));
  auto handler = NewFormatHandler(format, out->fd, *min_level, colour);
  if (!handler) {
    // The file stays created, as a user would expect after naming it; only
    // the descriptor nobody will write to is given back.
    if (out->opened) ::close(out->fd);
    return Fail(handler.error());
  }
  SetDefault(Logger(std::move(*handler)));
  return {};
}

}  // namespace jw::log
