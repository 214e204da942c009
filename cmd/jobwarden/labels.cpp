/*
 * Parses label text in one pass over a shrinking view, copying only the keys and values it keeps.
 */
#include "cmd/jobwarden/labels.h"

#include "utils/strings/strings.h"

namespace jw::cmd {
namespace {

constexpr std::string_view kBlanks = " \t\r";

}  // namespace

Labels ParseLabels(std::string_view content) {
  Labels labels;
  while (true) {
    size_t end = content.find('\n');
    std::string_view line = Trim(content.substr(0, end), kBlanks);
    if (size_t eq = line.find('='); !line.empty() && eq != std::string_view::npos) {
      std::string_view key = Trim(line.substr(0, eq), kBlanks);
      // Blanks go first to expose the quotes; blanks inside them stay, so a=" b " gives b with a
      // space on each side.
      std::string_view value = Trim(Trim(line.substr(eq + 1), kBlanks), "\"'");
      labels[std::string(key)] = std::string(value);
    }
    if (end == std::string_view::npos) break;
    content.remove_prefix(end + 1);
  }
  return labels;
}

}  // namespace jw::cmd
