/*
 * Renders a command tree as manual pages or markdown, one file per documented command.
 * InitGenerateDoc registers the commands and their date flags; the run functions parse the date,
 * make the directory absolute and pass the program's root to a tree walk, which builds each page
 * as a string and then writes it. Both formats share the rules for which commands and flags
 * appear, and refer to other pages by names derived from the command path. A failed write ends the
 * walk and leaves the pages already written in place.
 */
#include "cli/doc.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

#include "version/version.h"

namespace jw::cli {

namespace {

namespace fs = std::filesystem;

// In calendar order, because the index plus one is the month number. Parsing and printing share
// the table, so both use the same spelling.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::string_view kLayout = "Mon, 02 Jan 2006 15:04:05 -0700";

// The program's start, for the flags' defaults.
std::tm StartTime() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return local;
}

std::string NoteDate(const DocDate& date) {
  // Needs a month from 1 to 12, as ParseRFC2822 delivers it; 13 December 2026 becomes
  // "13-Dec-2026".
  return fmt::format("{:02}-{}-{}", date.day, kMonths[static_cast<size_t>(date.month - 1)],
                     date.year);
}

bool IsDocumented(const Command& cmd) {
  return cmd.IsAvailable() && cmd.Name() != "help";
}

std::vector<const Command*> DocumentedChildren(const Command& cmd) {
  std::vector<const Command*> children;
  for (const auto& c : cmd.Commands()) {
    if (IsDocumented(*c)) children.push_back(c.get());
  }
  // Sorted by name, so that the order of registration does not change the generated pages.
  std::sort(children.begin(), children.end(),
            [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return children;
}

std::string Replace(std::string text, char from, char to) {
  std::replace(text.begin(), text.end(), from, to);
  return text;
}

std::string UseLine(const Command& cmd) {
  // `show <what>` below `tiny` becomes "tiny show <what> [flags]". The suffix is left out when the
  // usage text already contains it.
  std::string line =
      cmd.Parent() == nullptr ? cmd.Use() : cmd.Parent()->CommandPath() + " " + cmd.Use();
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

// The command's own flags with the help flag, which exists only while a
// command executes.
struct OwnFlagList {
  // Owns the flag made up for the page, while `flags` holds plain pointers, one of them to this
  // object. The list must therefore stay alive as long as those pointers are used. Moving the
  // struct keeps them valid, since the flag itself does not move.
  std::unique_ptr<Flag> help;
  std::vector<Flag*> flags;
};

OwnFlagList OwnFlagsWithHelp(const Command& cmd) {
  OwnFlagList list;
  list.flags = cmd.OwnFlags();
  if (cmd.FindFlag("help") == nullptr) {
    // The shorthand is dropped when another flag already answers to "h", so that the page does not
    // list it twice.
    list.help = std::make_unique<Flag>("help", cmd.FindShorthand("h") == nullptr ? "h" : "",
                                       "help for " + cmd.Name(), false);
    list.flags.push_back(list.help.get());
    // The help flag was appended at the end; sorting puts it in its place by name.
    std::sort(list.flags.begin(), list.flags.end(),
              [](Flag* a, Flag* b) { return a->Name() < b->Name(); });
  }
  std::erase_if(list.flags, [](Flag* f) { return f->Hidden(); });
  return list;
}

std::vector<Flag*> VisibleInherited(const Command& cmd) {
  std::vector<Flag*> flags = cmd.InheritedFlags();
  std::erase_if(flags, [](Flag* f) { return f->Hidden(); });
  return flags;
}

Result<void> WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Fail(ErrnoError(errno, "open " + path.string()));
  out << content;
  // Closing explicitly flushes the buffer, so that a late error such as a full disk reaches the
  // check below. The destructor would swallow it.
  out.close();
  if (!out) return Fail(ErrnoError(errno, "write " + path.string()));
  return {};
}

Result<fs::path> AbsoluteDir(const std::string& dir) {
  std::error_code ec;
  // This neither creates the directory nor checks that it exists; a missing one shows up as an
  // open error on the first page.
  fs::path path = fs::absolute(dir, ec);
  if (ec) return Fail(fmt::format("{}: {}", dir, ec.message()));
  return path;
}

// ---- roff -------------------------------------------------------------------

// Text for a manual page: backslashes escaped, characters beyond ASCII as
// groff's Unicode escapes, so that the page reads the same whatever the input
// encoding of the formatter.
std::string Roff(std::string_view text, bool escape_hyphens = false) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-' && escape_hyphens) {
      // A plain hyphen may be typeset as a typographic one; the escaped form stays a minus sign
      // that can be copied into a shell.
      out += "\\-";
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // UTF-8: the lead byte says how many continuation bytes follow.
      int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
      // The mask removes the length bits of the lead byte, and each continuation byte then adds
      // six bits. For "é", bytes C3 A9, the lead gives 3, and 3 * 64 + 0x29 is 0xE9, written as
      // \[u00E9].
      uint32_t code = extra == 3 ? c & 0x07 : extra == 2 ? c & 0x0F : c & 0x1F;
      // A stray continuation byte has no extra bytes and is invalid. The bound makes sure the last
      // byte of the sequence lies inside the text before the loop reads it.
      bool valid = extra > 0 && i + extra < text.size();
      for (int k = 1; valid && k <= extra; ++k) {
        unsigned char next = static_cast<unsigned char>(text[i + k]);
        valid = (next & 0xC0) == 0x80;
        code = (code << 6) | (next & 0x3F);
      }
      if (!valid) {
        out += "\\[uFFFD]";
        // Only the bad byte is consumed, so valid text right after it is still decoded.
        continue;
      }
      out += fmt::format("\\[u{:04X}]", code);
      // Skips the continuation bytes; the loop's own increment skips the lead byte.
      i += static_cast<size_t>(extra);
    }
  }
  return out;
}

