#!/usr/bin/env bash
# Runs the tests of one build folder as the test command and CI do: every test once,
# each under a 300 s time-out, then the tests labelled "timing" (cmake/TimingSensitive.cmake,
# each with the reason) with a second try, where their first failure stays in the output.
# A race report in any try fails the run, as a race is never a flake.
#   scripts/suite.sh <build folder> [--skip-label <label>]... [ctest arguments...]
# Exit 0 when every test passed.
set -euo pipefail
build=$1
shift
skip=timing
while [ $# -gt 0 ] && [ "$1" = --skip-label ]; do
  skip="$skip|$2"
  shift 2
done
cd "$build"
# Most tests wait on sockets, timers and child programs: on a small machine four at a
# time keep its cores busy.
jobs=$(nproc)
[ "$jobs" -ge 4 ] || jobs=4
failed=0
ctest --output-on-failure --parallel "$jobs" --timeout 300 -LE "^($skip)$" "$@" || failed=1
log=$build/Testing/timing-tries.log
ctest --output-on-failure --parallel "$jobs" --timeout 300 --no-tests=ignore -L '^timing$' \
  --repeat until-pass:2 --output-log "$log" "$@" || failed=1
if grep -q "WARNING: ThreadSanitizer" "$log" 2>/dev/null; then
  echo "A timing-labelled test reported a race (see $log)"
  failed=1
fi
exit $failed
