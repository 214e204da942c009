/*
 * Builds label selectors from key/value maps and tests label sets against them.
 * SelectorFromMatchLabels checks the pairs with the helpers below before it fills a Selector, so
 * Matches and String work on pairs that already fit the label syntax. A default Selector holds no
 * pairs and matches any set.
 */
#include "kube/labels/selector.h"

#include <cctype>

namespace jw::kube::labels {
namespace {

bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// A name or value part: at most 63 characters of [A-Za-z0-9_.-], starting
// and ending with an alphanumeric. Values may be empty.
bool ValidNamePart(std::string_view s, bool allow_empty) {
  if (s.empty()) return allow_empty;
  if (s.size() > 63 || !IsAlnum(s.front()) || !IsAlnum(s.back())) return false;
  for (char c : s) {
    if (!IsAlnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

// A DNS subdomain: lower-case labels of [a-z0-9-] joined by dots, at most 253.
bool ValidPrefix(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  std::size_t start = 0;
  // `<=` lets the loop run once more after a trailing dot: for "a." start becomes 2, the size, and
  // the empty label found there is rejected. With `<`, "a." would pass.
  while (start <= s.size()) {
    std::size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) ||
            c == '-')) {
        return false;
      }
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

bool ValidKey(std::string_view key) {
  auto slash = key.find('/');
  if (slash == std::string_view::npos) return ValidNamePart(key, false);
  // Only the first slash splits: "a/b/c" gives the name "b/c", which fails on its "/", and "/c"
  // fails on its empty prefix.
  return ValidPrefix(key.substr(0, slash)) && ValidNamePart(key.substr(slash + 1), false);
}

}  // namespace

bool Selector::Matches(const Set& labels) const {
  for (const auto& [key, value] : match_labels_) {
    auto it = labels.find(key);
    if (it == labels.end() || it->second != value) return false;
  }
  return true;
}

std::string Selector::String() const {
  std::string out;
  for (const auto& [key, value] : match_labels_) {
    if (!out.empty()) out += ',';
    out += key + "=" + value;
  }
  return out;
}

Result<Selector> SelectorFromMatchLabels(const Set& match_labels) {
  // The first bad pair in key order ends the check. The allowed characters leave out "," and "=",
  // which String relies on, as it joins pairs without escaping.
  for (const auto& [key, value] : match_labels) {
    if (!ValidKey(key)) return Fail(fmt::format("invalid label key \"{}\"", key));
    if (!ValidNamePart(value, true)) {
      return Fail(fmt::format("invalid label value \"{}\" for key \"{}\"", value, key));
    }
  }
  Selector selector;
  selector.match_labels_ = match_labels;
  return selector;
}

}  // namespace jw::kube::labels