// Paragraphs of help text: empty lines start a new paragraph, a line that
// would read as a request is protected, indented lines (lists) stay lines.
std::string RoffParagraphs(std::string_view text) {
  std::string out = ".PP\n";
  size_t start = 0;
  // `start` may equal the size: that is the empty line after a final newline, or an empty text.
  // The step past `end` then finishes the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.find_first_not_of(" \t") == std::string_view::npos) {
      // Several empty lines in a row, or empty lines at the start, yield a single paragraph break.
      if (!out.ends_with(".PP\n")) out += ".PP\n";
    } else {
      // A line that starts with a blank keeps its own line (roff breaks there).
      if (line.starts_with('.') || line.starts_with('\'')) out += "\\&";
      // The "\&" prefix is added outside Roff, which would turn its backslash into visible text.
      out += Roff(line) + "\n";
    }
    start = end + 1;
  }
  return out;
}

std::string DefaultText(const Flag& flag) {
  // The quotes make an empty default visible and show where blanks in a value begin and end.
  if (flag.Kind() == FlagKind::String) return "\"" + flag.DefaultString() + "\"";
  return flag.DefaultString();
}

std::string RoffFlags(const std::vector<Flag*>& flags) {
  std::string out;
  for (const Flag* f : flags) {
    // The request takes the next input line as the tag, so shorthand, name, type and default have
    // to stay on one line; the usage text follows as the indented body.
    out += ".TP\n";
    if (!f->Shorthand().empty()) out += "\\fB\\-" + Roff(f->Shorthand(), true) + "\\fR, ";
    out += "\\fB\\-\\-" + Roff(f->Name(), true) + "\\fR";
    std::string_view kind = f->Kind() == FlagKind::Bool ? "bool" : f->TypeName();
    out += " \\fI" + std::string(kind) + "\\fR (default " + Roff(DefaultText(*f)) + ")\n";
    out += Roff(f->Usage()) + "\n";
  }
  return out;
}

