/*
 * Renders log records as key=value text, coloured text or JSON and writes each under a lock to a
 * file descriptor. Handle formats the whole record through the derived class's Format, then hands
 * it to the Target, which handlers derived from one another share together with its mutex. Adding
 * attributes or groups copies the handler: attributes are rendered once into the copy's rendered_
 * text, which Format inserts between the message and the record's own attributes, while groups
 * affect just what is added later.
 */
#include "utils/log/handler.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <iterator>
#include <mutex>
#include <string_view>
#include <vector>

#include "utils/log/text.h"

namespace jw::log {
namespace {

constexpr std::string_view kFaint = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBrightRed = "\x1b[91m";  // colour 9
constexpr std::string_view kBrightGreen = "\x1b[92m";
constexpr std::string_view kBrightYellow = "\x1b[93m";
constexpr std::string_view kBrightMagenta = "\x1b[95m";  // colour 13

// Where a handler and every handler derived from it write.
class Target {
 public:
  explicit Target(int fd) : fd_(fd) {}
  void WriteLine(std::string_view line) {
    // Held for the whole line, so lines from threads sharing this target do not mix.
    std::lock_guard lock(mutex_);
    WriteAll(fd_, line);
  }

 private:
  const int fd_;
  std::mutex mutex_;
};

bool HasSource(const Record& r) {
  return r.source.line() != 0;
}

void AppendInt(std::string& out, int64_t v) {
  fmt::format_to(std::back_inserter(out), "{}", v);
}

// A per-thread buffer reused for every record, so formatting allocates
// nothing. The flag (trivially destructible, so readable to the very end of
// the thread) tells records logged by later destructors that it is gone.
thread_local bool line_buffer_gone = false;

struct LineBuffer {
  std::string text;
  ~LineBuffer() { line_buffer_gone = true; }
};

// The parts every format shares; `Derived` renders the record (Format),
// attributes added by WithAttrs (AddAttrs) and groups (OpenGroup).
template <typename Derived>
class FormatHandler : public Handler {
 public:
  FormatHandler(int fd, Level min_level)
      : target_(std::make_shared<Target>(fd)), min_level_(min_level) {}

  bool Enabled(Level level) const override { return level >= min_level_; }

  void Handle(const Record& record) const override {
    if (line_buffer_gone) {
      std::string line;
      static_cast<const Derived*>(this)->Format(line, record);
      target_->WriteLine(line);
      return;
    }
    // There is one buffer per thread and per format, as each Derived has its own Handle; the flag
    // is shared, so the first buffer destroyed sends all formats to the branch above.
    thread_local LineBuffer buffer;
    // Above 64 KiB the memory is given back when the next record comes, since clear alone would
    // keep the capacity.
    if (buffer.text.capacity() > 64 * 1024) std::string().swap(buffer.text);  // after a huge one
    buffer.text.clear();
    static_cast<const Derived*>(this)->Format(buffer.text, record);
    target_->WriteLine(buffer.text);
  }

  std::shared_ptr<const Handler> WithAttrs(Attrs attrs) const override {
    // The copy has its own rendered text but points to the same Target; the original stays
    // unchanged, so its other users may keep logging through it.
    auto derived = std::make_shared<Derived>(static_cast<const Derived&>(*this));
    derived->AddAttrs(attrs);
    return derived;
  }

  std::shared_ptr<const Handler> WithGroup(std::string name) const override {
    auto derived = std::make_shared<Derived>(static_cast<const Derived&>(*this));
    // An empty name opens no group and gives a plain copy.
    if (!name.empty()) derived->OpenGroup(std::move(name));
    return derived;
  }

 private:
  std::shared_ptr<Target> target_;
  Level min_level_;
};

// ---- keyvalue ----

void AppendMaybeQuoted(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out += s;
  }
}

class KeyValueHandler final : public FormatHandler<KeyValueHandler> {
 public:
  using FormatHandler::FormatHandler;

