// Text rendering shared by the handlers: attribute values, quoting and times.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "utils/log/log.h"

namespace jw::log {

// Appends the value as text: strings as they are (quoted when `quote_strings`
// and they are empty or hold blanks, "=", quotes or control characters),
// numbers in decimal, durations like "1.5s", times in RFC 3339 with
// milliseconds, errors as their message, signals by name, lists as "[a b]",
// maps as "map[k:v ...]".
void AppendValueText(std::string& out, const Value& value, bool quote_strings = true);

// The keys of a json or keyvalue record's own items ("time", "level",
// "source", "msg"), and the prefix that an attribute outside any group with
// one of them gets.
bool IsReservedKey(std::string_view key);
inline constexpr std::string_view kReservedKeyPrefix = "attr.";

// Appends " key=value" for each attribute; groups are flattened to
// "group.key=value". `prefix` is put before every key; keys that need it are
// quoted like values. With `rename_reserved`, keys outside any group that the
// record's own items use (IsReservedKey) get kReservedKeyPrefix.
void AppendTextAttrs(std::string& out, std::string_view prefix, const Attrs& attrs,
                     bool rename_reserved = false);


// Appends `s` in double quotes with Go-style escapes.
void AppendQuoted(std::string& out, std::string_view s);
bool NeedsQuoting(std::string_view s);

// Appends `s` as a JSON string (quotes included).
void AppendJSONString(std::string& out, std::string_view s);

// Local time in RFC 3339. `exact_millis` gives exactly three fractional
// digits ("2026-12-13T22:55:32.048+01:00"); otherwise up to nine with
// trailing zeros dropped and none for a whole second. A zero offset is "Z".
void AppendRFC3339(std::string& out, std::chrono::system_clock::time_point t, bool exact_millis);

// Local time as "12-13|22:55:32.048" (month-day|time with milliseconds).
void AppendShortTime(std::string& out, std::chrono::system_clock::time_point t);

}  // namespace jw::log
