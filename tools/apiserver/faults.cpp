// Fault rules: injected failures and latency for the requests that match them.
#include <fmt/format.h>

#include "tools/apiserver/server.h"

namespace jw::apiserver {

using nlohmann::json;

// A rule without a positive count is dropped, since Take lowers the count after answering and
// would still fail one request for it.
void Faults::FailNext(FaultSpec spec) {
  std::lock_guard lock(mu_);
  if (spec.count <= 0) return;
  rules_.push_back(std::move(spec));
  armed_ = true;
}

// Latency is kept apart from the rules: setting it neither takes the lock nor arms Take.
void Faults::SetLatency(std::chrono::milliseconds latency) {
  latency_ms_ = latency.count();
}

void Faults::Clear() {
  std::lock_guard lock(mu_);
  rules_.clear();
  armed_ = false;
  latency_ms_ = 0;
}

namespace {

// The reason a real server gives with each code, so that clients classify an
// injected fault as they would the real answer.
std::string_view FaultReason(int code) {
  static constexpr std::pair<int, std::string_view> kReasons[] = {
      {403, "Forbidden"},          {404, "NotFound"},
      {409, "Conflict"},           {422, "Invalid"},
      {429, "TooManyRequests"},    {500, "InternalError"},
      {503, "ServiceUnavailable"},
  };
  for (const auto& [c, reason] : kReasons) {
    if (c == code) return reason;
  }
  // A code missing from the table, such as 418, keeps its number but gets this generic reason.
  return "InternalError";
}

}  // namespace

// The oldest matching rule answers and is used up by one; later rules wait, even if they match
// too.
std::optional<ApiError> Faults::Take(std::string_view verb, std::string_view subresource,
                                     std::string_view path) {
  // Spares requests the lock while there are no rules. A request that runs alongside FailNext may
  // miss the new rule; the rules themselves are read under the lock.
  if (!armed_.load(std::memory_order_relaxed)) return std::nullopt;
  std::lock_guard lock(mu_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    bool verb_ok = it->verbs.empty();
    for (const std::string& v : it->verbs) {
      // "patch/status" matches just that subresource, while a plain "patch" leaves want_sub empty
      // and matches with or without one.
      size_t slash = v.find('/');
      std::string_view want_verb = std::string_view(v).substr(0, slash);
      std::string_view want_sub =
          slash == std::string::npos ? "" : std::string_view(v).substr(slash + 1);
      if (want_verb == verb && (want_sub.empty() || want_sub == subresource)) verb_ok = true;
    }
    // The path matches as a substring anywhere; an empty one matches every request.
    if (!verb_ok || (!it->path.empty() && path.find(it->path) == std::string_view::npos)) continue;
    ApiError err;
    if (it->code == 429) {
      // A 429 carries a wait of at least one second, whereas the other codes pass the value on
      // unchanged.
      err = TooManyRequests(it->retry_after_seconds > 0 ? it->retry_after_seconds : 1);
    } else if (it->code == 503) {
      err = ServiceUnavailable("the server is currently unable to handle the request");
      err.retry_after_seconds = it->retry_after_seconds;
    } else if (it->code == 500) {
      err = InternalError("injected fault");
      err.retry_after_seconds = it->retry_after_seconds;
    } else {
      err = ApiError{it->code,
                     std::string(FaultReason(it->code)),
                     fmt::format("injected fault ({})", it->code),
                     {},
                     it->retry_after_seconds};
    }
    // The error is complete by now, because erasing destroys the rule and invalidates the
    // iterator.
    if (--it->count <= 0) rules_.erase(it);
    armed_ = !rules_.empty();
    return err;
  }
  return std::nullopt;
}

json Faults::ToJSON() const {
  std::lock_guard lock(mu_);
  json rules = json::array();
  for (const FaultSpec& r : rules_) {
    rules.push_back({{"remaining", r.count},
                     {"code", r.code},
                     {"retry_after", r.retry_after_seconds},
                     {"verbs", r.verbs},
                     {"path", r.path}});
  }
  return {{"rules", rules}, {"latency_ms", latency_ms_.load()}};
}

}  // namespace jw::apiserver
