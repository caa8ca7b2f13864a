#!/usr/bin/env bash
# Runs one GoogleTest program of the Windows build under Wine and judges it by
# its XML report, not by its exit status alone: a program that crashes under
# Wine may still exit 0, and a crash before the end leaves no report.
#   scripts/win/run-gtest.sh REPORT.xml EMULATOR... -- PROGRAM.exe [ARGS...]
# Prints "gtest: P passed, F failed" and writes it to REPORT.summary for
# scripts/test.sh to add up; exits 0 only for a complete report with no
# failure and no error.
set -uo pipefail

report=$1
shift
emulator=()
while (($# > 0)) && [ "$1" != "--" ]; do
  emulator+=("$1")
  shift
done
shift  # the --
program=$1
shift

summary="$report.summary"
rm -f "$report" "$summary"
# The report's name relative to the working folder: Wine takes a relative
# name as it is, where a Linux absolute path would need its drive letter.
cd "$(dirname "$report")" || exit 1
"${emulator[@]}" "$program" --gtest_output="xml:$(basename "$report")" "$@"
status=$?

if [ ! -s "$report" ]; then
  echo "gtest: no report from $(basename "$program") (exit status $status): it ended early"
  echo "gtest: 0 passed, 1 failed" | tee "$summary"
  exit 1
fi
# The root element: <testsuites tests="N" failures="F" disabled="D" errors="E" ...>
root=$(grep -m1 -o '<testsuites [^>]*>' "$report")
attribute() { sed -nE "s/.* $1=\"([0-9]+)\".*/\1/p" <<<"$root"; }
tests=$(attribute tests)
failures=$(attribute failures)
errors=$(attribute errors)
skipped=$(grep -c '<skipped' "$report" || true)
disabled=$(attribute disabled)
failed=$((failures + errors))
passed=$((tests - failed - disabled - skipped))
echo "gtest: $passed passed, $failed failed" | tee "$summary"
[ "$failed" -eq 0 ] && [ "$status" -eq 0 ] && [ "$tests" -gt 0 ]
