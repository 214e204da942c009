/*
 * Resolves configuration keys from several sources and converts the results to the type a caller
 * wants. Get is the centre: it takes the first hit among overrides, changed flags, environment
 * variables, the decoded file and flag defaults. The typed getters and AllSettings read through
 * it, and WriteConfigAs saves what AllSettings collects. Keys are lower-cased in overrides, flag
 * bindings and file tables as well as in Get, so look-ups ignore case. File values appear once
 * ReadInConfig has succeeded.
 */
#include "cli/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "cli/codec.h"
#include "utils/fs/fs.h"
#include "utils/strings/strings.h"

namespace jw::cli {

namespace {

// The cast to unsigned char matters: std::toupper is undefined for negative values, which plain
// char can hold for bytes above 127.
std::string Upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// The result has at least one part, so callers may use back(): "a.b" gives {"a", "b"}, "a." gives
// {"a", ""} and an empty key gives {""}. An empty delimiter means that keys are not split.
std::vector<std::string> SplitPath(std::string_view key, std::string_view delimiter) {
  std::vector<std::string> parts;
  if (delimiter.empty()) return {std::string(key)};
  size_t start = 0;
  while (true) {
    auto pos = key.find(delimiter, start);
    // On the last part pos is npos and the count is huge; substr cuts it to the rest of the key.
    parts.emplace_back(key.substr(start, pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + delimiter.size();
  }
  return parts;
}

std::string JoinPath(const std::vector<std::string>& path, size_t begin, size_t end,
                     std::string_view delimiter) {
  std::string out;
  for (size_t i = begin; i < end; ++i) {
    if (i > begin) out += delimiter;
    out += path[i];
  }
  return out;
}

// Looks up a path in nested tables; each table may hold the rest of the path
// flat or split at any delimiter (longest flat part first).
std::optional<Value> SearchPrefixes(const Value& table, const std::vector<std::string>& path,
                                    size_t start, std::string_view delimiter) {
  if (!table.is_object()) return std::nullopt;
  // For a.b.c this tries the entries "a.b.c", "a.b" and "a". If "a.b" is a table without "c", the
  // loop goes on to "a", so a value is found however the file nests it. Null entries count as
  // absent.
  for (size_t end = path.size(); end > start; --end) {
    auto it = table.find(JoinPath(path, start, end, delimiter));
    if (it == table.end() || it->is_null()) continue;
    if (end == path.size()) return *it;
    if (auto found = SearchPrefixes(*it, path, end, delimiter)) return found;
  }
  return std::nullopt;
}

// Collects the full path of each value that is not a table. Lists count as leaves, and an empty
// table adds nothing.
void LeafPaths(const Value& table, const std::string& prefix, std::string_view delimiter,
               std::set<std::string>& out) {
  for (const auto& [key, child] : table.items()) {
    std::string path = prefix.empty() ? key : prefix + std::string(delimiter) + key;
    if (child.is_object()) {
      LeafPaths(child, path, delimiter, out);
    } else {
      out.insert(path);
    }
  }
}

// Lists, tables and null have no scalar text and give an empty string, which GetString then
// returns for them.
std::string ScalarText(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      return v.get<std::string>();
    case Value::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Value::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Value::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Value::value_t::number_float:
      return fmt::format("{}", v.get<double>());
    default:
      return "";
  }
}

}  // namespace

// Texts are read as old, new, old, new; the even count is what keeps texts[i + 1] in range.
Result<Replacer> Replacer::FromPairs(std::span<const std::string> texts) {
  if (texts.size() % 2 != 0) {
    return Fail(fmt::format("odd number of replacer texts: {}", texts.size()));
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  for (size_t i = 0; i < texts.size(); i += 2) pairs.emplace_back(texts[i], texts[i + 1]);
  return Replacer(std::move(pairs));
}

// Scans left to right, and at each position the first pair that matches wins, in the order given.
// Replaced text is not scanned again. With "." to "_", "log.level" becomes "log_level".
std::string Replacer::Replace(std::string_view text) const {
  std::string out;
  size_t i = 0;
  while (true) {
    bool replaced = false;
    for (const auto& [from, to] : pairs_) {
      if (from.empty()) {
        // An empty old text matches at every position, before each character.
        out += to;
        if (i < text.size()) out += text[i];
        ++i;
        replaced = true;
        break;
      }
      if (text.substr(i).starts_with(from)) {
        out += to;
        i += from.size();
        replaced = true;
        break;
      }
    }
    // An empty old text also matches at the end of the text and moves i one past it, which ends
    // the loop: "ab" with "" to "-" gives "-a-b-".
    if (i > text.size()) break;
    if (!replaced) {
      if (i == text.size()) break;
      out += text[i++];
    }
  }
  return out;
}

std::string SupportedExtsText() {
  return fmt::format("{}", fmt::join(kSupportedExts, ", "));
}

Store::Store(std::string delimiter, Replacer env_replacer)
    : delimiter_(std::move(delimiter)), env_replacer_(std::move(env_replacer)) {}

// Replacement comes before upper-casing, so old texts must be written as they appear in the
// lower-case key.
std::string Store::EnvName(std::string_view key) const {
  return Upper(env_replacer_.Replace(key));
}

// Keeps only a pointer, so the flag must outlive the store. Binding a key again replaces the
// earlier flag.
void Store::BindFlag(std::string_view key, const Flag& flag) {
  flags_[AsciiLower(key)] = &flag;
}

void Store::BindFlags(const FlagSet& flags) {
  for (const Flag* flag : flags.Sorted()) BindFlag(flag->Name(), *flag);
}

void Store::Set(std::string_view key, Value value) {
  overrides_[AsciiLower(key)] = std::move(value);
}

const Flag* Store::BoundFlag(std::string_view key) const {
  auto it = flags_.find(key);
  return it == flags_.end() ? nullptr : it->second;
}

// An empty variable counts as unset unless allow_empty_env_ is on, so lower sources can still
// supply the value.
std::optional<std::string> Store::Env(std::string_view key) const {
  const char* value = std::getenv(EnvName(key).c_str());
  if (value == nullptr) return std::nullopt;
  if (*value == '\0' && !allow_empty_env_) return std::nullopt;
  return std::string(value);
}

// Tells whether a variable is set for a parent of the key: for a.b.c it checks a and a.b, not the
// key itself. A parent that has a plain value from the environment can have no children.
bool Store::HiddenByEnv(const std::vector<std::string>& path) const {
  for (size_t end = 1; end < path.size(); ++end) {
    if (Env(JoinPath(path, 0, end, delimiter_))) return true;
  }
  return false;
}

std::optional<Value> Store::FromFile(const std::vector<std::string>& path) const {
  return SearchPrefixes(config_, path, 0, delimiter_);
}

std::optional<Value> Store::Get(std::string_view key) const {
  const std::string lower = AsciiLower(key);
  if (auto it = overrides_.find(lower); it != overrides_.end()) return it->second;
  const Flag* flag = BoundFlag(lower);
  // Only a changed flag ranks this high; its default is the last resort, below the file.
  if (flag != nullptr && flag->Changed()) return FlagToValue(flag->Value());
  const std::vector<std::string> path = SplitPath(lower, delimiter_);
  if (automatic_env_) {
    if (auto env = Env(lower)) return Value(*env);
    // Returns nothing at all, so a hidden key gets neither the file's value nor the flag's
    // default.
    if (path.size() > 1 && HiddenByEnv(path)) return std::nullopt;
  }
  if (auto found = FromFile(path)) return found;
  if (flag != nullptr) return FlagToValue(flag->Default());
  return std::nullopt;
}

std::string Store::GetString(std::string_view key) const {
  auto v = Get(key);
  return v ? ScalarText(*v) : std::string();
}

bool Store::GetBool(std::string_view key) const {
  auto v = Get(key);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  // Environment values arrive as strings, so text must be parsed here; what doesn't parse reads as
  // false.
  if (v->is_string()) return ParseBool(v->get<std::string>()).value_or(false);
  if (v->is_number()) return v->get<double>() != 0;
  return false;
}

int64_t Store::GetInt(std::string_view key) const {
  auto v = Get(key);
  if (!v) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  // Truncates towards zero: 2.9 gives 2 and -2.9 gives -2.
  if (v->is_number_float()) return static_cast<int64_t>(std::trunc(v->get<double>()));
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_string()) return ParseInt(v->get<std::string>()).value_or(0);
  return 0;
}

// A list yields one text per item, with an empty one for nested lists, tables and null. A string
// is split at white space, so an environment variable can hold a list: "a  b" gives {"a", "b"}.
// Other types give an empty list.
std::vector<std::string> Store::GetStringList(std::string_view key) const {
  auto v = Get(key);
  std::vector<std::string> out;
  if (!v) return out;
  if (v->is_array()) {
    for (const auto& item : *v) out.push_back(ScalarText(item));
  } else if (v->is_string()) {
    std::istringstream words(v->get<std::string>());
    for (std::string word; words >> word;) out.push_back(word);
  }
  return out;
}

// The set sorts the keys and drops duplicates. Keys known only from the environment are missing,
// since variables are looked up by name and not enumerated.
std::vector<std::string> Store::AllKeys() const {
  std::set<std::string> keys;
  for (const auto& [key, _] : overrides_) keys.insert(key);
  for (const auto& [key, _] : flags_) keys.insert(key);
  LeafPaths(config_, "", delimiter_, keys);
  return {keys.begin(), keys.end()};
}

Value Store::AllSettings() const {
  Value settings = Value::object();
  for (const std::string& key : AllKeys()) {
    auto value = Get(key);
    if (!value) continue;
    std::vector<std::string> path = SplitPath(key, delimiter_);
    Value* table = &settings;
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      Value& next = (*table)[path[i]];
      // Sorted keys put "a" before "a.b", so a leaf is written first and then replaced by the
      // table; in the other order the leaf would overwrite the table.
      if (!next.is_object()) next = Value::object();  // a table wins over a leaf
      table = &next;
    }
    (*table)[path.back()] = std::move(*value);
  }
  return settings;
}

namespace {

// Looks only at the last path component, so the dot in "/etc/app.d/config" is no extension. The
// view points into the path, which must outlive it.
std::optional<std::string_view> Extension(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return base.substr(dot + 1);
}

Result<std::string_view> SupportedExtension(std::string_view path) {
  auto ext = Extension(path);
  if (!ext) return Fail(fmt::format("config type could not be determined for {}", path));
  if (std::find(kSupportedExts.begin(), kSupportedExts.end(), *ext) == kSupportedExts.end()) {
    return Fail(fmt::format("unsupported config type \"{}\"", *ext));
  }
  return *ext;
}

// Follows symbolic links and accepts anything but a directory.
bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

Result<void> Store::ReadInConfig() {
  std::string path = config_file_;
  if (path.empty()) {
    // Directories are searched in order, and within each one the extensions in the order of
    // kSupportedExts; the first hit wins. The inner break leaves only the extension loop, hence
    // the second check.
    for (const std::string& dir : config_paths_) {
      for (std::string_view ext : kSupportedExts) {
        std::string candidate = fmt::format("{}/{}.{}", dir, config_name_, ext);
        if (IsFile(candidate)) {
          path = candidate;
          break;
        }
      }
      if (!path.empty()) break;
    }
    if (path.empty()) {
      return Fail(fmt::format("config file \"{}\" not found in [{}]", config_name_,
                              fmt::join(config_paths_, " ")));
    }
  }
  auto ext = SupportedExtension(path);
  if (!ext) return Fail(ext.error());
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  auto decoded = DecodeConfig(*ext, *text);
  if (!decoded) return Fail(Errorf("while parsing config {}: {}", path, decoded.error()));
  // Assigned only after reading and decoding succeeded, so a failure keeps the earlier
  // configuration. Lower-casing is needed because Get searches with lower-case keys.
  config_ = LowerKeys(*decoded);
  config_used_ = path;
  return {};
}

Result<void> Store::WriteConfigAs(std::string_view path) const {
  auto ext = SupportedExtension(path);
  if (!ext) return Fail(ext.error());
  // Encoding comes before opening, because O_TRUNC empties an existing file and an encoding error
  // must not cost its contents.
  auto text = EncodeConfig(*ext, AllSettings(), delimiter_);
  if (!text) return Fail(text.error());
  std::string file(path);
  // Never through a symbolic link: the file usually sits in a shared
  // temporary directory under a fixed name.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Fail(ErrnoError(errno, "open " + file));
  std::string_view rest = *text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      Error err = ErrnoError(errno, "write " + file);
      ::close(fd);
      return Fail(err);
    }
    // A write may take only part of the data; the loop goes on with what is left.
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only on close, so its result counts too.
  if (::close(fd) != 0) return Fail(ErrnoError(errno, "close " + file));
  return {};
}

// The value takes the type that the flag's variant holds, so a numeric flag stays a number.
Value FlagToValue(const FlagValue& value) {
  return std::visit([](const auto& v) { return Value(v); }, value);
}

// Converts recursively, keeping the structure of tables and lists. Null and other kinds without a
// case here become a null log value.
log::Value ToLogValue(const Value& value) {
  switch (value.type()) {
    case Value::value_t::object: {
      log::Attrs entries;
      for (const auto& [key, child] : value.items()) {
        entries.push_back(log::Attr{key, ToLogValue(child)});
      }
      return log::Value::Map(std::move(entries));
    }
    case Value::value_t::array: {
      std::vector<log::Value> items;
      for (const auto& item : value) items.push_back(ToLogValue(item));
      return log::Value(items);
    }
    case Value::value_t::string:
      return log::Value(value.get<std::string>());
    case Value::value_t::boolean:
      return log::Value(value.get<bool>());
    case Value::value_t::number_integer:
      return log::Value(value.get<int64_t>());
    case Value::value_t::number_unsigned:
      // The JSON reader yields unsigned numbers for every non-negative integer.
      if (value.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
        return log::Value(value.get<int64_t>());
      }
      // Only numbers above INT64_MAX, from 9223372036854775808 on, stay unsigned; a signed value
      // could not hold them.
      return log::Value(value.get<uint64_t>());
    case Value::value_t::number_float:
      return log::Value(value.get<double>());
    default:
      return log::Value(nullptr);
  }
}

}  // namespace jw::cli
