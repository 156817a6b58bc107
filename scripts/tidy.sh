#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy: the bugprone, performance and concurrency checks, every
# finding an error) on our product sources that changed:
#   scripts/tidy.sh [<base>]   files changed since <base> (default: the last commit,
#                              HEAD~1), uncommitted changes included
#   scripts/tidy.sh --all      every product source (some minutes)
# It reads the compile commands of build-asan (configured with scripts/setup.sh if
# missing); a header is checked through the sources that include it. A finding that is
# intended carries a NOLINT(<check>) comment that says why. Exit 0 when clean.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=$top/build-asan
if [ ! -f "$build/compile_commands.json" ]; then
  "$top/scripts/setup.sh" "$build" -DCMAKE_BUILD_TYPE=Debug -DVISTREL_SANITIZE=ON
fi
if [ "${1:-}" = --all ]; then
  mapfile -t files < <(git ls-files 'core/*.cpp' 'ui/*.cpp' 'apps/*.cpp' | grep -v '/tests/')
else
  base=${1:-HEAD~1}
  mapfile -t files < <({ git diff --name-only "$base" --; git ls-files --others --exclude-standard; } |
    grep -E '^(core|ui|apps)/.*\.cpp$' | grep -v '/tests/' | sort -u | while read -r f; do [ -f "$f" ] && echo "$f"; done)
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "tidy: no changed product sources"
  exit 0
fi
echo "tidy: ${#files[@]} file(s)"
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet
echo "tidy: clean"
