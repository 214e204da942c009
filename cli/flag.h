// Command-line flags: a named, typed value with a default, registered on a
// command either as a local flag or as a persistent one (inherited by every
// command below it).
//
//   auto& level = root.PersistentFlags().String("log-level", "", "warning", "Minimum level.");
//   auto& list = root.PersistentFlags().StringList("procedure-command", "m", {}, "Command.");
//
// Values given on the command line replace the default; a string list given
// several times adds up, and each value is split like one record of
// comma-separated values (double quotes protect commas).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/error/error.h"

namespace jw::cli {

enum class FlagKind { String, Bool, Int, StringList };

using FlagValue = std::variant<std::string, bool, int64_t, std::vector<std::string>>;

class Flag {
 public:
  Flag(std::string name, std::string shorthand, std::string usage, FlagValue default_value);

  const std::string& Name() const { return name_; }
  // One character or empty.
  const std::string& Shorthand() const { return shorthand_; }
  const std::string& Usage() const { return usage_; }
  FlagKind Kind() const;
  // The kind's name in help output: "string", "int", "strings"; empty for booleans.
  std::string_view TypeName() const;

  const FlagValue& Value() const { return value_; }
  const FlagValue& Default() const { return default_; }
  const std::string& AsString() const { return std::get<std::string>(value_); }
  bool AsBool() const { return std::get<bool>(value_); }
  int64_t AsInt() const { return std::get<int64_t>(value_); }
  const std::vector<std::string>& AsList() const {
    return std::get<std::vector<std::string>>(value_);
  }

  // True once the flag was given on the command line.
  bool Changed() const { return changed_; }
  bool Hidden() const { return hidden_; }
  void SetHidden(bool hidden) { hidden_ = hidden; }
  bool Required() const { return required_; }
  void SetRequired(bool required) { required_ = required; }

  // Sets the value from command-line text (marks the flag as changed).
  Result<void> Set(std::string_view text);
  // Back to the default, not changed (a new execution starts from here).
  void Reset();

  // Value and default as text: strings as they are, booleans "true"/"false",
  // integers in decimal, lists as "[a,b]".
  std::string ValueString() const;
  std::string DefaultString() const;

 private:
  std::string name_;
  std::string shorthand_;
  std::string usage_;
  FlagValue default_;
  FlagValue value_;
  bool changed_ = false;
  bool list_replaced_ = false;  // the first value given replaces the default list
  bool hidden_ = false;
  bool required_ = false;
};

// The flags of one command (its local or its persistent ones). Flags keep their
// address for the life of the set, so the store can refer to them.
class FlagSet {
 public:
  Flag& String(std::string name, std::string shorthand, std::string default_value,
               std::string usage);
  Flag& Bool(std::string name, std::string shorthand, bool default_value, std::string usage);
  Flag& Int(std::string name, std::string shorthand, int64_t default_value, std::string usage);
  Flag& StringList(std::string name, std::string shorthand, std::vector<std::string> default_value,
                   std::string usage);

  Flag* Lookup(std::string_view name) const;
  Flag* LookupShorthand(std::string_view shorthand) const;
  // All flags sorted by name.
  std::vector<Flag*> Sorted() const;
  bool Empty() const { return flags_.empty(); }

 private:
  Flag& Add(std::unique_ptr<Flag> flag);

  std::vector<std::unique_ptr<Flag>> flags_;
};

// The help lines of flags, one per flag, aligned:
//   "  -c, --config string   Load configuration ... (default "x")".
std::string FlagUsages(const std::vector<Flag*>& flags);

// Splits one record of comma-separated values: fields separated by ",", a field
// in double quotes may hold commas and "" for a quote. An empty text gives no
// fields.
Result<std::vector<std::string>> SplitCSV(std::string_view text);

// Text to boolean like the usual command-line tools: 1, t, T, TRUE, true, True,
// 0, f, F, FALSE, false, False.
Result<bool> ParseBool(std::string_view text);
// Text to integer: optional sign, decimal or with prefix 0x, 0o, 0b, or a
// leading 0 for octal.
Result<int64_t> ParseInt(std::string_view text);

}  // namespace jw::cli
