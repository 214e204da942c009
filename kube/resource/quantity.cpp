/*
 * Parses, prints, compares and serialises fixed-point amounts. Parse gathers digits into a
 * mantissa and a scale, folds in the suffix or exponent, lets the constructor limit the precision
 * and strips trailing zeros; String goes the other way and picks a suffix for the scale. Binary
 * factors are multiplied into the mantissa, so the scale is a power of ten in each family and
 * comparison can ignore the format. The JSON and protobuf codecs go through String and Parse and
 * so share their limits.
 */
#include "kube/resource/quantity.h"

#include <algorithm>
#include <array>
#include <limits>

#include "utils/record/proto.h"

namespace jw::kube::resource {

namespace {

constexpr int kMinScale = -9;  // nano
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct Suffix {
  std::string_view text;
  Format format;
  int base10;  // power of ten (decimal) or of 1024 (binary)
};

// Parse matches the whole suffix, so "M" and "Mi" cannot be confused and the order of entries does
// not matter. An empty suffix never reaches this table.
constexpr std::array kSuffixes{
    Suffix{"Ki", Format::kBinarySI, 1},  Suffix{"Mi", Format::kBinarySI, 2},
    Suffix{"Gi", Format::kBinarySI, 3},  Suffix{"Ti", Format::kBinarySI, 4},
    Suffix{"Pi", Format::kBinarySI, 5},  Suffix{"Ei", Format::kBinarySI, 6},
    Suffix{"n", Format::kDecimalSI, -9}, Suffix{"u", Format::kDecimalSI, -6},
    Suffix{"m", Format::kDecimalSI, -3}, Suffix{"k", Format::kDecimalSI, 3},
    Suffix{"M", Format::kDecimalSI, 6},  Suffix{"G", Format::kDecimalSI, 9},
    Suffix{"T", Format::kDecimalSI, 12}, Suffix{"P", Format::kDecimalSI, 15},
    Suffix{"E", Format::kDecimalSI, 18},
};

std::string_view DecimalSuffix(int exponent) {
  switch (exponent) {
    case -9:
      return "n";
    case -6:
      return "u";
    case -3:
      return "m";
    case 3:
      return "k";
    case 6:
      return "M";
    case 9:
      return "G";
    case 12:
      return "T";
    case 15:
      return "P";
    case 18:
      return "E";
    default:
      return "";
  }
}

// The first factor is passed by value, so out may be the same variable. On overflow out receives
// the wrapped product, which is meaningless as an amount.
bool MulOverflows(std::int64_t a, std::int64_t b, std::int64_t& out) {
  return __builtin_mul_overflow(a, b, &out);
}

// Multiplies by 10^n (n >= 0); false on overflow.
bool Scale10(std::int64_t& v, int n) {
  // A failure leaves v partly scaled and wrapped, so v counts only when the result is true.
  for (int i = 0; i < n; ++i) {
    if (MulOverflows(v, 10, v)) return false;
  }
  return true;
}

// Divides by 10^n rounding away from zero.
std::int64_t DivRoundUp10(std::int64_t v, int n) {
  bool rest = false;
  // Stopping at zero is enough, because further divisions would leave no new remainder. For
  // 10000000001 and n = 1 the quotient is 1000000000 with a rest, which gives 1000000001.
  for (int i = 0; i < n && v != 0; ++i) {
    rest = rest || v % 10 != 0;
    v /= 10;
  }
  if (rest) v += v < 0 ? -1 : 1;
  return v;
}

Error TooLarge(std::string_view text) {
  return Errorf("quantity {:?} is too large", std::string(text));
}

Error NotAQuantity(std::string_view text) {
  return Errorf(
      "quantities must match the regular expression "
      "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$': {:?}",
      std::string(text));
}

}  // namespace

// Raises a scale below -9 to -9, so 1 at scale -10 becomes 1 at scale -9. Trailing zeros stay in
// the mantissa here; only Parse strips them.
Quantity::Quantity(std::int64_t mantissa, int scale, Format format)
    : mantissa_(mantissa), scale_(scale), format_(format) {
  if (scale_ < kMinScale) {
    mantissa_ = DivRoundUp10(mantissa_, kMinScale - scale_);
    scale_ = kMinScale;
  }
}

Result<Quantity> Quantity::Parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return Fail(NotAQuantity(text));
  std::size_t pos = 0;
  bool negative = false;
  // A lone sign passes this step and is refused later for having no digit.
  if (text[pos] == '+' || text[pos] == '-') negative = text[pos++] == '-';
  // Digits with an optional point; at least one digit.
  std::int64_t mantissa = 0;
  int scale = 0;
  bool any_digit = false, point = false, dropped = false;
  for (; pos < text.size(); ++pos) {
    char c = text[pos];
    // A second point fails this test and ends the digits below. In "1.2.3" the rest, ".3", is then
    // looked up as a suffix and refused.
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    any_digit = true;
    // Up to this limit, mantissa * 10 + 9 still fits in 64 bits, with room left for the increment
    // that rounds a dropped fraction.
    if (mantissa > (kMax - 9) / 10) {
      // Digits beyond 18 significant ones: keep the magnitude; a dropped
      // fraction rounds the amount up below.
      if (!point) ++scale;
      dropped = dropped || (point && c != '0');
      continue;
    }
    mantissa = mantissa * 10 + (c - '0');
    // Each fraction digit kept lowers the scale by one: "1.5" becomes 15 at scale -1.
    if (point) --scale;
  }
  if (!any_digit) return Fail(NotAQuantity(text));
  if (dropped) ++mantissa;
  std::string_view suffix = text.substr(pos);
  Format format = Format::kDecimalSI;
  // An 'e' or 'E' starts an exponent only when a sign or digit follows. "1E" and "1Ei" therefore
  // go to the suffix table, and "1e" is refused there.
  if (!suffix.empty() && (suffix[0] == 'e' || suffix[0] == 'E') &&
      (suffix.size() > 1 &&
       (suffix[1] == '-' || suffix[1] == '+' || (suffix[1] >= '0' && suffix[1] <= '9')))) {
    std::string_view digits = suffix.substr(1);
    bool neg_exp = false;
    if (digits[0] == '-' || digits[0] == '+') {
      neg_exp = digits[0] == '-';
      digits.remove_prefix(1);
    }
    // At most three digits keep the exponent within 999, so the int sums below cannot overflow.
    if (digits.empty() || digits.size() > 3 ||
        !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
      return Fail(NotAQuantity(text));
    }
    int exp = 0;
    for (char c : digits) exp = exp * 10 + (c - '0');
    scale += neg_exp ? -exp : exp;
    format = Format::kDecimalExponent;
  } else if (!suffix.empty()) {
    auto it = std::ranges::find(kSuffixes, suffix, &Suffix::text);
    if (it == kSuffixes.end()) return Fail(NotAQuantity(text));
    format = it->format;
    if (format == Format::kBinarySI) {
      // m * 10^s * 1024^k: the power of two goes into the mantissa.
      std::int64_t factor = std::int64_t{1} << (10 * it->base10);
      // A fraction keeps its negative scale: "1.5Gi" is 15 * 2^30 = 16106127360 at scale -1, which
      // normalises to 1610612736 at scale 0.
      if (scale < 0) {
        if (MulOverflows(mantissa, factor, mantissa)) return Fail(TooLarge(text));
      } else {
        if (!Scale10(mantissa, scale) || MulOverflows(mantissa, factor, mantissa)) {
          return Fail(TooLarge(text));
        }
        scale = 0;
      }
    } else {
      scale += it->base10;
    }
  }
  // Even a mantissa of 1 at scale 37 would need 10^19 beside the largest suffix, more than a
  // signed 64-bit integer holds.
  if (scale > 18 + 18) return Fail(TooLarge(text));
  Quantity q(negative ? -mantissa : mantissa, scale, format);
  // Normalise: no trailing zeros in the mantissa, so equal amounts compare
  // field by field and printing needs no search.
  while (q.mantissa_ != 0 && q.mantissa_ % 10 == 0) {
    q.mantissa_ /= 10;
    ++q.scale_;
  }
  // Gives zero a single scale, whatever suffix it was written with.
  if (q.mantissa_ == 0) q.scale_ = 0;
  // Amounts must stay printable with at most 10^18 folded into the suffix.
  std::int64_t check = q.mantissa_;
  // "100E" is normalised to 1 at scale 20, so the check multiplies by 10^2 and passes.
  if (q.scale_ > 18 && !Scale10(check, q.scale_ - 18)) return Fail(TooLarge(text));
  return q;
}

