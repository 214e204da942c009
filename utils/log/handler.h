// The configured handlers: json, keyvalue and pretty records, one line each.
//
//   {"time":"2026-12-13T22:55:32.048123+01:00","level":"INFO","source":{"function":"...",
//    "file":"/src/agent.cpp","line":12},"msg":"reconcile started","operation":"ns/a"}
//   time=2026-12-13T22:55:32.048+01:00 level=INFO source=/src/agent.cpp:12
//    msg="reconcile started" operation=ns/a
//   ESC[2m12-13|22:55:32.048ESC[0m ESC[92mINFESC[0m ESC[2msrc/agent.cpp:12ESC[0m reconcile
//    started ESC[2moperation=ESC[0mns/a
//
// json and keyvalue records carry each key once: an attribute outside any
// group whose key is one of the record's own ("time", "level", "source",
// "msg"; the run's "source" beside the code location) is written as
// "attr." + key, in every record alike:
//   {...,"source":{"function":...},"msg":"procedure started","attr.source":"ns_op"}
//
// Each handler writes a whole line with one write(2) under a mutex that the
// handlers derived from it (WithAttrs, WithGroup) share, so concurrent records
// never interleave and nothing is lost to a buffer when the process ends with
// _exit. Attributes added with WithAttrs are rendered once, when the derived
// handler is made, not again for every record.
#pragma once

#include <memory>
#include <string>

#include "utils/log/log.h"

namespace jw::log {

// One JSON object per record; groups become nested objects, durations are
// nanoseconds, signals their numbers.
std::shared_ptr<const Handler> NewJSONHandler(int fd, Level min_level);

// key=value items; group members as "group.key".
std::shared_ptr<const Handler> NewKeyValueHandler(int fd, Level min_level);

// Lines for terminals; with `colour`, in ANSI colours (SetupLogger asks
// for colour only on a terminal and never with NO_COLOR set).
std::shared_ptr<const Handler> NewPrettyHandler(int fd, Level min_level, bool colour = true);

// Whether records written to `fd` should be coloured: `fd` is a terminal and
// NO_COLOR (https://no-color.org) is unset or empty in `no_color`.
bool WantsColour(int fd, const char* no_color);

// The level label of pretty records without colour: "TRC" at -8 and below,
// "FTL" at 12 and above, otherwise DBG/INF/WRN/ERR with a signed offset from
// that level ("DBG-3", "INF+1").
std::string PrettyLevelLabel(Level level);

}  // namespace jw::log
