// Fixtures of the operation end-to-end tests: procedure scripts written to a
// temporary directory, operations created and read through the emulator's
// REST API, and waiting for their phases.
#pragma once

#include <signal.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "apis/service/v1/groupversion_info.h"
#include "apis/service/v1/operation.h"
#include "kube/rest/resource_client.h"
#include "kube/testing/emulator.h"
#include "procedure/test_support.h"
#include "test/support/operations.h"

namespace jw::optest {

using procedure::testing::ReadFileText;
using procedure::testing::TempDir;
using procedure::testing::WaitFor;

// How long an agent process may take to say it is ready: seconds, but more
// under a sanitizer on a busy machine. The waits end as soon as it is.
inline constexpr std::chrono::seconds kAgentStartLimit{30};

namespace v1 = apis::service::v1;

// The exec-mode procedure command. The plan name (after "::") picks the
// behaviour; the parameters identify the operation, so the script appends
// "<procedure> <params>" to "runs" and counts its own earlier runs.
inline constexpr std::string_view kExecScript = R"SH(
dir=$(dirname "$0")
params=$(cat)
echo "$1 $params" >> "$dir/runs"
n=$(grep -cF -- "$1 $params" "$dir/runs")
id=$(printf '%s' "$params" | sed -n 's/.*"id":"\([^"]*\)".*/\1/p')
date +%s.%N >> "$dir/starts-$id"
case "${1#*::}" in
  ok) printf '{"status":"success","reason":"all good","values":{"ovix":{"answer":42,"params":%s}}}\n' "$params" ;;
  novalues) echo '{"status":"success","reason":"fine"}' ;;
  numbers) echo '{"status":"success","reason":"counted","values":{"ovix":{"n":3,"neg":-7,"big":9007199254740993,"max":18446744073709551615,"f":0.25,"whole":2.0,"huge":1.5e300,"nested":{"list":[1,2.5,{"deep":-9223372036854775808}]}}}}' ;;
  fail) echo '{"status":"error","reason":"broken","values":{"ovix":{"code":7}}}' ;;
  garbage) echo 'this is not json' ;;
  silent) ;;
  nostatus) echo '{"reason":"what"}' ;;
  exitcode) echo '{"status":"success","reason":"despite exit"}'; exit 3 ;;
  gated)
    # Also ends once the test's directory is gone, so no failed test leaves it behind.
    while [ -d "$dir" ] && [ ! -f "$dir/release" ] && [ ! -f "$dir/release-$id" ]; do sleep 0.02; done
    echo '{"status":"success","reason":"released"}' ;;
  nested) head -c 100000 /dev/zero | tr '\0' '['; head -c 100000 /dev/zero | tr '\0' ']' ;;
  huge) head -c 200000000 /dev/zero | tr '\0' ' '; echo '{"status":"success"}' ;;
  noisy) head -c 200000000 /dev/zero >&2; echo '{"status":"success","reason":"quiet stdout"}' ;;
  nul) printf '{"status":"success"}\000garbage' ;;
  bignumber) echo '{"status":"success","reason":"ignored","values":{"other":1e400,"ovix":{"a":1}}}' ;;
  bigresult) printf '{"status":"success","reason":"big","values":{"ovix":{"blob":"%s"}}}' \
               "$(head -c 100000 /dev/zero | tr '\0' 'x')" ;;
  slot)
    # Counts the runs alive at its start: each one's file lives while it runs.
    mkdir -p "$dir/live"; : > "$dir/live/$$"
    ls "$dir/live" | wc -l >> "$dir/live-counts"
    sleep 0.1
    rm -f "$dir/live/$$"
    echo '{"status":"success","reason":"had a slot"}' ;;
  orphans)
    # Children that outlive the run: orphans of whoever reaps them.
    sleep 0.3 & sleep 0.5 &
    echo '{"status":"success","reason":"left children"}' ;;
  tree)
    sleep 120 & echo $! > "$dir/child-$id"
    echo $$ > "$dir/parent-$id"
    wait ;;
  retrying) printf '{"status":"ovix/not-ready","reason":"still waiting","values":{"ovix":{"retry_after":"300ms"}}}\n' ;;
  notready-*)
    if [ "$n" -eq 1 ]; then
      case "${1#*::notready-}" in
        text) ra='"retry_after":"300ms"' ;;
        number) ra='"retry_after":30' ;;
        garbage) ra='"retry_after":"soon"' ;;
        long) ra='"retry_after":"15s"' ;;
        *) ra='' ;;
      esac
      printf '{"status":"ovix/not-ready","reason":"not yet","values":{"ovix":{%s}}}\n' "$ra"
    else
      echo '{"status":"success","reason":"ready now","values":{"ovix":{"run":2}}}'
    fi ;;
  *) echo '{"status":"error","reason":"unknown plan"}' ;;
