#!/bin/sh
# Example procedure for jobwarden.
#
# Called as: procedure.sh <module::plan>, with the operation's arguments (JSON)
# on standard input. Prints one JSON result on standard output:
#   {"status": "success" | "error" | "ovix/not-ready",
#    "reason": "text for the operation's status",
#    "values": {"ovix": {...result values...}}}
# Anything else on standard output makes the result unreadable; write
# diagnostics to standard error.
set -eu

procedure=${1:-}
params=$(cat)
echo "running $procedure with $params" >&2

case "$procedure" in
  *::fail)
    printf '{"status":"error","reason":"procedure %s failed on purpose"}\n' "$procedure"
    ;;
  *::sleep)
    sleep 5
    printf '{"status":"success","reason":"slept","values":{"ovix":{"slept":5}}}\n'
    ;;
  *)
    # Echo the parameters back as the result values.
    printf '{"status":"success","reason":"procedure %s done","values":{"ovix":{"procedure":"%s","params":%s}}}\n' \
      "$procedure" "$procedure" "$params"
    ;;
esac
