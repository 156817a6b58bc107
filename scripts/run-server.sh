#!/usr/bin/env bash
# Sets up what is missing, builds, and runs the console server on the default data
# folder (the build's bin folder is the home folder unless VISTREL_HOME is set).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
"$top/scripts/setup.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ -x "$build/bin/vtscon" ]; then
  exec "$build/bin/vtscon" "$@"
fi
echo "Everything is built. The console server (vtscon) is not part of the tree yet; nothing to run."
