#!/usr/bin/env bash
# The test command (CI runs it through .ci/run):
#  1. checks the layering of the tree (scripts/check-layers.sh);
#  2. sets up what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer
#     (build-asan), checks the format of every source (scripts/format.sh, .clang-format)
#     and runs every test, the fuzz targets' seed corpora included;
#  3. builds with ThreadSanitizer (build-tsan) and runs the suite again, without the
#     corpus replays (single-threaded parsers, already run under step 2).
# Each build uses every core, and here a warning in our own code is an error
# (VISTREL_WERROR). scripts/suite.sh runs each folder's tests: a
# failure is a failure, only the tests labelled "timing" get a second try, and a race
# report in either try still fails. clang-tidy (.clang-tidy) checks every product source
# after the first suite (but those that scripts/tidy-clean.txt records clean as they
# are), every finding an error. Under CI (CI set) a real peer that is
# missing fails its test instead of skipping it (testsupport: PeersRequired). Arguments
# go to every ctest run (e.g. -R Dispatcher); VISTREL_SKIP_TSAN=1 leaves step 3 out and
# VISTREL_SKIP_TIDY=1 the clang-tidy check, for a quick local run.
# The suites mostly wait on sockets, timers and the programs they start, so the
# ThreadSanitizer tree is built while the first suite runs, at the lowest priority: the
# tests keep the processor they ask for and the build takes what they leave.
#   scripts/test.sh --build-asan   only sets up and builds build-asan (.ci/run builds it
#                                  so while the run command's suite runs)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
asan=$top/build-asan
tsan=$top/build-tsan
# Line tables (-g1) are all that a sanitizer's report needs, and they compile in a good
# part less time than full debug information.
dbg=(-DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1)
build_asan() {
  "$top/scripts/setup.sh" "$asan" -DCMAKE_BUILD_TYPE=Debug -DVISTREL_SANITIZE=ON -DVISTREL_WERROR=ON "${dbg[@]}"
}
if [ "${1:-}" = --build-asan ]; then
  build_asan
  exit 0
fi

"$top/scripts/check-layers.sh"
build_asan
# The format check needs clang-format, which the set-up installs.
"$top/scripts/format.sh"

. "$top/scripts/background.sh"
trap background_stop EXIT
if [ "${VISTREL_SKIP_TSAN:-0}" != 1 ]; then
  background_start "$top/scripts/setup.sh" "$tsan" -DCMAKE_BUILD_TYPE=Debug -DVISTREL_TSAN=ON -DVISTREL_BENCH=OFF \
    -DVISTREL_WERROR=ON "${dbg[@]}"
fi
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  "$top/scripts/suite.sh" "$asan" "$@"
if [ "${VISTREL_SKIP_TIDY:-0}" != 1 ]; then
  "$top/scripts/tidy.sh" --all
fi

if [ "${VISTREL_SKIP_TSAN:-0}" = 1 ]; then
  echo "ThreadSanitizer run left out (VISTREL_SKIP_TSAN=1)"
  exit 0
fi
background_wait "The ThreadSanitizer build" || exit 1
tail -n 3 "$background_log"
# A race fails its test at once, with both stacks; races inside Qt's own threads are
# left out (scripts/tsan-suppressions.txt says why).
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$top/scripts/tsan-suppressions.txt} \
  "$top/scripts/suite.sh" "$tsan" --skip-label fuzz "$@"
