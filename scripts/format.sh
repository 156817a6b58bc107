#!/usr/bin/env bash
# Keeps our C++ in the format of .clang-format:
#   scripts/format.sh          checks every source; lists the files that differ, exit 1
#   scripts/format.sh --fix    formats them in place
# The test command runs the check first, so an unformatted file fails it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
mapfile -t files < <(git ls-files --cached --others --exclude-standard \
  'core/*.cpp' 'core/*.h' 'ui/*.cpp' 'ui/*.h' 'apps/*.cpp' 'apps/*.h' \
  'testsupport/*.cpp' 'testsupport/*.h' 'fuzz/*.cpp' 'fuzz/*.h' 'bench/*.cpp' 'bench/*.h' |
  while read -r f; do [ -f "$f" ] && echo "$f"; done)
if [ "${1:-}" = --fix ]; then
  printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 16 clang-format -i
  exit 0
fi
bad=$(printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 16 sh -c '
  for f; do clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || echo "$f"; done' sh)
if [ -n "$bad" ]; then
  echo "$bad" | sed 's/^/not formatted: /' >&2
  echo "format: run scripts/format.sh --fix" >&2
  exit 1
fi
echo "format: ${#files[@]} files formatted"
