#include "cmd/jobwarden/labels.h"

namespace jw::cmd {
namespace {

constexpr std::string_view kBlanks = " \t\r";

std::string_view Trim(std::string_view text, std::string_view chars = kBlanks) {
  size_t first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(chars);
  return text.substr(first, last - first + 1);
}

}  // namespace

Labels parseLabels(std::string_view content) {
  Labels labels;
  while (true) {
    size_t end = content.find('\n');
    std::string_view line = Trim(content.substr(0, end));
    if (size_t eq = line.find('='); !line.empty() && eq != std::string_view::npos) {
      std::string_view key = Trim(line.substr(0, eq));
      std::string_view value = Trim(Trim(line.substr(eq + 1)), "\"'");
      labels[std::string(key)] = std::string(value);
    }
    if (end == std::string_view::npos) break;
    content.remove_prefix(end + 1);
  }
  return labels;
}

}  // namespace jw::cmd