Quantity Quantity::MustParse(std::string_view text) {
  auto q = Parse(text);
  return q ? *q : Quantity();
}

std::string Quantity::String() const {
  if (mantissa_ == 0) return "0";
  std::int64_t m = mantissa_;
  int s = scale_;
  Format format = format_;
  if (format == Format::kBinarySI) {
    std::int64_t whole = m;
    // Fails for a fraction, and also when the whole number does not fit in 64 bits; both cases
    // print in the decimal family.
    bool exact = s >= 0 && Scale10(whole, s);
    if (!exact || (whole > -1024 && whole < 1024)) {
      format = Format::kDecimalSI;
    } else {
      int k = 0;
      // 1610612736 divides by 1024 twice, leaving 1536 and k = 2, hence "1536Mi".
      while (k < 6 && whole % 1024 == 0) {
        whole /= 1024;
        ++k;
      }
      static constexpr std::array<std::string_view, 7> kBinary{"",   "Ki", "Mi", "Gi",
                                                               "Ti", "Pi", "Ei"};
      return std::to_string(whole) + std::string(kBinary[k]);
    }
  }
  // Largest multiple of three not above the scale, at most 18.
  int e = s >= 0 ? (s / 3) * 3 : -((-s + 2) / 3) * 3;
  e = std::min(e, 18);
  Scale10(m, s - e);
  std::string out = std::to_string(m);
  if (format == Format::kDecimalExponent) {
    if (e != 0) out += "e" + std::to_string(e);
  } else {
    out += DecimalSuffix(e);
  }
  return out;
}

