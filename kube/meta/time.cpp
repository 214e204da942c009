#include "kube/meta/time.h"

#include <fmt/format.h>

#include <cctype>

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

// Reads `width` digits at `pos`; -1 when they are not all digits.
int Digits(std::string_view s, std::size_t pos, std::size_t width) {
  if (pos + width > s.size()) return -1;
  int v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    char c = s[pos + i];
    if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
    v = v * 10 + (c - '0');
  }
  return v;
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
  auto bad = [&] { return Fail(Errorf("invalid RFC 3339 time \"{}\"", s)); };
  int year = Digits(s, 0, 4), month = Digits(s, 5, 2), day = Digits(s, 8, 2);
  int hour = Digits(s, 11, 2), minute = Digits(s, 14, 2), second = Digits(s, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || s[4] != '-' ||
      s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return bad();
  }
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return bad();
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) ++pos, ++digits;
    if (digits == 0) return bad();
  }
  seconds offset{0};
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = Digits(s, pos + 1, 2), om = Digits(s, pos + 4, 2);
    if (oh < 0 || om < 0 || s[pos + 3] != ':' || oh > 23 || om > 59) return bad();
    offset = hours{oh} + minutes{om};
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  sys_seconds at = sys_days(ymd) + hours{hour} + minutes{minute} + seconds{second} - offset;
  return Time(at);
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
