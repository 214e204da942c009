// Trimming and case of text read from files, flags, the environment and peers,
// and quoting for the shell.
#pragma once

#include <string>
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

// `text` with the letters A to Z in lower case and every other byte as it is:
// names, keys and media types are ASCII, and no locale may change them.
inline std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// `text` in single quotes, as one word for a POSIX shell (bash, zsh): each
// "'" inside becomes "'\\''", and nothing else needs escaping.
inline std::string ShellQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace jw
