#!/usr/bin/env bash
# Checks the layering of the source tree (docs/ARCHITECTURE.md, "Layers and folders"):
#  1. Include order. core/platform < base < net < media < records < capture < server
#     < ui < apps: a file of core/<X> (its tests included) includes "core/<Y>/..." only
#     for Y at or below X, and never "ui/..." or "apps/...". ui/ includes every core
#     folder and itself. apps/<A> includes every core folder, ui/, its own folder and
#     apps/shared if that exists, never another program's folder. fuzz/ and bench/
#     include every core folder; testsupport/ only core/platform. No product file
#     includes "testsupport/...", no include climbs with "..".
#  2. Operating system. Only core/platform includes POSIX and Linux system headers
#     (<unistd.h>, <sys/...>, <fcntl.h>, <pthread.h>, <netinet/...>, ...) or calls the
#     POSIX time functions that hide in <ctime> (localtime_r, timegm, clock_gettime, ...).
#     The rule holds for the product code (core/*, ui/ and apps/*). Tests, testsupport/,
#     fuzz/ and bench/ are exempt: they play the outside world (a peer that misbehaves,
#     a process killed mid-write, a file made unreadable, a descriptor limit) and need
#     the system directly.
#  3. Private headers. A header under <library>/internal/ (core/server/internal/...,
#     ui/internal/...) is included only by files of that library and its tests; the
#     other headers of a library are its public face.
# There is no list of exceptions: what needs the system gets a small function in
# core/platform. Exit 0 when clean, 1 otherwise.
#   scripts/check-layers.sh [source-root]
set -euo pipefail
top=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$top"
mapfile -t files < <(find core ui apps testsupport fuzz bench \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' \) \
  2>/dev/null | sort)

# One pass over every file; each finding comes out as "path<TAB>what<TAB>message".
findings=$( ((${#files[@]})) && awk -v OFS='\t' '
  BEGIN {
    n = split("platform base net media records capture server", order, " ")
    for (i = 1; i <= n; ++i) rank[order[i]] = i - 1
    # System headers (exact names and folder prefixes) that only core/platform includes.
    sysh = "^(unistd|fcntl|pthread|poll|dirent|signal|spawn|termios|dlfcn|elf|link|netdb|pwd|grp|sched|semaphore|mqueue|syslog|ifaddrs|wait|utime|utmp|glob|fnmatch|ftw|libgen|aio|mntent|paths|execinfo|ucontext|err|error|malloc|iconv|shadow|resolv)\\.h$|^(sys|netinet|arpa|linux|net|asm|bits|gnu|scsi)/"
    # POSIX time functions reachable through <ctime>: local time and the real-time clock.
    sysc = "(^|[^A-Za-z0-9_.>])(localtime_r|localtime|gmtime_r|gmtime|timegm|timelocal|mktime|tzset|clock_gettime|clock_settime|gettimeofday)[ \t]*\\("
  }
  FNR == 1 {
    f = FILENAME; kind = ""; own = -1; app = ""; product = 1; skip = 0
    split(f, part, "/")
    if (part[1] == "core") {
      if (!(part[2] in rank)) {
        print f, "core/" part[2], "core/" part[2] " is not a layer (add it to the order in scripts/check-layers.sh and docs/ARCHITECTURE.md)"
        skip = 1
      }
      kind = "core"; own = rank[part[2]]
    } else if (part[1] == "apps") { kind = "app"; app = part[2] }
    else if (part[1] == "ui") { kind = "ui" }
    else if (part[1] == "testsupport") { kind = "testsupport"; product = 0 }
    else { kind = "harness"; product = 0 }
    if (f ~ /\/tests\//) product = 0
    # Only core/platform may call the operating system.
    oscheck = product && !(kind == "core" && own == 0)
  }
  skip { next }
  /^[ \t]*#[ \t]*include[ \t]*[<"]/ {
    h = $0
    sub(/^[ \t]*#[ \t]*include[ \t]*[<"]/, "", h)
    angle = ($0 ~ /include[ \t]*</)
    sub(/[>"].*$/, "", h)
    if (h ~ /\.\./) { print f, h, "includes \"" h "\" through \"..\"; name the folder from the root instead"; next }
    # A library keeps its private headers in its internal/ folder: only that library
    # (its tests included) reaches them.
    if (h ~ /\/internal\//) {
      room = h; sub(/\/internal\/.*$/, "/", room)
      if (substr(f, 1, length(room)) != room) print f, h, "includes " h ": a private header of " room " (only " room " includes it)"
    }
    if (h ~ /^core\//) {
      split(h, hp, "/")
      if (!(hp[2] in rank)) print f, h, "includes " h ": core/" hp[2] " is not a layer"
      else if (kind == "core" && rank[hp[2]] > own) print f, h, "includes " h ": core/" hp[2] " stands above core/" order[own + 1]
      else if (kind == "testsupport" && rank[hp[2]] > 0) print f, h, "includes " h ": test support stands on core/platform only"
    } else if (h ~ /^ui\//) {
      if (kind != "ui" && kind != "app") print f, h, "includes " h ": ui/ stands above " (kind == "core" ? "core" : kind == "testsupport" ? "test support" : "fuzz and bench") "; only ui/ and apps/ include it"
    } else if (h ~ /^apps\//) {
      split(h, hp, "/")
      if (kind != "app") print f, h, "includes " h ": nothing outside apps/ includes a program'"'"'s files"
      else if (hp[2] != app && hp[2] != "shared") print f, h, "includes " h ": a program includes no other program'"'"'s files"
    } else if (h ~ /^testsupport\// && product) {
      print f, h, "includes " h ": product code does not include test support"
    }
    if (oscheck && angle && h ~ sysh) print f, h, "includes <" h ">: only core/platform calls the operating system"
    next
  }
  oscheck {
    line = $0
    sub(/\/\/.*$/, "", line)
    while (match(line, sysc)) {
      call = substr(line, RSTART, RLENGTH)
      sub(/^[^A-Za-z_]*/, "", call); sub(/[ \t]*\($/, "", call)
      if (!((f, call) in seen)) {
        seen[f, call] = 1
        print f, call, "calls " call ": local time and the system clock come from core/platform (LocalTime.h, Clock.h)"
      }
      line = substr(line, RSTART + RLENGTH)
    }
  }
' "${files[@]}")

failures=0
while IFS=$'\t' read -r path what message; do
  [ -n "$path" ] || continue
  echo "$path: $message" >&2
  failures=$((failures + 1))
done <<<"$findings"

if [ "$failures" -gt 0 ]; then
  echo "check-layers: $failures problem(s)" >&2
  exit 1
fi
echo "check-layers: ${#files[@]} files, layering clean"
