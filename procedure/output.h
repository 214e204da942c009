// What a finished run printed, turned into a result for the operation.
//
// Two formats exist. In exec mode the command prints one object
//   {"status": "success" | "error" | "ovix/not-ready", "reason": "...",
//    "values": {"ovix": {...}}}
// In bolt mode the command is the Bolt tool with JSON output, which prints
// either an error object {"kind", "msg", "details"} or an array of per-target
// entries {"target", "status", "value": {"ovix": {...}}}.
//
// Member names match exactly or, failing that, without regard to letter case;
// null leaves a field empty; a member of the wrong type makes the whole output
// unreadable. The whole output must be exactly one JSON value, optionally
// surrounded by white space (a NUL byte is neither). Integers in values keep
// their exact value; other numbers are doubles.
//
// The output comes from outside: parsing takes time in proportion to its
// size, and members that are not used are only checked for syntax. Output
// that is not valid UTF-8, or whose used values hold a number outside the
// range of a double or nest deeper than 1000 levels, is unreadable
// ("NotParsable"): the values are encoded again as JSON into the operation's
// status, and such data could not be.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace jw::procedure {

// "success", "failure", "not-ready" or "unknown".
using ResultStatus = std::string;

inline const ResultStatus kStatusSuccess = "success";
inline const ResultStatus kStatusFailure = "failure";
inline const ResultStatus kStatusNotReady = "not-ready";
inline const ResultStatus kStatusUnknown = "unknown";

// The most standard output of a run that is read; a larger output is a
// failure of its own, never read.
inline constexpr size_t kMaxOutputBytes = 1 << 20;

struct Output {
  ResultStatus Status;
  std::string Message;
  // A JSON object, or absent.
  std::optional<nlohmann::json> Values;
  std::string Stdout;
  // Standard error is never read by ParseOutput; empty then.
  std::string Stderr;
};

// The exec result format.
Output ParseExecOutput(std::string stdout_bytes, std::string stderr_bytes);
// Bolt's JSON output format.
Output ParseBoltOutput(std::string stdout_bytes, std::string stderr_bytes);

}  // namespace jw::procedure
