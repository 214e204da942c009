// The hidden `generate doc` command: the command reference as manual pages
// (section 1) and as Markdown pages, one page per available command (not
// hidden, not the help command, runnable or with available subcommands).
//
//   generate doc manpage <dir> [--year 2019] [--current-date "Sun, 13 Dec 2026 22:55:32 +0000"]
//   generate doc markdown <dir> [--current-date ...]
#pragma once

#include <string>
#include <string_view>

#include "cli/command.h"
#include "utils/error/error.h"

namespace jw::cli {

// Adds `doc` with manpage (alias man) and markdown (alias md) below
// `generate`, and the persistent flags `year` and `current-date`.
void InitGenerateDoc(Command& generate);

Result<void> GenerateDocManCommandRun(Command& cmd, Args args);
Result<void> GenerateDocMarkdownCommandRun(Command& cmd, Args args);

// A date-time of RFC 2822 with a numeric zone: "Sun, 13 Dec 2026 22:55:32 +0000".
struct DocDate {
  int year = 0;
  int month = 0;  // 1 to 12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int offset_minutes = 0;
};
Result<DocDate> ParseRFC2822(std::string_view text);

// The header fields shared by every manual page.
struct ManHeader {
  std::string title;    // the program's name in upper case
  std::string section;  // "1"
  DocDate date;
  std::string source;  // "(c) <organisation> <years>"
  std::string manual;  // "System Manager's Manual"
};

// The page of one command, and the pages of the whole tree written to `dir`
// (which must exist): "demo-config-show.1", "demo_config_show.md".
std::string GenManPage(const Command& cmd, const ManHeader& header);
Result<void> GenManTree(const Command& root, const ManHeader& header, const std::string& dir);
std::string GenMarkdownPage(const Command& cmd, const DocDate& date);
Result<void> GenMarkdownTree(const Command& root, const DocDate& date, const std::string& dir);

// The copyright years: "2026" when `year` is the current year, else
// "2019-2026" (also for a year after the current one).
std::string YearText(int64_t year, int current_year);

}  // namespace jw::cli
