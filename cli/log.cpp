/*
 * Declares the logging flags on the root command and later passes their stored values to the
 * logging library. Both functions build the keys from the delimiter, so they need the same one;
 * otherwise the look-ups use names that InitLog did not register.
 */
#include "cli/log.h"

#include <fmt/format.h>

#include <string>

#include "utils/log/setup.h"

namespace jw::cli {

namespace {
// Delimiter "-" and name "level" give "log-level".
std::string LogKey(std::string_view delimiter, std::string_view name) {
  return fmt::format("log{}{}", delimiter, name);
}
}  // namespace

void InitLog(Command& root, std::string_view delimiter) {
  FlagSet& flags = root.PersistentFlags();
  flags.String(
      LogKey(delimiter, "level"), "", "warning",
      fmt::format("Define minimum log level, one of: {}.", fmt::join(log::kLogLevels, ", ")));
  flags.String(LogKey(delimiter, "target"), "", "stderr",
               "Define log output target, one of: stdout, stderr, file.");
  flags.String(LogKey(delimiter, "format"), "", "pretty",
               "Define log format, one of: json, keyvalue, pretty.");
  // The delimiter goes in twice here, as in "log-file-path", and SetupLogger repeats this format,
  // so change both together.
  flags.String(
      fmt::format("log{}file{}path", delimiter, delimiter), "", "",
      fmt::format("Path to log file. Only required if --log{}target is set to file.", delimiter));
}

Result<void> SetupLogger(const Store& store, std::string_view delimiter) {
  return log::SetupLogger(store.GetString(LogKey(delimiter, "level")),
                          store.GetString(LogKey(delimiter, "format")),
                          store.GetString(LogKey(delimiter, "target")),
                          store.GetString(fmt::format("log{}file{}path", delimiter, delimiter)));
}

}  // namespace jw::cli
