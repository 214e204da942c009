/*
 * Adds a `show` subcommand and runs it by having the global store write its settings to a file in
 * the temporary directory, then copying that file to the command's output.
 */
#include "cli/conf.h"

#include <fmt/format.h>

#include <cstdlib>

#include "cli/cli.h"
#include "utils/fs/fs.h"

namespace jw::cli {

void InitConfigShow(Command& config) {
  auto& show = config.AddCommand("show <extension>",
                                 "Display the currently loaded configuration in specified format");
  show.SetArgs(ExactArgs(1));
  show.SetValidArgs({kSupportedExts.begin(), kSupportedExts.end()});
  show.SetRun(ConfigShowCommandRun);
}

Result<void> ConfigShowCommandRun(Command& cmd, Args args) {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // The format adds its own slash, so "/" becomes empty: "/" gives "/tiny-config.yaml", not
  // "//tiny-config.yaml".
  std::string file =
      fmt::format("{}/{}-config.{}", dir == "/" ? "" : dir, cmd.Root().Name(), args.front());
  if (auto written = GlobalStore().WriteConfigAs(file); !written) return written;

  Result<std::string> content = ReadFile(file);
  if (!content) return Fail(content.error());
  cmd.Out() << *content;
  cmd.Out().flush();
  // The flush pushes buffered text out first, so that a failed write shows in the stream state
  // here.
  if (!cmd.Out()) return Fail("unable to write configuration to the output");
  return {};
}

}  // namespace jw::cli