std::int64_t Quantity::Value() const {
  if (scale_ >= 0) {
    std::int64_t v = mantissa_;
    // An amount too large for 64 bits is clamped to the limit on its side of zero.
    return Scale10(v, scale_) ? v : (mantissa_ < 0 ? INT64_MIN : kMax);
  }
  return DivRoundUp10(mantissa_, -scale_);
}

std::int64_t Quantity::MilliValue() const {
  // Raising the scale by three multiplies by 1000: 15 at scale -1 becomes 15 at scale 2, which is
  // 1500.
  return Quantity(mantissa_, scale_ + 3, format_).Value();
}

std::strong_ordering operator<=>(const Quantity& a, const Quantity& b) {
  auto sign = [](std::int64_t v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); };
  // Differing signs settle the order, so the digit comparison below only sees two nonzero amounts
  // of one sign.
  if (sign(a.mantissa_) != sign(b.mantissa_)) return sign(a.mantissa_) <=> sign(b.mantissa_);
  if (a.mantissa_ == 0) return std::strong_ordering::equal;
  // Same sign: compare magnitudes as digit strings at their decimal exponent.
  auto digits = [](std::int64_t v) {
    // Adding one before negating keeps INT64_MIN from overflowing.
    auto magnitude =
        v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
    return std::to_string(magnitude);
  };
  std::string da = digits(a.mantissa_), db = digits(b.mantissa_);
  // Digit count plus scale places the leading digit, and the larger place wins. For 1Ki and 1k
  // both give 4, so the digits decide: "1024" against "1" padded to "1000".
  int ea = static_cast<int>(da.size()) + a.scale_, eb = static_cast<int>(db.size()) + b.scale_;
  std::strong_ordering magnitude = ea <=> eb;
  if (magnitude == 0) {
    da.resize(std::max(da.size(), db.size()), '0');
    db.resize(da.size(), '0');
    int c = da.compare(db);
    magnitude = c <=> 0;
  }
  // Among negative amounts the larger magnitude is the smaller value, so the order is reversed.
  if (a.mantissa_ < 0) return 0 <=> magnitude;
  return magnitude;
}

}  // namespace jw::kube::resource

namespace jw::record {

Result<void> Codec<kube::resource::Quantity>::Read(Reader& r, kube::resource::Quantity& q) {
  std::string text;
  // A JSON number goes through the same Parse as a string, so 2048 and "2048" give the same
  // amount.
  if (r.Peek() == JsonKind::kNumber) {
    auto number = r.ReadNumber();
    if (!number) return Fail(number.error());
    text = *number;
  } else if (auto ok = r.ReadString(text); !ok) {
    return ok;
  }
  auto parsed = kube::resource::Quantity::Parse(text);
  if (!parsed) return Fail(parsed.error());
  // Assigned only after a successful parse, so bad text leaves the old amount in place.
  q = *parsed;
  return {};
}

}  // namespace jw::record

namespace jw::record {

namespace {

// The platform's protobuf form of a quantity: its canonical text.
struct QuantityMessage {
  std::string String;

  static constexpr std::string_view kRecordName = "Quantity";
  static constexpr auto Fields() {
    return std::tuple(Field("String", "string", &QuantityMessage::String).Tag(1));
  }
};
constexpr bool ProtoWritesZero(const QuantityMessage*) {
  return true;
}

}  // namespace

std::size_t Codec<kube::resource::Quantity>::ProtoSize(const Quantity& q) {
  // ProtoWrite renders the text again, so q must not change between the two calls or the size
  // would no longer match.
  return proto::Size(QuantityMessage{q.String()});
}

char* Codec<kube::resource::Quantity>::ProtoWrite(char* end, const Quantity& q) {
  return proto::detail::WriteBody(end, QuantityMessage{q.String()});
}

Result<void> Codec<kube::resource::Quantity>::ProtoRead(std::string_view body, Quantity& q,
                                                        int depth) {
  QuantityMessage m;
  if (auto ok = proto::detail::ReadBody(body, m, depth); !ok) return ok;
  // Parse refuses empty text, so an empty string in the message is an error rather than zero.
  auto parsed = kube::resource::Quantity::Parse(m.String);
  if (!parsed) return Fail(parsed.error());
  q = *parsed;
  return {};
}

}  // namespace jw::record
