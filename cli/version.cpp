/*
 * Provides a command that prints the program's version in one of three forms: a single line, a
 * verbose text or a list of build facts. InitVersion registers the command and its flags, and
 * VersionCommandRun chooses the form from those flags when the command runs. BuildInfo composes
 * its list from macros fixed at compile time and from the version module.
 */
#include "cli/version.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <nlohmann/json.hpp>
#include <ostream>

#include "version/version.h"

namespace jw::cli {

namespace {

Result<void> VersionCommandRun(Command& cmd, Args) {
  const Command& root = cmd.Root();
  std::ostream& out = cmd.Out();
  const Flag* verbose = cmd.FindFlag("verbose");
  const Flag* buildinfo = cmd.FindFlag("buildinfo");
  // Verbose is tested first, so it wins when both flags are given.
  if (verbose != nullptr && verbose->AsBool()) {
    out << root.Use() << " " << version::MultilineString();
  } else if (buildinfo != nullptr && buildinfo->AsBool()) {
    out << BuildInfo(root);
  } else {
    out << root.Name() << " version " << root.Version() << "\n";
  }
  // Buffered output may fail only when flushed, so the stream is checked afterwards.
  out.flush();
  if (!out) return Fail("unable to write version information");
  return {};
}

}  // namespace

void InitVersion(Command& root) {
  auto& version = root.AddCommand("version", "Print version information");
  version.SetArgs(ArbitraryArgs());
  version.PersistentFlags().Bool("verbose", "v", false, "Print verbose version info");
  version.PersistentFlags().Bool(
      "buildinfo", "b", false,
      "Print the build information recorded in the executable (program, libraries and g++ "
      "settings)");
  version.SetRun(VersionCommandRun);
}

std::string BuildInfo(const Command& root) {
  std::string out;
  out += fmt::format("path\t{}\n", root.Name());
  out += fmt::format("mod\t{}\t{}\n", root.Name(), version::Version);
  // The macro packs three numbers into one: 120304 would give 12, 3 and 4.
  out += fmt::format("dep\tfmt\t{}.{}.{}\n", FMT_VERSION / 10000, FMT_VERSION / 100 % 100,
                     FMT_VERSION % 100);
  out += fmt::format("dep\tnlohmann_json\t{}.{}.{}\n", NLOHMANN_JSON_VERSION_MAJOR,
                     NLOHMANN_JSON_VERSION_MINOR, NLOHMANN_JSON_VERSION_PATCH);
  out +=
      fmt::format("dep\ttomlplusplus\t{}.{}.{}\n", TOML_LIB_MAJOR, TOML_LIB_MINOR, TOML_LIB_PATCH);
  out += fmt::format("build\tcompiler=g++ {}\n", __VERSION__);
  // This and the switches below describe how this source file itself was compiled.
  out += fmt::format("build\tcplusplus={}\n", __cplusplus);
#if defined(__OPTIMIZE__)
  out += "build\toptimize=true\n";
#else
  out += "build\toptimize=false\n";
#endif
#if defined(NDEBUG)
  out += "build\tassertions=false\n";
#else
  out += "build\tassertions=true\n";
#endif
  out += fmt::format("build\tbuilddate={}\n", version::BuildDate);
  out += fmt::format("build\tvcs.revision={}\n", version::Revision());
  return out;
}

}  // namespace jw::cli
