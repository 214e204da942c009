/*
 * Turns timestamp text into a UTC point in time, reading it from left to right. The first 19
 * characters sit at fixed positions; after them a cursor passes the optional fraction and the
 * zone, and must stop exactly at the end of the text. The range is checked in whole seconds before
 * the fraction is added.
 */
#include "utils/time/rfc3339.h"

#include <cctype>

namespace jw {
namespace {

using namespace std::chrono;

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

Result<sys_time<nanoseconds>> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("invalid RFC 3339 time \"{}\"", s)); };
  // Nineteen characters of date and time plus at least one for the zone; the fixed indexes below
  // rely on this.
  if (s.size() < 20) return bad();
  int year = Digits(s, 0, 4), month = Digits(s, 5, 2), day = Digits(s, 8, 2);
  int hour = Digits(s, 11, 2), minute = Digits(s, 14, 2), second = Digits(s, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || s[4] != '-' ||
      s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return bad();
  }
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // Second 60 is accepted for leap seconds and carries over: 23:59:60 becomes 00:00:00 of the next
  // day.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return bad();
  std::size_t pos = 19;
  nanoseconds fraction{0};
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    long long scale = 1'000'000'000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      // ".25" adds 2 * 100'000'000 and 5 * 10'000'000 ns. Digits after the ninth are read but
      // dropped.
      if (scale > 1) {
        scale /= 10;
        fraction += nanoseconds((s[pos] - '0') * scale);
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  seconds offset{0};
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = Digits(s, pos + 1, 2), om = Digits(s, pos + 4, 2);
    // s[pos + 3] is read only after both Digits calls succeeded, which proves the text reaches
    // that far.
    if (oh < 0 || om < 0 || s[pos + 3] != ':' || oh > 23 || om > 59) return bad();
    offset = hours{oh} + minutes{om};
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  const sys_seconds whole =
      sys_days(ymd) + hours{hour} + minutes{minute} + seconds{second} - offset;
  // Nanoseconds since 1970 reach from 1677 to 2262: a time outside is refused
  // rather than wrapped around.
  constexpr sys_seconds kEarliest = ceil<seconds>(sys_time<nanoseconds>::min()) + seconds{1};
  // The one-second margin leaves room to add up to 999'999'999 ns without overflow.
  constexpr sys_seconds kLatest = floor<seconds>(sys_time<nanoseconds>::max()) - seconds{1};
  if (whole < kEarliest || whole > kLatest) {
    return Fail(Errorf("RFC 3339 time \"{}\" is out of range", s));
  }
  return time_point_cast<nanoseconds>(whole) + fraction;
}

}  // namespace jw
