// Trimming text read from files, flags and the environment.
#pragma once

#include <string_view>

namespace jw {

// Space, tab, line feed, vertical tab, form feed and carriage return.
inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// `text` without leading and trailing characters of `chars`.
constexpr std::string_view Trim(std::string_view text, std::string_view chars) {
  size_t first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

// `text` without leading and trailing white space.
constexpr std::string_view TrimSpace(std::string_view text) {
  return Trim(text, kWhiteSpace);
}

}  // namespace jw
