// The control endpoints under /emulator/: request counts, fault rules, dropped watches
// and an expired event window, for tests and benchmarks that drive the emulator from
// outside its process.
#include <fmt/format.h>

#include "tools/apiserver/server_impl.h"

namespace jw::apiserver {

using nlohmann::json;

json RequestCounts::ToJSON() const {
  return {{"by_verb", by_verb}, {"total", total}, {"failed", failed}, {"injected", injected}};
}

// Reads the counters one after another with no common lock, so a snapshot taken while requests are
// running may show a verb and the total at slightly different moments.
RequestCounts Server::Impl::Counts() const {
  RequestCounts c;
  for (int v = 0; v < kVerbCount; ++v) {
    // A verb that was not seen gets no entry, so readers of by_verb must take a missing key as
    // zero.
    if (uint64_t n = counts_[v].load()) c.by_verb[std::string(kVerbNames[v])] = n;
  }
  c.total = total_;
  c.failed = failed_;
  c.injected = injected_;
  return c;
}

void Server::Impl::ResetCounts() {
  for (auto& c : counts_) c = 0;
  total_ = failed_ = injected_ = 0;
}

void Server::Impl::ServeEmulator(const httplib::Request& req, httplib::Response& res,
                                 std::string_view what) {
  if (what == "stats" && req.method == "GET") {
    json body = Counts().ToJSON();
    body["resourceVersion"] = store_->ResourceVersion();
    body["watchers"] = store_->WatcherCount();
    return Reply(res, 200, body.dump());
  }
  if (what == "stats" && req.method == "DELETE") {
    ResetCounts();
    return Reply(res, 200, "{}");
  }
  if (what == "faults" && req.method == "GET") return Reply(res, 200, faults_.ToJSON().dump());
  if (what == "faults" && req.method == "DELETE") {
    faults_.Clear();
    return Reply(res, 200, faults_.ToJSON().dump());
  }
  if (what == "faults" && req.method == "POST") {
    // With exceptions turned off, malformed text parses to a discarded value, which is no object
    // either, so both cases end in the same error.
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return ReplyError(res, BadRequest("body must be a JSON object"));
    try {
      if (body.contains("latency_ms")) {
        faults_.SetLatency(std::chrono::milliseconds(body["latency_ms"].get<int64_t>()));
      }
      if (body.contains("fail_next")) {
        FaultSpec spec;
        spec.count = body["fail_next"].get<int>();
        // Only fail_next is required. {"fail_next": 1} alone arms one failure with code 500, no
        // retry delay and empty verb and path filters.
        spec.code = body.value("code", 500);
        spec.retry_after_seconds = body.value("retry_after", 0);
        spec.verbs = body.value("verbs", std::vector<std::string>{});
        spec.path = body.value("path", "");
        faults_.FailNext(std::move(spec));
      }
    } catch (const json::exception& e) {
      // get and value throw on a wrong type, for example "fail_next": "two"; the catch turns that
      // into a client error.
      return ReplyError(res, BadRequest(fmt::format("invalid fault: {}", e.what())));
    }
    return Reply(res, 200, faults_.ToJSON().dump());
  }
  if (what == "drop-watches" && req.method == "POST") {
    // Counted before the close, since the closed watchers could no longer be counted after it.
    size_t n = store_->WatcherCount();
    store_->CloseWatchers(WatchEnd::Dropped);
    return Reply(res, 200, json{{"dropped", n}}.dump());
  }
  if (what == "expire-window" && req.method == "POST") {
    store_->ExpireWindow();
    return Reply(res, 200, json{{"resourceVersion", store_->ResourceVersion()}}.dump());
  }
  // Also reached by a known name with another method, such as GET on drop-watches.
  ReplyError(res, PathNotFound());
}

}  // namespace jw::apiserver
