#!/usr/bin/env bash
# scripts/check-naming fails on badly named code, naming each name, fails on
# code clang cannot compile, and passes well named code.
#   check_naming_test.sh <repository root> <build dir>
set -uo pipefail
root=$1 build=$2
check() { "$root/scripts/check-naming" --build "$build" --no-cache "$@" 2>&1; }
failed=0
fail() { echo "FAIL: $*"; failed=1; }

out=$(check "$root/test/naming/testdata/bad_names.cpp"); status=$?
[ $status -ne 0 ] || fail "bad_names.cpp passed"
for name in isRunning watchCount; do
  grep -q "'$name'" <<<"$out" || fail "bad_names.cpp: '$name' not named in: $out"
done

broken=$(mktemp -d)
trap 'rm -rf "$broken"' EXIT
printf 'namespace fixture {\nint CountWatches() { return undeclared_value; }\n}\n' >"$broken/broken.cpp"
out=$(check "$broken/broken.cpp"); status=$?
[ $status -ne 0 ] || fail "a unit clang cannot compile passed: $out"
grep -q "could not compile" <<<"$out" || fail "the compile error is not reported: $out"

out=$(check "$root/test/naming/testdata/good_names.cpp"); status=$?
[ $status -eq 0 ] || fail "good_names.cpp failed: $out"

exit $failed