  void Format(std::string& out, const Record& r) const {
    out += "time=";
    AppendRFC3339(out, r.time, /*exact_millis=*/true);
    out += " level=";
    out += LevelName(r.level);
    if (HasSource(r)) {
      out += " source=";
      std::string_view file = r.source.file_name();
      if (NeedsQuoting(file)) {
        // File and line go inside one pair of quotes, so that source stays a single value.
        AppendQuoted(out, fmt::format("{}:{}", file, r.source.line()));
      } else {
        out += file;
        out += ':';
        AppendInt(out, r.source.line());
      }
    }
    out += " msg=";
    AppendMaybeQuoted(out, r.message);
    out += rendered_;
    AppendTextAttrs(out, key_prefix_, r.attrs, /*rename_reserved=*/true);
    out += '\n';
  }

  void AddAttrs(const Attrs& attrs) {
    // Rendered with the prefix as it is now: after a=1, group g and b=2 the text is " a=1 g.b=2",
    // because a later group does not reach back.
    AppendTextAttrs(rendered_, key_prefix_, attrs, /*rename_reserved=*/true);
  }
  void OpenGroup(std::string name) { key_prefix_ += name + "."; }

 private:
  std::string rendered_;    // " k=v" of the attributes added with WithAttrs
  std::string key_prefix_;  // "group.inner." for attributes added later
};

// ---- pretty ----

std::string_view LevelColour(Level level) {
  // The two ends are tested first; between them each upper bound is exclusive, so a level just
  // above LevelInfo is still green. Levels between trace and info get no colour.
  if (level <= LevelTrace) return kBrightMagenta;
  if (level >= LevelFatal) return kBrightRed;
  if (level < LevelInfo) return {};
  if (level < LevelWarn) return kBrightGreen;
  if (level < LevelError) return kBrightYellow;
  return kBrightRed;
}

// "dir/file.cpp" of "/src/dir/file.cpp".
std::string_view ShortFile(std::string_view path) {
  size_t last = path.rfind('/');
  // A slash at index 0 has nothing before it, and last - 1 would wrap around.
  if (last == std::string_view::npos || last == 0) return path;
  size_t before = path.rfind('/', last - 1);
  return before == std::string_view::npos ? path : path.substr(before + 1);
}

// Escape sequences are written only when `colour` is set.
struct Palette {
  bool colour = true;
  std::string_view operator()(std::string_view code) const {
    return colour ? code : std::string_view();
  }
};

void AppendPrettyAttrs(std::string& out, std::string_view key_prefix, const Attrs& attrs,
                       Palette paint) {
  for (const Attr& a : attrs) {
    if (a.value.kind() == Value::Kind::Group) {
      if (a.value.AsAttrs().empty()) continue;
      // Members of a group are written flat with a longer prefix: k in group g becomes g.k, and an
      // unnamed group adds nothing to it.
      std::string nested(key_prefix);
      if (!a.key.empty()) nested += a.key + ".";
      AppendPrettyAttrs(out, nested, a.value.AsAttrs(), paint);
      continue;
    }
    out += ' ';
    out += paint(kFaint);
    // Prefix and key are joined before the quoting test, so a name that needs quotes is quoted as
    // a whole.
    std::string key = std::string(key_prefix) + a.key;
    AppendMaybeQuoted(out, key);
    out += '=';
    out += paint(kReset);
    if (a.value.kind() == Value::Kind::Error) {
      out += paint(kBrightRed);
      AppendValueText(out, a.value);
      out += paint(kReset);
    } else {
      AppendValueText(out, a.value);
    }
  }
}

class PrettyHandler final : public FormatHandler<PrettyHandler> {
 public:
  PrettyHandler(int fd, Level min_level, bool colour)
      : FormatHandler(fd, min_level), paint_{colour} {}

  void Format(std::string& out, const Record& r) const {
    out += paint_(kFaint);
    AppendShortTime(out, r.time);
    out += paint_(kReset);
    out += ' ';
    std::string_view colour = paint_(LevelColour(r.level));
    out += colour;
    out += PrettyLevelLabel(r.level);
    // Empty when colours are off or the level has none; a reset would then be a stray escape
    // sequence.
    if (!colour.empty()) out += kReset;
    out += ' ';
    if (HasSource(r)) {
      out += paint_(kFaint);
      out += ShortFile(r.source.file_name());
      out += ':';
      AppendInt(out, r.source.line());
      out += paint_(kReset);
      out += ' ';
    }
    out += r.message;
    out += rendered_;
    AppendPrettyAttrs(out, key_prefix_, r.attrs, paint_);
    out += '\n';
  }