std::string ManName(const Command& cmd) {
  // `show` below `tiny` gives "tiny-show". The file name, the NAME section and the references from
  // other pages use this same form and must agree.
  return Replace(cmd.CommandPath(), ' ', '-');
}

// ---- markdown ---------------------------------------------------------------

std::string MarkdownFile(const Command& cmd) {
  // Also the link target in GenMarkdownPage. The links are relative, so the pages have to stay in
  // one directory.
  return Replace(cmd.CommandPath(), ' ', '_') + ".md";
}

}  // namespace

Result<DocDate> ParseRFC2822(std::string_view text) {
  auto fail = [&] {
    return Fail(
        fmt::format("parsing time \"{}\" as \"{}\": not an RFC 2822 date-time", text, kLayout));
  };
  // "Sun, 13 Dec 2026 22:55:32 +0000": fixed positions.
  if (text.size() != kLayout.size()) return fail();
  // Accepts digits only, so signs and blanks are refused: the fifth day must be written "05", not
  // " 5".
  auto digits = [&](size_t pos, size_t n, int& value) {
    value = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) return false;
      value = value * 10 + (text[i] - '0');
    }
    return true;
  };
  DocDate date;
  // The weekday must be a known name, but it is not compared with the date.
  if (std::find(kDays.begin(), kDays.end(), text.substr(0, 3)) == kDays.end()) return fail();
  if (text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text[25] != ' ') {
    return fail();
  }
  auto month = std::find(kMonths.begin(), kMonths.end(), text.substr(8, 3));
  if (month == kMonths.end()) return fail();
  date.month = static_cast<int>(month - kMonths.begin()) + 1;
  int offset_hours = 0, offset_minutes = 0;
  if (!digits(5, 2, date.day) || !digits(12, 4, date.year) || !digits(17, 2, date.hour) ||
      !digits(20, 2, date.minute) || !digits(23, 2, date.second) ||
      (text[26] != '+' && text[26] != '-') || !digits(27, 2, offset_hours) ||
      !digits(29, 2, offset_minutes)) {
    return fail();
  }
  static constexpr std::array<int, 12> kDaysIn = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap years only when divisible by 400: 2000 is one, 1900 is not.
  bool leap = (date.year % 4 == 0 && date.year % 100 != 0) || date.year % 400 == 0;
  // The table holds 29 for February, which is lowered to 28 outside leap years. The month lookup
  // above guarantees a valid index.
  int days_in_month = date.month == 2 && !leap ? 28 : kDaysIn[static_cast<size_t>(date.month - 1)];
  // The digits were checked before, but not their ranges: "31 Apr" and a second of 60 fail here.
  if (date.day < 1 || date.day > days_in_month || date.hour > 23 || date.minute > 59 ||
      date.second > 59 || offset_minutes > 59) {
    return fail();
  }
  // The sign applies to hours and minutes together: "-0130" is -(1 * 60 + 30), or -90 minutes.
  date.offset_minutes = (offset_hours * 60 + offset_minutes) * (text[26] == '-' ? -1 : 1);
  return date;
}

std::string YearText(int64_t year, int current_year) {
  if (year == current_year) return std::to_string(year);
  // A work from 2024 documented in 2026 reads "2024-2026".
  return fmt::format("{}-{}", year, current_year);
}

