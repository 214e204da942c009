// The layered configuration store.
//
// A key is a lower-case string; the key delimiter ("-") splits it into a path
// of nested tables. A key is answered from these layers, highest first:
//   1. a value set with Set,
//   2. the flag bound to the key, if it was given on the command line,
//   3. the environment variable of the key (the key with the replacer applied,
//      then upper-cased: "log-level" -> "LOG_LEVEL"), if set,
//   4. the configuration file: the key flat ("log-level"), nested at the
//      delimiters (table "log", key "level") or split at any delimiter in
//      between; file keys are matched without regard to letter case,
//   5. the bound flag's default.
// A set environment variable named after a leading part of a nested key
// ("LOG" for "log-level") hides that key unless its flag was given on the
// command line: the key then reads as absent.
//
// Values keep their kind (nlohmann::json as the value type: null, string,
// boolean, integer, floating point, list, table); environment text is converted
// to the kind asked for.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/flag.h"
#include "utils/error/error.h"
#include "utils/log/log.h"

namespace jw::cli {

using Value = nlohmann::json;

// Replaces, scanning left to right, at each position the first pair (in list
// order) whose old text matches; matches do not overlap.
class Replacer {
 public:
  Replacer() = default;
  explicit Replacer(std::vector<std::pair<std::string, std::string>> pairs)
      : pairs_(std::move(pairs)) {}
  // "-" by "_".
  static Replacer Default() {
    return Replacer(std::vector<std::pair<std::string, std::string>>{{"-", "_"}});
  }
  // Old and new texts in turn; an odd count is an error.
  static Result<Replacer> FromPairs(std::span<const std::string> texts);
  std::string Replace(std::string_view text) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// The configuration file extensions, in search order. Only json, toml,
// yaml/yml and dotenv/env have a codec; a file with one of the other names
// fails to load ("unsupported config type"). All twelve stay listed, in the
// --config help, the file search and the completion of `config show`: they
// are part of the framework's contract for the configuration file, shared
// with the other programs built on it.
inline constexpr std::array<std::string_view, 12> kSupportedExts = {
    "json", "toml", "yaml",   "yml",    "properties", "props",
    "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};
// "json, toml, ..., ini".
std::string SupportedExtsText();

class Store {
 public:
  explicit Store(std::string delimiter = "-", Replacer env_replacer = Replacer::Default());

  const std::string& Delimiter() const { return delimiter_; }
  // An empty environment value counts as set (otherwise as unset).
  void AllowEmptyEnv(bool allow) { allow_empty_env_ = allow; }
  // Every key is looked up in the environment.
  void AutomaticEnv() { automatic_env_ = true; }
  // The environment variable name of a key.
  std::string EnvName(std::string_view key) const;

  // Binds a flag under `key` (lower-cased). The flag must outlive the store.
  void BindFlag(std::string_view key, const Flag& flag);
  void BindFlags(const FlagSet& flags);

  // The configuration file: either an explicit file, or a name searched in
  // directories with every supported extension (first directory, then
  // extension in list order; the first existing file wins).
  void SetConfigFile(std::string path) { config_file_ = std::move(path); }
  void SetConfigName(std::string name) { config_name_ = std::move(name); }
  void AddConfigPath(std::string dir) { config_paths_.push_back(std::move(dir)); }
  void ClearConfigPaths() { config_paths_.clear(); }
  // Reads the file; on error the store keeps the settings it had.
  Result<void> ReadInConfig();
  // The file read by the last successful ReadInConfig.
  const std::string& ConfigFileUsed() const { return config_used_; }

  void Set(std::string_view key, Value value);

  // The value of a key through the layers, or nothing when absent.
  std::optional<Value> Get(std::string_view key) const;
  // Typed reads; an absent or unconvertible value gives "", false, 0, {}.
  std::string GetString(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  int64_t GetInt(std::string_view key) const;
  // A text (from the environment) is split at white space.
  std::vector<std::string> GetStringList(std::string_view key) const;

  // Every key as its leaf path joined with the delimiter, sorted.
  std::vector<std::string> AllKeys() const;
  // All present settings as nested tables split at the delimiter.
  Value AllSettings() const;
  // Writes AllSettings to `path` in the format of its extension, overwriting
  // the file (a new file gets mode 0644). A symbolic link at `path` is refused.
  Result<void> WriteConfigAs(std::string_view path) const;

 private:
  const Flag* BoundFlag(std::string_view key) const;
  std::optional<std::string> Env(std::string_view key) const;
  bool HiddenByEnv(const std::vector<std::string>& path) const;
  std::optional<Value> FromFile(const std::vector<std::string>& path) const;

  std::string delimiter_;
  Replacer env_replacer_;
  bool allow_empty_env_ = false;
  bool automatic_env_ = false;
  std::map<std::string, const Flag*, std::less<>> flags_;
  std::map<std::string, Value, std::less<>> overrides_;
  Value config_ = Value::object();
  std::string config_file_;
  std::string config_name_;
  std::vector<std::string> config_paths_;
  std::string config_used_;
};

// A flag's value as a store value.
Value FlagToValue(const FlagValue& value);

// A store value as a log attribute value (tables become maps in key order).
log::Value ToLogValue(const Value& value);

}  // namespace jw::cli
