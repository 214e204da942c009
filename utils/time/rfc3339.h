// Reading RFC 3339 timestamps: cluster metadata, credential expiry times.
#pragma once

#include <chrono>
#include <string_view>

#include "utils/error/error.h"

namespace jw {

// "2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)" ("t" and "z" in lower
// case too) as a point in time, to the nanosecond. The error reads
// `invalid RFC 3339 time "<text>"`.
Result<std::chrono::sys_time<std::chrono::nanoseconds>> ParseRFC3339(std::string_view text);

}  // namespace jw