esac
)SH";

// A stand-in for the Bolt tool run as "bolt plan run <name> --format json
// --params -": the same conventions in Bolt's output format.
inline constexpr std::string_view kBoltScript = R"SH(
dir=$(dirname "$0")
params=$(cat)
echo "$3 $params" >> "$dir/runs"
n=$(grep -cF -- "$3 $params" "$dir/runs")
case "${3#*::}" in
  ok) echo '[{"target":"t1","status":"success","value":{"ovix":{"a":1,"shared":"first"}}},
             {"target":"t2","status":"success","value":{"ovix":{"b":2,"shared":"second"}}}]' ;;
  empty) echo '[{"target":"t1","status":"success","value":{}}]' ;;
  partial) echo '[{"target":"t1","status":"success","value":{}},{"target":"t2","status":"failure","value":{}}]' ;;
  none) echo '[]' ;;
  fail) echo '{"kind":"bolt/plan-failure","msg":"it broke","details":{"where":"t1"}}' ;;
  notready)
    if [ "$n" -eq 1 ]; then
      echo '{"kind":"ovix/not-ready","msg":"wait a bit","details":{"retry_after":"250ms"}}'
    else
      echo '[{"target":"t1","status":"success","value":{"ovix":{"done":true}}}]'
    fi ;;
  *) echo 'garbage' ;;
esac
)SH";

inline const std::string kInstance = "db-1";

inline const std::string& OperatorKey() { return v1::Keys().OperatorLabelKey; }
inline const std::string& AgentKey() { return v1::Keys().AgentLabelKey; }

// An operation for `instance` running `procedure` with {"id": name}.
inline v1::Operation MakeOperation(std::string_view name, std::string_view procedure,
                                   std::string_view instance = kInstance) {
  v1::Operation op = test::NewOperation(name, {{OperatorKey(), std::string(instance)}});
  op.Spec->Procedure = procedure;
  op.Spec->Arguments = record::RawJSON(nlohmann::json{{"id", name}}.dump());
  return op;
}

inline std::optional<v1::Operation> GetOperation(const kube::rest::ResourceClient& ops,
                                                 std::string_view name) {
  auto got = ops.Get("default", name);
  if (!got) return std::nullopt;
  v1::Operation op;
  if (!op.FromJson(*got)) return std::nullopt;
  return op;
}

inline std::string PhaseOf(const kube::rest::ResourceClient& ops, std::string_view name) {
  auto op = GetOperation(ops, name);
  return op ? std::string(op->GetPhase()) : std::string("<missing>");
}

// Waits until the operation has `phase`; the operation as it was then.
inline std::optional<v1::Operation> WaitForPhase(
    const kube::rest::ResourceClient& ops, std::string_view name, std::string_view phase,
    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  std::optional<v1::Operation> seen;
  bool ok = WaitFor(
      [&] {
        seen = GetOperation(ops, name);
        return seen && seen->GetPhase() == phase;
      },
      timeout);
  return ok ? seen : std::nullopt;
}

// Runs recorded by the scripts for the operation with parameters {"id": name}.
inline int RunsOf(const TempDir& dir, std::string_view name) {
  std::string needle = "{\"id\":\"" + std::string(name) + "\"}";
  std::string runs = ReadFileText(dir / "runs");
  int count = 0;
  for (size_t pos = runs.find(needle); pos != std::string::npos;
       pos = runs.find(needle, pos + 1)) {
    ++count;
  }
  return count;
}

inline bool ProcessAlive(pid_t pid) {
  return pid > 0 && !procedure::testing::ProcessGone(pid);
}

}  // namespace jw::optest
