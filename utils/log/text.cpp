#include "utils/log/text.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>

namespace jw::log {

Value Value::Group(Attrs attrs) {
  Value v;
  v.kind_ = Kind::Group;
  v.data_ = std::shared_ptr<const Attrs>(std::make_shared<Attrs>(std::move(attrs)));
  return v;
}

Value Value::Map(Attrs entries) {
  Value v;
  v.kind_ = Kind::Map;
  v.data_ = std::shared_ptr<const Attrs>(std::make_shared<Attrs>(std::move(entries)));
  return v;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

namespace {

// Go-style duration text: "1h2m3.5s", "250ms", "0s".
std::string DurationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t value, uint64_t unit) {
    std::string s = std::to_string(value / unit);
    uint64_t rest = value % unit;
    if (rest == 0) return s;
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
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += frac(u % 60000000000ULL, 1000000000) + "s";
  return out;
}

}  // namespace

void AppendValueText(std::string& out, const Value& value, bool quote_strings) {
  switch (value.kind()) {
    case Value::Kind::Null: out += "<nil>"; break;
    case Value::Kind::String:
      if (quote_strings && NeedsQuoting(value.AsString())) {
        AppendQuoted(out, value.AsString());
      } else {
        out += value.AsString();
      }
      break;
    case Value::Kind::Int: out += std::to_string(value.AsInt()); break;
    case Value::Kind::Uint: out += std::to_string(value.AsUint()); break;
    case Value::Kind::Double: out += fmt::format("{}", value.AsDouble()); break;
    case Value::Kind::Bool: out += value.AsBool() ? "true" : "false"; break;
    case Value::Kind::Duration: out += DurationText(value.AsDuration()); break;
    case Value::Kind::Time: {
      std::time_t t = std::chrono::system_clock::to_time_t(value.AsTime());
      std::tm local{};
      localtime_r(&t, &local);
      out += fmt::format("{:%Y-%m-%dT%H:%M:%S%z}", local);
      break;
    }
    case Value::Kind::Error:
      if (quote_strings && NeedsQuoting(value.AsError().Message())) {
        AppendQuoted(out, value.AsError().Message());
      } else {
        out += value.AsError().Message();
      }
      break;
    case Value::Kind::List: {
      std::string inner = "[";
      bool first = true;
      for (const Value& item : value.AsList()) {
        if (!first) inner += ' ';
        first = false;
        AppendValueText(inner, item, false);
      }
      inner += ']';
      if (quote_strings && NeedsQuoting(inner)) {
        AppendQuoted(out, inner);
      } else {
        out += inner;
      }
      break;
    }
    case Value::Kind::Map:
    case Value::Kind::Group: {
      std::string inner = "map[";
      bool first = true;
      for (const Attr& a : value.AsAttrs()) {
        if (!first) inner += ' ';
        first = false;
        inner += a.key;
        inner += ':';
        AppendValueText(inner, a.value, false);
      }
      inner += ']';
      if (quote_strings && NeedsQuoting(inner)) {
        AppendQuoted(out, inner);
      } else {
        out += inner;
      }
      break;
    }
  }
}

void AppendTextAttrs(std::string& out, std::string_view prefix, const Attrs& attrs) {
  for (const Attr& a : attrs) {
    if (a.value.kind() == Value::Kind::Group) {
      if (a.value.AsAttrs().empty()) continue;
      std::string nested(prefix);
      if (!a.key.empty()) nested += a.key + ".";
      AppendTextAttrs(out, nested, a.value.AsAttrs());
      continue;
    }
    out += ' ';
    out += prefix;
    out += a.key;
    out += '=';
    AppendValueText(out, a.value);
  }
}

}  // namespace jw::log
