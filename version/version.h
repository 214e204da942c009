// Version information fixed when the program is built (see the JW_* build
// settings in the top-level CMakeLists.txt).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "utils/log/log.h"

namespace jw::version {

extern const std::string_view Version;           // release version, "1.0.6"
extern const std::string_view Builder;           // tool that built the package
extern const std::string_view BuilderExtra;      // free text about the build environment
extern const std::string_view BuildDate;         // RFC 2822
extern const std::string_view ToolchainVersion;  // compiler version, without its name
extern const std::string_view Organisation;      // named in generated documentation

// The source revision the program was built from: git's short commit, with
// "-dirty" when tracked files differed from it, or the revision the build was
// given (JW_REVISION), or "unknown". Read at build time, not at configure time.
std::string_view Revision();

// Short name of the toolchain, used as label in MultilineString and as the key
// prefix in Map.
inline constexpr std::string_view ToolchainName = "g++";
inline constexpr std::string_view ToolchainKey = "gccversion";

// "version 1.0.6".
std::string String();
// "version ...\nbuilder: ... (...)\nbuild date: ...\ng++: ...\nrevision: ...\n".
std::string MultilineString();
// version, builder, builderextra, builddate, the toolchain key and revision.
std::map<std::string, std::string> Map();
// Map() as a log value.
log::Value MapInf();

}  // namespace jw::version