std::string GenManPage(const Command& cmd, const ManHeader& header) {
  // Turns hyphenation off, so that the formatter does not break command and flag names with
  // hyphens of its own.
  std::string out = ".nh\n";
  // Each argument is quoted because the date, source and manual contain blanks, which would
  // otherwise split them into further arguments.
  out += fmt::format(".TH \"{}\" \"{}\" \"{} {}\" \"{}\" \"{}\"\n", Roff(header.title),
                     header.section, kMonths[static_cast<size_t>(header.date.month - 1)],
                     header.date.year, Roff(header.source), Roff(header.manual));
  out += ".SH NAME\n" + Roff(ManName(cmd), true) + " \\- " + Roff(cmd.Short()) + "\n";
  out += ".SH SYNOPSIS\n.PP\n\\fB" + Roff(UseLine(cmd)) + "\\fP\n";
  out += ".SH DESCRIPTION\n" + RoffParagraphs(cmd.Long().empty() ? cmd.Short() : cmd.Long());
  OwnFlagList own = OwnFlagsWithHelp(cmd);
  if (!own.flags.empty()) out += ".SH OPTIONS\n" + RoffFlags(own.flags);
  std::vector<Flag*> inherited = VisibleInherited(cmd);
  if (!inherited.empty())
    out += ".SH OPTIONS INHERITED FROM PARENT COMMANDS\n" + RoffFlags(inherited);

  // The parent comes first, then the children by name; the references are joined with commas only
  // after both are collected.
  std::vector<std::string> see_also;
  if (cmd.Parent() != nullptr) {
    see_also.push_back("\\fB" + Roff(ManName(*cmd.Parent()), true) + "(" + header.section +
                       ")\\fP");
  }
  for (const Command* child : DocumentedChildren(cmd)) {
    see_also.push_back("\\fB" + Roff(ManName(*child), true) + "(" + header.section + ")\\fP");
  }
  if (!see_also.empty()) {
    out += fmt::format(".SH SEE ALSO\n.PP\n{}\n", fmt::join(see_also, ", "));
  }
  // The root's page has no note, as the framework disables it there.
  if (cmd.Parent() != nullptr) {
    out += ".SH HISTORY\n.PP\n" + Roff(NoteDate(header.date), true) + " Auto generated by " +
           Roff(cmd.Root().Name()) + "\n";
  }
  return out;
}

Result<void> GenManTree(const Command& root, const ManHeader& header, const std::string& dir) {
  // An explicit stack replaces recursion. The order of visits does not matter for the result,
  // since each page goes to its own file.
  std::vector<const Command*> pending = {&root};
  while (!pending.empty()) {
    const Command* cmd = pending.back();
    pending.pop_back();
    // Children are pushed only after this check, so an undocumented command takes everything below
    // it out of the output as well.
    if (!IsDocumented(*cmd)) continue;
    fs::path file = fs::path(dir) / (ManName(*cmd) + "." + header.section);
    if (auto written = WriteFile(file, GenManPage(*cmd, header)); !written) return written;
    for (const auto& child : cmd->Commands()) pending.push_back(child.get());
  }
  return {};
}

std::string GenMarkdownPage(const Command& cmd, const DocDate& date) {
  std::string out = "## " + cmd.CommandPath() + "\n\n" + cmd.Short() + "\n\n";
  if (!cmd.Long().empty()) out += "### Synopsis\n\n" + cmd.Long() + "\n\n";
  // A command that only groups others gets no usage block here, whereas the manual page always has
  // a synopsis.
  if (cmd.Runnable()) out += "```\n" + UseLine(cmd) + "\n```\n\n";
  OwnFlagList own = OwnFlagsWithHelp(cmd);
  // The closing fence follows directly, so the text from FlagUsages has to end with a newline.
  if (!own.flags.empty()) out += "### Options\n\n```\n" + FlagUsages(own.flags) + "```\n\n";
  std::vector<Flag*> inherited = VisibleInherited(cmd);
  if (!inherited.empty()) {
    out +=
        "### Options inherited from parent commands\n\n```\n" + FlagUsages(inherited) + "```\n\n";
  }
  std::vector<const Command*> related;
  if (cmd.Parent() != nullptr) related.push_back(cmd.Parent());
  for (const Command* child : DocumentedChildren(cmd)) related.push_back(child);
  if (!related.empty()) {
    out += "### SEE ALSO\n\n";
    for (const Command* r : related) {
      // For `show` below `tiny` the link reads "[tiny show](tiny_show.md)", followed by the short
      // description.
      out += fmt::format("* [{}]({})\t - {}\n", r->CommandPath(), MarkdownFile(*r), r->Short());
    }
    out += "\n";
  }
  if (cmd.Parent() != nullptr) {
    out += fmt::format("###### Auto generated by {} on {}\n", cmd.Root().Name(), NoteDate(date));
  }
  return out;
}

