# Sourced by .ci/run and scripts/test.sh: the build of the next tree runs while a suite
# waits, at the lowest priority so the tests keep the processor they ask for, in a
# process group of its own so an early end of the script stops the whole build. Its
# output is kept and printed only when it fails. One such build at a time.
#   background_start <command...>   starts it
#   background_wait <what>          waits for it; when it failed, prints its output and
#                                   "<what> failed" and returns 1
#   background_stop                 stops it if it still runs and removes its output
#                                   (for the script's EXIT trap)
background_pid=0
background_log=$(mktemp)
background_start() {
  setsid nice -n 19 "$@" >"$background_log" 2>&1 &
  background_pid=$!
}
background_wait() {
  local code=0
  wait "$background_pid" || code=$?
  background_pid=0
  if [ "$code" != 0 ]; then
    cat "$background_log"
    echo "$1 failed"
    return 1
  fi
}
background_stop() {
  # Its group, or the process itself when it has not made its group yet.
  [ "$background_pid" = 0 ] || kill -- -"$background_pid" 2>/dev/null || kill "$background_pid" 2>/dev/null || true
  rm -f "$background_log"
}
