// Time: a Kubernetes timestamp with second precision, UTC.
//
// JSON form: RFC 3339 text "2026-12-13T22:55:32Z"; null or absent is the
// zero time. Decoding accepts fractions and offsets and truncates to whole
// seconds in UTC. The debug text is the platform's "2026-12-13 22:55:32
// +0000 UTC" form ("0001-01-01 00:00:00 +0000 UTC" for the zero time).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error/error.h"
#include "utils/record/record.h"

namespace jw::kube::meta {

class Time {
 public:
  Time() = default;  // the zero time
  explicit Time(std::chrono::sys_seconds at) : at_(at) {}

  static Time Now();
  static Time Unix(std::int64_t seconds) {
    return Time(std::chrono::sys_seconds{std::chrono::seconds{seconds}});
  }
  static Result<Time> Parse(std::string_view rfc3339);

  bool IsZero() const { return !at_.has_value(); }
  // Seconds since the Unix epoch; 0 for the zero time.
  std::int64_t UnixSeconds() const { return at_ ? at_->time_since_epoch().count() : 0; }
  std::chrono::sys_seconds TimePoint() const { return at_.value_or(std::chrono::sys_seconds{}); }

  // "2026-12-13T22:55:32Z"; empty for the zero time.
  std::string RFC3339() const;
  // "2026-12-13 22:55:32 +0000 UTC".
  std::string Text() const;

  friend bool operator==(const Time&, const Time&) = default;
  friend auto operator<=>(const Time& a, const Time& b) {
    return a.UnixSecondsOrMin() <=> b.UnixSecondsOrMin();
  }

 private:
  std::int64_t UnixSecondsOrMin() const {
    return at_ ? at_->time_since_epoch().count() : INT64_MIN;
  }
  std::optional<std::chrono::sys_seconds> at_;
};

}  // namespace jw::kube::meta

template <>
struct jw::record::Codec<jw::kube::meta::Time> {
  using Time = jw::kube::meta::Time;
  static constexpr bool kReadsNull = false;
  static std::string Name() { return "Time"; }
  static bool Empty(const Time& t) { return t.IsZero(); }
  static void Write(Writer& w, const Time& t) {
    if (t.IsZero()) {
      w.Null();
    } else {
      w.String(t.RFC3339());
    }
  }
  static Result<void> Read(Reader& r, Time& t);
  static void Text(std::string& out, const Time& t) { out += t.Text(); }
  // protobuf: the platform's message Timestamp {seconds = 1, nanos = 2}; the zero time is empty
  static std::size_t ProtoSize(const Time& v);
  static char* ProtoWrite(char* end, const Time& v);
  static Result<void> ProtoRead(std::string_view body, Time& v, int depth);
  static nlohmann::json Schema() { return {{"type", "string"}, {"format", "date-time"}}; }
};
