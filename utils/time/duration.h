// Durations as text: read as procedures and flags write them ("1m30s",
// "2.5s", "250ms"), and written the same way for logs and messages.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "utils/error/error.h"

namespace jw {

// Parses a sequence of decimal numbers, each with an optional fraction and a
// unit ("ns", "us", "µs", "ms", "s", "m", "h"), with an optional leading sign;
// a lone "0" needs no unit. Values beyond the range of int64 nanoseconds are
// invalid.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The text that ParseDuration reads back: "1h2m3.5s", "250ms", "0s".
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace jw
