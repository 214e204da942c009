/*
 * Checks names, label keys and values, annotations and finalizers, and words the problems as
 * messages. Small matchers decide whether the characters fit; the Check functions add length
 * limits and return a list of messages, empty when the value is valid. ValidateObjectMeta runs
 * them over a metadata object and ties each message to its field path and offending value.
 * Problems are collected rather than stopping at the first, so one call can report several.
 * Nothing here keeps state between calls.
 */
#include "tools/apiserver/validation.h"

#include <fmt/format.h>

#include <cctype>

namespace jw::apiserver {
namespace {

// These patterns are only quoted in messages. The Matches functions below do the checking by hand,
// so a rule change has to be made in both places.
constexpr std::string_view kDNSLabelFmt = "[a-z0-9]([-a-z0-9]*[a-z0-9])?";
constexpr std::string_view kDNSSubdomainFmt =
    "[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*";
constexpr std::string_view kQualifiedNameFmt = "([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]";
constexpr std::string_view kQualifiedNameMsg =
    "must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an "
    "alphanumeric character";
constexpr std::string_view kLabelValueMsg =
    "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or "
    "'.', and must start and end with an alphanumeric character";

// Each example brings its own trailing comma, so {"my-name", "123-abc"} gives "(e.g. 'my-name',
// or '123-abc', regex used for validation is '...')", with two spaces before "or". Keep this exact
// form if clients compare messages.
std::string RegexError(std::string_view msg, std::string_view format,
                       std::initializer_list<std::string_view> examples) {
  std::string out(msg);
  out += " (e.g. ";
  bool first = true;
  for (std::string_view e : examples) {
    if (!first) out += " or ";
    first = false;
    out += fmt::format("'{}', ", e);
  }
  return out + fmt::format("regex used for validation is '{}')", format);
}

std::string MaxLen(size_t n) { return fmt::format("must be no more than {} characters", n); }

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
// The cast matters: std::isalnum is undefined for negative values, which bytes above 127 become
// where char is signed.
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Tests both ends first, then the rest, so "a--b" passes while "a-" and "-a" fail. Length is left
// to the caller.
bool MatchesDNSLabel(std::string_view s) {
  if (s.empty() || !IsLowerAlnum(s.front()) || !IsLowerAlnum(s.back())) return false;
  for (char c : s) {
    if (!IsLowerAlnum(c) && c != '-') return false;
  }
  return true;
}

bool MatchesDNSSubdomain(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    // Each piece between dots must be a label of its own. "a..b" fails on the empty middle piece,
    // and "a.b." fails on the empty piece after the last dot.
    if (!MatchesDNSLabel(s.substr(start, dot == std::string_view::npos ? dot : dot - start))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Unlike a subdomain, this is not split at dots, so "a..b" and "A_b" both pass.
bool MatchesQualifiedName(std::string_view s) {
  if (s.empty() || !IsAlnum(s.front()) || !IsAlnum(s.back())) return false;
  for (char c : s) {
    if (!IsAlnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> CheckDNSSubdomain(std::string_view value) {
  std::vector<std::string> errs;
  // Length and form are tested independently; a long value with bad characters yields two
  // messages.
  if (value.size() > 253) errs.push_back(MaxLen(253));
  if (!MatchesDNSSubdomain(value)) {
    errs.push_back(RegexError(
        "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' "
        "or '.', and must start and end with an alphanumeric character",
        kDNSSubdomainFmt, {"example.com"}));
  }
  return errs;
}

std::vector<std::string> CheckDNSLabel(std::string_view value) {
  std::vector<std::string> errs;
  if (value.size() > 63) errs.push_back(MaxLen(63));
  if (!MatchesDNSLabel(value)) {
    errs.push_back(RegexError(
        "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', "
        "and must start and end with an alphanumeric character",
        kDNSLabelFmt, {"my-name", "123-abc"}));
  }
  return errs;
}

// Splits at the slash and checks each side by its own rules: "example.com/MyName" has a subdomain
// prefix and the name "MyName". Without a slash the whole value is the name.
std::vector<std::string> CheckQualifiedName(std::string_view value) {
  std::vector<std::string> errs;
  std::string_view name = value;
  size_t slash = value.find('/');
  if (slash != std::string_view::npos) {
    // With a second slash, as in "a/b/c", there is no telling prefix from name, so this one
    // message replaces the separate checks.
    if (value.find('/', slash + 1) != std::string_view::npos) {
      errs.push_back("a qualified name " +
                     RegexError(kQualifiedNameMsg, kQualifiedNameFmt,
                                {"MyName", "my.name", "123-abc"}) +
                     " with an optional DNS subdomain prefix and '/' (e.g. 'example.com/MyName')");
      return errs;
    }
    std::string_view prefix = value.substr(0, slash);
    name = value.substr(slash + 1);
    if (prefix.empty()) {
      errs.push_back("prefix part must be non-empty");
    } else {
      for (const std::string& msg : CheckDNSSubdomain(prefix)) errs.push_back("prefix part " + msg);
    }
  }
  if (name.empty()) {
    errs.push_back("name part must be non-empty");
  } else if (name.size() > 63) {
    errs.push_back("name part " + MaxLen(63));
  }
  // An empty name fails here too, so "example.com/" yields both the non-empty message and the
  // pattern message.
  if (!MatchesQualifiedName(name)) {
    errs.push_back("name part " + RegexError(kQualifiedNameMsg, kQualifiedNameFmt,
                                             {"MyName", "my.name", "123-abc"}));
  }
  return errs;
}

std::vector<std::string> CheckLabelValue(std::string_view value) {
  std::vector<std::string> errs;
  if (value.size() > 63) errs.push_back(MaxLen(63));
  // Unlike a key's name part, a label value may be empty, which is why the quoted pattern is
  // wrapped as "(...)?".
  if (!value.empty() && !MatchesQualifiedName(value)) {
    errs.push_back(RegexError(kLabelValueMsg, fmt::format("({})?", kQualifiedNameFmt),
                              {"MyValue", "my_value", "12345"}));
  }
  return errs;
}

// `metadata` must be an object and its name, when present, a string, since json::value throws
// otherwise.
std::vector<FieldError> ValidateObjectMeta(const nlohmann::json& metadata) {
  using Type = FieldError::Type;
  std::vector<FieldError> errs;
  std::string name = metadata.value("name", "");
  if (name.empty()) {
    errs.push_back({Type::Required, "metadata.name", "", "name or generateName is required"});
  } else {
    for (std::string& msg : CheckDNSSubdomain(name)) {
      errs.push_back({Type::Invalid, "metadata.name", name, std::move(msg)});
    }
  }
  // An explicit null counts as absent, here and for annotations and finalizers.
  if (auto it = metadata.find("labels"); it != metadata.end() && !it->is_null()) {
    if (!it->is_object()) {
      errs.push_back({Type::Invalid, "metadata.labels", it->dump(), "must be an object"});
    } else {
      for (const auto& [key, value] : it->items()) {
        // Key and value are judged separately, so one label can add errors for both.
        for (std::string& msg : CheckQualifiedName(key)) {
          errs.push_back({Type::Invalid, "metadata.labels", key, std::move(msg)});
        }
        if (!value.is_string()) {
          errs.push_back({Type::Invalid, "metadata.labels", value.dump(), "must be a string"});
          // Reading a non-string as std::string would throw, so the value checks are skipped and
          // the loop moves to the next label.
          continue;
        }
        for (std::string& msg : CheckLabelValue(value.get<std::string>())) {
          errs.push_back({Type::Invalid, "metadata.labels", value.get<std::string>(), std::move(msg)});
        }
      }
    }
  }
  if (auto it = metadata.find("annotations"); it != metadata.end() && !it->is_null()) {
    if (!it->is_object()) {
      errs.push_back({Type::Invalid, "metadata.annotations", it->dump(), "must be an object"});
    } else {
      // Keys and values together, as the server counts them; `kubectl apply`
      // keeps a copy of the whole object here and meets this limit first.
      constexpr size_t kTotalAnnotationSize = 256 * 1024;
      size_t total = 0;
      for (const auto& [key, value] : it->items()) {
        for (std::string& msg : CheckQualifiedName(key)) {
          errs.push_back({Type::Invalid, "metadata.annotations", key, std::move(msg)});
        }
        if (!value.is_string()) {
          errs.push_back({Type::Invalid, "metadata.annotations", value.dump(), "must be a string"});
          continue;
        }
        // Sizes are in bytes, and get_ref avoids copying what may be a large value. Annotations
        // with non-string values do not reach this sum.
        total += key.size() + value.get_ref<const std::string&>().size();
      }
      // Exactly 262144 bytes still passes. The error is given once for the whole map, without
      // echoing the oversized content.
      if (total > kTotalAnnotationSize) {
        errs.push_back({Type::TooLong, "metadata.annotations", "",
                        fmt::format("may not be more than {} bytes", kTotalAnnotationSize)});
      }
    }
  }
  if (auto it = metadata.find("finalizers"); it != metadata.end() && !it->is_null()) {
    if (!it->is_array()) {
      errs.push_back({Type::Invalid, "metadata.finalizers", it->dump(), "must be a list"});
    } else {
      // List entries follow the qualified name rules of label keys; the error carries the entry's
      // value, not its index.
      for (const auto& f : *it) {
        if (!f.is_string()) {
          errs.push_back({Type::Invalid, "metadata.finalizers", f.dump(), "must be a string"});
        } else {
          for (std::string& msg : CheckQualifiedName(f.get<std::string>())) {
            errs.push_back({Type::Invalid, "metadata.finalizers", f.get<std::string>(), std::move(msg)});
          }
        }
      }
    }
  }
  return errs;
}

}  // namespace jw::apiserver
