/*
 * Converts between duration text and nanoseconds. ParseDuration consumes a view from the front,
 * one number and unit at a time, and adds up an unsigned magnitude; the sign is applied at the
 * end, because the negative range reaches one further than the positive. DurationText works on an
 * unsigned magnitude too, with one unit below a second and hours, minutes and seconds from there
 * on.
 */
#include "utils/time/duration.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

namespace jw {
namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // one past the largest int64

Error Invalid(std::string_view original) {
  return Errorf("time: invalid duration \"{}\"", original);
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The leading digits of `s` as a number; nothing on overflow.
std::optional<uint64_t> LeadingInt(std::string_view& s) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Tested before multiplying, so x * 10 + 9 cannot wrap. 9223372036854775809 passes this test
    // at its last digit and fails the one below.
    if (x > kLimit / 10) return std::nullopt;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// The leading digits of a fraction; digits past the precision are dropped.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Digits that no longer fit are still walked over, so that the unit comes next in `s`.
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    // x and scale advance together: "25" gives x = 25 and scale = 100.
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::optional<uint64_t> UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  // The micro sign (U+00B5) and the Greek letter mu (U+03BC) look alike, and both are accepted.
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return std::nullopt;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view original = text;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "-0" and "+0" end here too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Fail(Invalid(original));

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(Invalid(original));
    // LeadingInt answers 0 when there are no digits, so only the change in size tells ".5s" from
    // "0.5s", and ".s" can be refused.
    size_t before = s.size();
    auto whole = LeadingInt(s);
    if (!whole) return Fail(Invalid(original));
    uint64_t v = *whole;
    bool has_whole = before != s.size();

    uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      LeadingFraction(s, fraction, scale);
      has_fraction = before != s.size();
    }
    if (!has_whole && !has_fraction) return Fail(Invalid(original));

    // A unit runs up to the next digit or dot: "1m30s" yields "m" and leaves "30s". A space
    // becomes part of the unit.
    size_t unit_len = 0;
    while (unit_len < s.size() && s[unit_len] != '.' && !IsDigit(s[unit_len])) ++unit_len;
    if (unit_len == 0) return Fail(Errorf("time: missing unit in duration \"{}\"", original));
    std::string_view unit_text = s.substr(0, unit_len);
    s.remove_prefix(unit_len);
    auto unit = UnitNanos(unit_text);
    if (!unit) {
      return Fail(Errorf("time: unknown unit \"{}\" in duration \"{}\"", unit_text, original));
    }

    // Dividing the limit avoids an overflowing product: for hours the quotient is 2562047, so
    // 2562048h is refused.
    if (v > kLimit / *unit) return Fail(Invalid(original));
    v *= *unit;
    if (fraction > 0) {
      // For "2.5s" this adds 5 * (1e9 / 10) = 500000000. The cast drops what is below a
      // nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(fraction) *
                                 (static_cast<double>(*unit) / scale));
      if (v > kLimit) return Fail(Invalid(original));
    }
    total += v;
    if (total > kLimit) return Fail(Invalid(original));
  }
  if (negative) {
    // A magnitude of 2^63 has no positive int64 to negate, so the minimum is named directly.
    return std::chrono::nanoseconds(total == kLimit ? INT64_MIN : -static_cast<int64_t>(total));
  }
  if (total > kLimit - 1) return Fail(Invalid(original));
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating the smallest int64 would overflow, so one is added first and restored after: -5 gives
  // 4 + 1.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t value, uint64_t unit) {
    std::string s = std::to_string(value / unit);
    uint64_t rest = value % unit;
    if (rest == 0) return s;
    // Padded to the number of zeros in the unit: a rest of 4000000 out of 1e9 becomes "004000000",
    // then "004".
    std::string digits = fmt::format("{:0{}}", rest, std::to_string(unit).size() - 1);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return s + "." + digits;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000) + "µs";
  if (u < 1000000000) return sign + frac(u, 1000000) + "ms";
  std::string out = sign;
  uint64_t total_seconds = u / 1000000000;
  uint64_t hours = total_seconds / 3600;
  uint64_t minutes = (total_seconds % 3600) / 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Minutes follow hours even when zero: 3600 seconds gives "1h0m0s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += frac(u % 60000000000ULL, 1000000000) + "s";
  return out;
}

}  // namespace jw
