// Text rendering of attribute values shared by the plain-text handlers.
#pragma once

#include <string>
#include <string_view>

#include "utils/log/log.h"

namespace jw::log {

// Appends the value as text: strings as they are (quoted when `quote_strings`
// and they are empty or hold blanks, "=", quotes or control characters),
// numbers in decimal, durations like "1.5s", times in RFC 3339, errors as their
// message, lists as "[a b]", maps as "map[k:v ...]".
void AppendValueText(std::string& out, const Value& value, bool quote_strings = true);

// Appends " key=value" for each attribute; groups are flattened to
// "group.key=value". `prefix` is put before every key.
void AppendTextAttrs(std::string& out, std::string_view prefix, const Attrs& attrs);

// Appends `s` in double quotes with Go-style escapes.
void AppendQuoted(std::string& out, std::string_view s);
bool NeedsQuoting(std::string_view s);

}  // namespace jw::log
