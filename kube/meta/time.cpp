/*
 * Converts a Time to and from its outside forms: the RFC 3339 text used in JSON, the debug text,
 * and the protobuf message with seconds and nanos. Both text forms go through ToCivil, which
 * splits a second count into calendar fields. The codec reads JSON through Time::Parse and
 * protobuf through Timestamp. The zero time is an empty optional, not a second count, so each
 * direction handles it before or apart from the arithmetic.
 */
#include "kube/meta/time.h"

#include <fmt/format.h>

#include <cctype>

#include "utils/record/proto.h"
#include "utils/time/rfc3339.h"

namespace jw::kube::meta {

namespace {

using namespace std::chrono;

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

// Rounds down to the day, so the rest is never negative, even before 1970: second -1 gives day
// 1969-12-31 and a rest of 86399 s, which is 23:59:59.
Civil ToCivil(sys_seconds at) {
  sys_days day = floor<days>(at);
  year_month_day ymd(day);
  hh_mm_ss<seconds> hms(at - day);
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          static_cast<unsigned>(hms.hours().count()),
          static_cast<unsigned>(hms.minutes().count()),
          static_cast<unsigned>(hms.seconds().count())};
}

}  // namespace

Time Time::Now() {
  return Time(floor<seconds>(system_clock::now()));
}

std::string Time::RFC3339() const {
  if (!at_) return {};
  Civil c = ToCivil(*at_);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string Time::Text() const {
  // The zero time has no second count to split, so its year 1 fields are given directly.
  Civil c = at_ ? ToCivil(*at_) : Civil{1, 1, 1, 0, 0, 0};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} +0000 UTC", c.year, c.month, c.day,
                     c.hour, c.minute, c.second);
}

Result<Time> Time::Parse(std::string_view s) {
  auto at = ParseRFC3339(s);
  if (!at) return Fail(at.error());
  // Rounds towards the past, not towards zero: half a second before the epoch becomes second -1.
  return Time(floor<seconds>(*at));
}

}  // namespace jw::kube::meta

namespace jw::record {

Result<void> Codec<kube::meta::Time>::Read(Reader& r, Time& t) {
  std::string text;
  if (auto ok = r.ReadString(text); !ok) return ok;
  auto parsed = Time::Parse(text);
  if (!parsed) return Fail(parsed.error());
  // Assigned only after both steps succeed, so a failed read leaves the caller's value as it was.
  t = *parsed;
  return {};
}

}  // namespace jw::record

namespace jw::record {

namespace {

// The platform's protobuf form of a time.
struct Timestamp {
  std::int64_t Seconds = 0;
  std::int32_t Nanos = 0;

  static constexpr std::string_view kRecordName = "Timestamp";
  static constexpr auto Fields() {
    return std::tuple(Field("Seconds", "seconds", &Timestamp::Seconds).Tag(1),
                      Field("Nanos", "nanos", &Timestamp::Nanos).Tag(2));
  }
};
// Keeps a set time of exactly 1970 apart from the zero time: its zero seconds are still written,
// so the body is not empty.
constexpr bool ProtoWritesZero(const Timestamp*) {
  return true;
}

// The platform's zero time (year 1) as seconds since the Unix epoch.
constexpr std::int64_t kZeroTimeSeconds = -62135596800;

// Callers must rule out the zero time first, since UnixSeconds gives 0 for it and the result would
// mean 1970.
Timestamp ToTimestamp(const kube::meta::Time& t) {
  return Timestamp{t.UnixSeconds(), 0};
}

}  // namespace

std::size_t Codec<kube::meta::Time>::ProtoSize(const Time& t) {
  return t.IsZero() ? 0 : proto::Size(ToTimestamp(t));
}

// Must make the same zero-time choice as ProtoSize, or the announced length would not match the
// bytes written.
char* Codec<kube::meta::Time>::ProtoWrite(char* end, const Time& t) {
  return t.IsZero() ? end : proto::detail::WriteBody(end, ToTimestamp(t));
}

Result<void> Codec<kube::meta::Time>::ProtoRead(std::string_view body, Time& t, int depth) {
  if (body.empty()) {
    t = Time();
    return {};
  }
  // A body without a seconds field leaves the default 0, which is read as 1970.
  Timestamp ts;
  if (auto ok = proto::detail::ReadBody(body, ts, depth); !ok) return ok;
  // Whole seconds only, as in the JSON form.
  t = ts.Seconds == kZeroTimeSeconds ? Time() : Time::Unix(ts.Seconds);
  return {};
}

}  // namespace jw::record