  void AddAttrs(const Attrs& attrs) { AppendPrettyAttrs(rendered_, key_prefix_, attrs, paint_); }
  void OpenGroup(std::string name) { key_prefix_ += name + "."; }

 private:
  Palette paint_;
  std::string rendered_;
  std::string key_prefix_;
};

// ---- json ----

// Whether rendering `attrs` writes anything (empty groups are left out).
bool AnyVisible(const Attrs& attrs) {
  for (const Attr& a : attrs) {
    // A group counts only if something in it does, so a group holding just empty groups is
    // invisible, while a null value is visible.
    if (a.value.kind() != Value::Kind::Group || AnyVisible(a.value.AsAttrs())) return true;
  }
  return false;
}

// Members are rendered with a leading comma except right after an opening
// brace; rendered attributes always follow "msg", so an empty buffer also
// gets the comma.
void AppendSeparator(std::string& out) {
  // An opening brace at the very end can only be structure, since string values end with a quote.
  if (out.empty() || out.back() != '{') out += ',';
}

// Declared early because values and attributes call each other for nested objects.
void AppendJSONAttrs(std::string& out, const Attrs& attrs, bool top_level = false);

void AppendJSONValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "null";
      break;
    case Value::Kind::String:
      AppendJSONString(out, v.AsString());
      break;
    case Value::Kind::Int:
      AppendInt(out, v.AsInt());
      break;
    case Value::Kind::Uint:
      fmt::format_to(std::back_inserter(out), "{}", v.AsUint());
      break;
    case Value::Kind::Double:
      // JSON has no literal for NaN or the infinities, so they are written as strings.
      if (std::isfinite(v.AsDouble())) {
        fmt::format_to(std::back_inserter(out), "{}", v.AsDouble());
      } else {
        out += std::isnan(v.AsDouble()) ? "\"NaN\"" : v.AsDouble() > 0 ? "\"+Inf\"" : "\"-Inf\"";
      }
      break;
    case Value::Kind::Bool:
      out += v.AsBool() ? "true" : "false";
      break;
    case Value::Kind::Duration:
      // A bare number in the duration type's own unit.
      AppendInt(out, v.AsDuration().count());
      break;
    case Value::Kind::Time:
      out += '"';
      AppendRFC3339(out, v.AsTime(), /*exact_millis=*/false);
      out += '"';
      break;
    case Value::Kind::Error:
      AppendJSONString(out, v.AsError().Message());
      break;
    case Value::Kind::Signal:
      AppendInt(out, v.AsSignal());
      break;
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const Value& item : v.AsList()) {
        if (!first) out += ',';
        first = false;
        AppendJSONValue(out, item);
      }
      out += ']';
      break;
    }
    case Value::Kind::Map:
    case Value::Kind::Group:
      out += '{';
      // top_level stays false here: keys inside a nested object cannot collide with the record's
      // own members.
      AppendJSONAttrs(out, v.AsAttrs());
      out += '}';
      break;
  }
}

// `top_level`: the attribute sits beside the record's own members, whose
// keys it must not repeat.
void AppendJSONAttr(std::string& out, const Attr& a, bool top_level) {
  if (a.value.kind() == Value::Kind::Group) {
    if (!AnyVisible(a.value.AsAttrs())) return;
    if (a.key.empty()) {  // an unnamed group adds its members inline
      // Passed on, because the inlined members land at the same level and may still need the
      // prefix.
      AppendJSONAttrs(out, a.value.AsAttrs(), top_level);
      return;
    }
  }
  AppendSeparator(out);
  if (top_level && IsReservedKey(a.key)) {
    AppendJSONString(out, std::string(kReservedKeyPrefix) + a.key);
  } else {
    AppendJSONString(out, a.key);
  }
  out += ':';
  AppendJSONValue(out, a.value);
}

