/*
 * Turns the result values of a "not-ready" procedure into a bounded wait. Both public functions go
 * through one helper and differ only in whether they hand it a logger, so the same values give the
 * same delay with or without warnings.
 */
#include "controllers/retry_delay.h"

#include <algorithm>
#include <string>

#include "utils/time/duration.h"

namespace jw::controllers {

namespace {

// `logger` may be null: nothing is logged then.
std::chrono::nanoseconds RetryDelayLogged(const log::Logger* logger,
                                          const std::optional<nlohmann::json>& values) {
  std::chrono::nanoseconds delay = kDefaultRetryDelay;
  // Absent values, or JSON that is not an object, keep the default without a warning.
  if (values && values->is_object()) {
    auto it = values->find("retry_after");
    if (it != values->end()) {
      // The type is checked first because get_ref throws on a mismatch; a bare number such as 30
      // is not read as seconds.
      if (it->is_string()) {
        const std::string& text = it->get_ref<const std::string&>();
        auto parsed = ParseDuration(text);
        if (parsed) {
          delay = *parsed;
        } else if (logger != nullptr) {
          logger->Warn("invalid retry_after in procedure details, using default", "value", text,
                       "error", parsed.error());
        }
      } else if (logger != nullptr) {
        logger->Warn("retry_after in procedure details is not a duration string, using default",
                     "value", it->dump());
      }
    }
  }
  // Clamping comes last so that parsed extremes are bounded too: "-5s" rises to 250 ms, "1h" drops
  // to 5 min.
  return std::clamp(delay, kMinRetryDelay, kMaxRetryDelay);
}

}  // namespace

std::chrono::nanoseconds RetryDelay(const log::Logger& logger,
                                    const std::optional<nlohmann::json>& values) {
  return RetryDelayLogged(&logger, values);
}

std::chrono::nanoseconds RetryDelayQuiet(const std::optional<nlohmann::json>& values) {
  return RetryDelayLogged(nullptr, values);
}

}  // namespace jw::controllers