Result<void> GenMarkdownTree(const Command& root, const DocDate& date, const std::string& dir) {
  std::vector<const Command*> pending = {&root};
  while (!pending.empty()) {
    const Command* cmd = pending.back();
    pending.pop_back();
    // Applies the same rule as GenManTree, so both formats cover the same commands.
    if (!IsDocumented(*cmd)) continue;
    fs::path file = fs::path(dir) / MarkdownFile(*cmd);
    if (auto written = WriteFile(file, GenMarkdownPage(*cmd, date)); !written) return written;
    for (const auto& child : cmd->Commands()) pending.push_back(child.get());
  }
  return {};
}

Result<void> GenerateDocManCommandRun(Command& cmd, Args args) {
  // Relies on the ExactArgs(1) set in InitGenerateDoc; without an argument there would be no front
  // element.
  auto dir = AbsoluteDir(args.front());
  if (!dir) return Fail(dir.error());
  // Starts from the root, not from `cmd`, so the pages describe the whole program and not just the
  // doc commands.
  const Command& root = cmd.Root();
  const Flag* year = cmd.FindFlag("year");
  const Flag* current_date = cmd.FindFlag("current-date");
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  auto date = ParseRFC2822(current_date != nullptr ? current_date->AsString() : "");
  if (!date) return Fail(date.error());

  std::string title = root.Name();
  // The lambda takes an unsigned char because toupper is undefined for negative values, which a
  // plain char can hold.
  std::transform(title.begin(), title.end(), title.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // tm_year counts from 1900, so 126 stands for 2026. If the year flag equals the current year,
  // the source line shows one year instead of a range.
  ManHeader header{
      .title = title,
      .section = "1",
      .date = *date,
      .source = fmt::format(
          "(c) {} {}", version::Organisation,
          YearText(year != nullptr ? year->AsInt() : local.tm_year + 1900, local.tm_year + 1900)),
      .manual = "System Manager's Manual",
  };
  return GenManTree(root, header, dir->string());
}

Result<void> GenerateDocMarkdownCommandRun(Command& cmd, Args args) {
  auto dir = AbsoluteDir(args.front());
  if (!dir) return Fail(dir.error());
  const Flag* current_date = cmd.FindFlag("current-date");
  auto date = ParseRFC2822(current_date != nullptr ? current_date->AsString() : "");
  if (!date) return Fail(date.error());
  return GenMarkdownTree(cmd.Root(), *date, dir->string());
}

void InitGenerateDoc(Command& generate) {
  auto& doc = generate.AddCommand(
      "doc", "Generate a documentation resource, command reference or any other api reference");
  doc.SetHidden(true);
  doc.SetArgs(NoArgs());
  // Taken while the commands are registered, so the flag defaults reflect the program's start and
  // not the moment a page is written.
  std::tm start = StartTime();
  char date[64];
  // Produces the form ParseRFC2822 reads back, with a two-digit day and a numeric offset, so the
  // default goes through the same parser as a date given by the user.
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %z", &start);
  // Persistent, so that the manpage and markdown commands below inherit both flags and find them
  // through FindFlag.
  doc.PersistentFlags().Int("year", "", start.tm_year + 1900, "The year this work was created");
  doc.PersistentFlags().String("current-date", "", date, "Date of the current version in RFC 2822");

  auto& man = doc.AddCommand("manpage <directory>", "generate the command reference for manpage");
  man.SetAliases({"man"});
  man.SetHidden(true);
  man.SetArgs(ExactArgs(1));
  man.SetRun(GenerateDocManCommandRun);

  auto& md = doc.AddCommand("markdown <directory>", "generate the command reference in markdown");
  md.SetAliases({"md"});
  md.SetHidden(true);
  md.SetArgs(ExactArgs(1));
  md.SetRun(GenerateDocMarkdownCommandRun);
}

}  // namespace jw::cli
