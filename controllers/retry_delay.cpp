#include "controllers/retry_delay.h"

#include <algorithm>
#include <string>

#include "controllers/duration.h"

namespace jw::controllers {

std::chrono::nanoseconds retryDelay(const log::Logger& logger,
                                    const std::optional<nlohmann::json>& values) {
  std::chrono::nanoseconds delay = kDefaultRetryDelay;
  if (values && values->is_object()) {
    auto it = values->find("retry_after");
    if (it != values->end()) {
      if (it->is_string()) {
        const std::string& text = it->get_ref<const std::string&>();
        auto parsed = ParseDuration(text);
        if (parsed) {
          delay = *parsed;
        } else {
          logger.Warn("invalid retry_after in procedure details, using default", "value", text,
                      "error", parsed.error());
        }
      } else {
        logger.Warn("retry_after in procedure details is not a duration string, using default",
                    "value", it->dump());
      }
    }
  }
  return std::clamp(delay, kMinRetryDelay, kMaxRetryDelay);
}

}  // namespace jw::controllers
