/*
 * Turns the build settings into constants and presents them as a single line, a multi-line text, a
 * map and a log value. Revision() is called for each text or map that includes it, while the other
 * values are fixed constants.
 */
#include "version/version.h"

#include <fmt/format.h>

#include "version/build_info.h"

namespace jw::version {

// The extern declarations in the header give these constants external linkage; a plain const here
// would be local to this file.
const std::string_view Version = JW_VERSION;
const std::string_view Builder = JW_BUILDER;
const std::string_view BuilderExtra = JW_BUILDER_EXTRA;
const std::string_view BuildDate = JW_BUILD_DATE;
const std::string_view ToolchainVersion = JW_TOOLCHAIN_VERSION;
const std::string_view Organisation = JW_ORGANISATION;

std::string String() {
  return fmt::format("version {}", Version);
}

std::string MultilineString() {
  return fmt::format("version {}\nbuilder: {} ({})\nbuild date: {}\n{}: {}\nrevision: {}\n",
                     Version, Builder, BuilderExtra, BuildDate, ToolchainName, ToolchainVersion,
                     Revision());
}

std::map<std::string, std::string> Map() {
  return {{"version", std::string(Version)},
          {"builder", std::string(Builder)},
          {"builderextra", std::string(BuilderExtra)},
          {"builddate", std::string(BuildDate)},
          {std::string(ToolchainKey), std::string(ToolchainVersion)},
          {"revision", std::string(Revision())}};
}

log::Value MapInf() {
  return log::Value(Map());
}

}  // namespace jw::version
