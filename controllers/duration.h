// Durations written as text by procedures ("1m30s", "2.5s", "250ms").
#pragma once

#include <chrono>
#include <string_view>

#include "utils/error/error.h"

namespace jw::controllers {

// Parses a sequence of decimal numbers, each with an optional fraction and a
// unit ("ns", "us", "µs", "ms", "s", "m", "h"), with an optional leading sign;
// a lone "0" needs no unit. Values beyond the range of int64 nanoseconds are
// invalid.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace jw::controllers
