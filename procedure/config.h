// The procedure configuration: which command runs for every operation, where
// its run files live and in which directory it runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/error/error.h"

namespace jw::procedure {

// Wrapped by every validation error of Config.
inline const Error ErrInvalidExecutionConfiguration =
    Error::Sentinel("invalid execution configuration");

// The placeholder in Command that a run replaces with its procedure name.
inline constexpr std::string_view kProcedurePlaceholder = "{{PROCEDURE}}";

// Built once at start-up, validated, then only read (from any thread).
struct Config {
  // The program (first element) and its arguments; any element may hold
  // kProcedurePlaceholder. Must not be empty.
  std::vector<std::string> Command;
  // Directory of the run files; empty means the agent's working directory.
  std::string LogDir;
  // Working directory of every started command; empty means the agent's own.
  std::string WorkDir;

  // Checks the command, and in bolt mode the flags that make Bolt print JSON
  // and read its parameters from standard input. Several failures are joined.
  Result<void> Validate() const;

  // True when the program is the Bolt tool: the first element ends with
  // "bolt" (a plain byte suffix test).
  bool IsBoltMode() const;

  // True when some element equals `flag` and the element right after it
  // equals `value`.
  bool HasConsecutiveFlags(std::string_view flag, std::string_view value) const;
};

}  // namespace jw::procedure
