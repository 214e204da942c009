// How long to wait before running a procedure again that answered "not-ready".
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "utils/log/log.h"

namespace jw::controllers {

inline constexpr std::chrono::nanoseconds kDefaultRetryDelay = std::chrono::seconds(10);
inline constexpr std::chrono::nanoseconds kMinRetryDelay = std::chrono::milliseconds(250);
inline constexpr std::chrono::nanoseconds kMaxRetryDelay = std::chrono::minutes(5);

// The delay the procedure asked for in "retry_after" of its result values (a
// duration text such as "1m30s"), 10 s when it asked for none or wrote
// something unusable (logged as a warning), always clamped to 250 ms .. 5 min.
std::chrono::nanoseconds RetryDelay(const log::Logger& logger,
                                    const std::optional<nlohmann::json>& values);
// RetryDelay without the warnings, for a reconciliation that only waits: the
// one that runs the procedure again logs them, once per result.
std::chrono::nanoseconds RetryDelayQuiet(const std::optional<nlohmann::json>& values);

}  // namespace jw::controllers
