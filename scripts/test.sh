#!/usr/bin/env bash
# The test command (CI runs it through .ci/run):
#  1. checks the layering of the tree (scripts/check-layers.sh);
#  2. sets up what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer
#     (build-asan), checks the format of every source (scripts/format.sh, .clang-format)
#     and runs every test, the fuzz targets' seed corpora included;
#  3. builds with ThreadSanitizer (build-tsan) and runs the suite again, without the
#     corpus replays (single-threaded parsers, already run under step 2).
# The builds run one after the other, each with every core. A failure is a failure:
# only the tests labelled "timing" (cmake/TimingSensitive.cmake, each with the reason)
# get a second try, where their first failure stays in the output; in the
# ThreadSanitizer run a race report in either try still fails, as a race report is
# never a flake. Under CI (CI set) a real peer that is missing fails its test instead
# of skipping it (testsupport: PeersRequired). Arguments go to every ctest run (e.g.
# -R Dispatcher); VISTREL_SKIP_TSAN=1 leaves step 3 out for a quick local run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

"$top/scripts/check-layers.sh"

asan=$top/build-asan
"$top/scripts/setup.sh" "$asan" -DCMAKE_BUILD_TYPE=Debug -DVISTREL_SANITIZE=ON
# The format check needs clang-format, which the set-up installs.
"$top/scripts/format.sh"
(
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  cd "$asan"
  failed=0
  ctest --output-on-failure --parallel "$(nproc)" --timeout 300 -LE '^timing$' "$@" || failed=1
  ctest --output-on-failure --parallel "$(nproc)" --timeout 300 --no-tests=ignore -L '^timing$' \
    --repeat until-pass:2 "$@" || failed=1
  exit $failed
)

if [ "${VISTREL_SKIP_TSAN:-0}" = 1 ]; then
  echo "ThreadSanitizer run left out (VISTREL_SKIP_TSAN=1)"
  exit 0
fi
tsan=$top/build-tsan
"$top/scripts/setup.sh" "$tsan" -DCMAKE_BUILD_TYPE=Debug -DVISTREL_TSAN=ON -DVISTREL_BENCH=OFF
(
  # A race fails its test at once, with both stacks; races inside Qt's own threads
  # are left out (scripts/tsan-suppressions.txt says why).
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$top/scripts/tsan-suppressions.txt}
  cd "$tsan"
  failed=0
  ctest --output-on-failure --parallel "$(nproc)" --timeout 300 -LE '^(fuzz|timing)$' "$@" || failed=1
  # The timing-labelled tests get their second try here too, but a race report in
  # any try fails the run: only a late wake-up is forgiven, never a race.
  log=$tsan/Testing/timing-tries.log
  ctest --output-on-failure --parallel "$(nproc)" --timeout 300 --no-tests=ignore -L '^timing$' \
    --repeat until-pass:2 --output-log "$log" "$@" || failed=1
  if grep -q "WARNING: ThreadSanitizer" "$log" 2>/dev/null; then
    echo "A timing-labelled test reported a race (see $log)"
    failed=1
  fi
  exit $failed
)
