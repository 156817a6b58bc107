#!/usr/bin/env bash
# A short run of the README's run command as a new user makes it, on a temporary home:
# scripts/run-server.sh starts the console guardian and the console server on the demo
# home; the test pattern must be recorded within 15 s, and Ctrl+C (SIGINT to the
# terminal's process group) must end guardian and server with every record and event
# file closed. CI runs it first (.ci/run): the run command's build is then the one whose
# suite CI runs.
#   scripts/smoke-run-server.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
home=$tmp/home
log=$tmp/run.log
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL -- "-$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "smoke: $*" >&2
  echo "--- the run's output:" >&2
  cat "$log" >&2 || true
  exit 1
}

python3 "$top/scripts/make-demo-home.py" "$home"
# The server records nothing while the disk has less than 5 % free (RK_VTS_MHS); a CI
# machine's disk is often that full after the builds, and this run checks the run
# command, not the disk: the limit goes to 0 here.
printf '[\\software\\Brovik-cz\\Vistrel\\SK_VISTREL_CMN]\nRK_VTS_MHS=0\n' >>"$home/vistrel.ini"
# A process group of its own stands for the terminal: Ctrl+C reaches every process in it.
HOME=$tmp VISTREL_HOME=$home VISTREL_TEST_CAPTURE=1 XDG_RUNTIME_DIR=$tmp \
  setsid "$top/scripts/run-server.sh" >"$log" 2>&1 </dev/null &
pid=$!

# The run command first sets up and builds what is missing (on a clean clone, all of
# it), then starts the guardian; the server starts the source 5 s after itself.
frames() { find "$home/data/frms" -name '*.jf[sw]' -size +4k 2>/dev/null | head -1; }
until grep -q "Home folder:" "$log" 2>/dev/null; do
  kill -0 "$pid" 2>/dev/null || fail "the run command ended before the server started"
  sleep 0.5
done
started=$SECONDS
until [ -n "$(frames)" ]; do
  kill -0 "$pid" 2>/dev/null || fail "the server ended before it recorded"
  [ $((SECONDS - started)) -lt 15 ] || fail "no recorded frames within 15 s"
  sleep 0.2
done
echo "smoke: recording after $((SECONDS - started)) s: $(frames)"

kill -INT -- "-$pid"
deadline=$((SECONDS + 30))
while kill -0 "$pid" 2>/dev/null || pgrep -g "$pid" >/dev/null 2>&1; do
  [ $SECONDS -lt $deadline ] || fail "Ctrl+C did not end guardian and server within 30 s"
  sleep 0.2
done
wait "$pid" 2>/dev/null || true
open=$(find "$home/data" \( -name '*.jfw' -o -name '*.efw' \) 2>/dev/null)
[ -z "$open" ] || fail "files left open after Ctrl+C: $open"
[ -n "$(find "$home/data/frms" -name '*.jfs' 2>/dev/null)" ] || fail "no closed record file after Ctrl+C"
[ -f "$home/vistrel.vds" ] || fail "vistrel.vds was not kept"
echo "smoke: Ctrl+C ended guardian and server, every file closed"
