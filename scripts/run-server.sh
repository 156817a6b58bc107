#!/usr/bin/env bash
# Sets up what is missing, builds, and runs the console server (vtscon) in the
# foreground until Ctrl+C.
#   scripts/run-server.sh              the demo home folder build/demo-home, with one
#                                      source on the built-in test pattern device
#   VISTREL_HOME=<folder> scripts/run-server.sh   another home folder
# Arguments are passed on to vtscon. Without arguments vtscon hands the run over to
# the console guardian beside it (vtsconguard), which starts vtscon again, watches it
# and restarts it when it hangs; the guardian is started here in the foreground, so
# that Ctrl+C in this terminal ends both cleanly.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
# The programs only: the tests and benchmarks are the test command's (CI adds the tests
# to this build and runs them there too).
"$top/scripts/setup.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVISTREL_TESTS=OFF -DVISTREL_BENCH=OFF
if [ ! -x "$build/bin/vtscon" ]; then
  echo "Everything is built, but there is no console server (build/bin/vtscon) to run." >&2
  exit 1
fi
# The home folder holds vistrel.ini, vistrel.vds (the video sources), the text logs
# and the data folder with the records. A missing folder is created by vtscon (0700).
if [ -z "${VISTREL_HOME:-}" ]; then
  # The demo home: one local source on the built-in test pattern device, recording
  # continuously into build/demo-home/data/frms (laid out once; edit or delete it freely).
  export VISTREL_HOME=$build/demo-home
  export VISTREL_TEST_CAPTURE=1
  python3 "$top/scripts/make-demo-home.py" "$VISTREL_HOME"
fi
echo "Home folder: $VISTREL_HOME (Ctrl+C ends the server)"
if [ $# -eq 0 ] && [ -x "$build/bin/vtsconguard" ]; then
  exec "$build/bin/vtsconguard" /c
fi
exec "$build/bin/vtscon" "$@"