void AppendJSONAttrs(std::string& out, const Attrs& attrs, bool top_level) {
  for (const Attr& a : attrs) AppendJSONAttr(out, a, top_level);
}

void AppendOpenGroup(std::string& out, std::string_view name) {
  AppendSeparator(out);
  AppendJSONString(out, name);
  out += ":{";
}

class JSONHandler final : public FormatHandler<JSONHandler> {
 public:
  using FormatHandler::FormatHandler;

  void Format(std::string& out, const Record& r) const {
    out += R"({"time":")";
    AppendRFC3339(out, r.time, /*exact_millis=*/false);
    out += R"(","level":")";
    out += LevelName(r.level);
    out += '"';
    if (HasSource(r)) {
      out += R"(,"source":{"function":)";
      AppendJSONString(out, r.source.function_name());
      out += R"(,"file":)";
      AppendJSONString(out, r.source.file_name());
      out += R"(,"line":)";
      AppendInt(out, r.source.line());
      out += '}';
    }
    out += R"(,"msg":)";
    AppendJSONString(out, r.message);
    out += rendered_;
    // Counts the braces to close after the attributes: with group g pending and b=1 in the record,
    // open goes from 0 to 1 and the line ends in ,"g":{"b":1}}, the last brace being the record's.
    size_t open = open_groups_;
    if (AnyVisible(r.attrs)) {
      // Groups without attributes of their own appear only when the record
      // has some.
      for (const std::string& name : pending_groups_) AppendOpenGroup(out, name);
      open += pending_groups_.size();
      AppendJSONAttrs(out, r.attrs, /*top_level=*/open == 0);
    }
    out.append(open, '}');
    out += "}\n";
  }

  void AddAttrs(const Attrs& attrs) {
    // With nothing to show, pending groups stay unwritten, so no empty object appears.
    if (!AnyVisible(attrs)) return;
    for (const std::string& name : pending_groups_) AppendOpenGroup(rendered_, name);
    // The braces opened in rendered_ stay open for later attributes; Format closes them, so this
    // count must match them exactly.
    open_groups_ += pending_groups_.size();
    pending_groups_.clear();
    AppendJSONAttrs(rendered_, attrs, /*top_level=*/open_groups_ == 0);
  }
  void OpenGroup(std::string name) { pending_groups_.push_back(std::move(name)); }

 private:
  std::string rendered_;  // members after "msg", groups left open
  size_t open_groups_ = 0;
  std::vector<std::string> pending_groups_;  // named, not yet written
};

}  // namespace

std::string PrettyLevelLabel(Level level) {
  if (level <= LevelTrace) return "TRC";
  if (level >= LevelFatal) return "FTL";
  auto named = [&](const char* label, Level base) {
    // At a base level the label stands alone; otherwise the signed distance follows, so two above
    // LevelInfo, if still below LevelWarn, gives INF+2.
    if (level == base) return std::string(label);
    return fmt::format("{}{:+}", label, level - base);
  };
  if (level < LevelInfo) return named("DBG", LevelDebug);
  if (level < LevelWarn) return named("INF", LevelInfo);
  if (level < LevelError) return named("WRN", LevelWarn);
  return named("ERR", LevelError);
}

std::shared_ptr<const Handler> NewJSONHandler(int fd, Level min_level) {
  return std::make_shared<JSONHandler>(fd, min_level);
}

std::shared_ptr<const Handler> NewKeyValueHandler(int fd, Level min_level) {
  return std::make_shared<KeyValueHandler>(fd, min_level);
}

std::shared_ptr<const Handler> NewPrettyHandler(int fd, Level min_level, bool colour) {
  return std::make_shared<PrettyHandler>(fd, min_level, colour);
}

bool WantsColour(int fd, const char* no_color) {
  // A value that is present but empty does not turn colours off; the descriptor must also be a
  // terminal.
  if (no_color != nullptr && *no_color != '\0') return false;
  return ::isatty(fd) == 1;
}

}  // namespace jw::log
