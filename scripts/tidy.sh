#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy: the bugprone, performance and concurrency checks, every
# finding an error) on our product sources that changed:
#   scripts/tidy.sh [<base>]   files changed since <base> (default: the last commit,
#                              HEAD~1), uncommitted changes included
#   scripts/tidy.sh --all      every product source (some minutes)
# It reads the compile commands of build-asan (configured with scripts/setup.sh if
# missing); a header is checked through the sources that include it. A finding that is
# intended carries a NOLINT(<check>) comment that says why. Exit 0 when clean.
# A source found clean is recorded in scripts/tidy-clean.txt with its key (its text, the
# tree's headers it includes, the checks, the build files and clang-tidy's version,
# scripts/tidy-keys.py) and is not checked again while its key stays the same: commit
# the record with the change, and CI checks only what changed since it was written.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=$top/build-asan
record=$top/scripts/tidy-clean.txt
if [ ! -f "$build/compile_commands.json" ]; then
  "$top/scripts/setup.sh" "$build" -DCMAKE_BUILD_TYPE=Debug -DVISTREL_SANITIZE=ON
fi
all=0
if [ "${1:-}" = --all ]; then
  all=1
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
keys=$(mktemp)
trap 'rm -f "$keys"' EXIT
python3 "$top/scripts/tidy-keys.py" "${files[@]}" >"$keys"
touch "$record"
mapfile -t todo < <(grep -vxF -f "$record" "$keys" | sed 's/^[0-9a-f]*  //')
echo "tidy: ${#files[@]} file(s), $((${#files[@]} - ${#todo[@]})) unchanged since found clean (scripts/tidy-clean.txt)"
if [ ${#todo[@]} -gt 0 ]; then
  printf '%s\n' "${todo[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet
fi
# Clean: the record gets these keys (every source's after --all, the others' kept).
if [ $all = 1 ]; then
  sort -k2 "$keys" >"$record"
else
  awk 'NR == FNR { fresh[$2] = 1; print; next } !($2 in fresh)' "$keys" "$record" | sort -k2 >"$record.new"
  mv "$record.new" "$record"
fi
echo "tidy: clean"
