#include "kube/meta/time.h"

#include <fmt/format.h>

#include <cctype>

#include "utils/time/rfc3339.h"

namespace jw::kube::meta {

namespace {

using namespace std::chrono;

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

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
  Civil c = at_ ? ToCivil(*at_) : Civil{1, 1, 1, 0, 0, 0};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} +0000 UTC", c.year, c.month, c.day,
                     c.hour, c.minute, c.second);
}

Result<Time> Time::Parse(std::string_view s) {
  auto at = ParseRFC3339(s);
  if (!at) return Fail(at.error());
  return Time(floor<seconds>(*at));
}

}  // namespace jw::kube::meta

namespace jw::record {

Result<void> Codec<kube::meta::Time>::Read(Reader& r, Time& t) {
  std::string text;
  if (auto ok = r.ReadString(text); !ok) return ok;
  auto parsed = Time::Parse(text);
  if (!parsed) return Fail(parsed.error());
  t = *parsed;
  return {};
}

}  // namespace jw::record
