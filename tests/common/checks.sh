# Small checks for the shell tests of the whole program; sourced. The test sets `scratch`, a
# directory of its own, before it calls check, or has makeScratch make it.
#   makeScratch PREFIX             makes `scratch` (removed at exit) and `pids`, the processes the
#                                  test starts and appends there, ended at exit; file descriptor 3
#                                  is closed at exit
#   check DESCRIPTION COMMAND...   runs the command; a failure prints the description and the
#                                  command's output, and counts in `failures`, a pass in `passes`
#   waitFor TENTHS COMMAND...      retries the command every 0.1 s, at most TENTHS times
#   programWindow small|menu       true when the program (WM_CLASS Solvane) shows a window of at
#                                  most 64 × 64 (its tray icon) / a menu; X, Y, WIDTH, HEIGHT
#                                  are then the window's geometry
#   summary                        prints "N passed, N failed"; true when none failed
passes=0
failures=0

makeScratch() {
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX") || exit 1
  pids=()
  trap 'exec 3>&-; for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$scratch"' EXIT
}

check() {
  local what=$1
  shift
  if "$@" >"$scratch/check.log" 2>&1; then
    passes=$((passes + 1))
  else
    echo "FAIL: $what"
    sed 's/^/  /' "$scratch/check.log"
    failures=$((failures + 1))
  fi
}

waitFor() {
  local i
  for ((i = 0; i < $1; i++)); do
    "${@:2}" && return 0
    sleep 0.1
  done
  return 1
}

programWindow() {
  local w
  for w in $(xdotool search --onlyvisible --class Solvane 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$w" 2>/dev/null)" || continue
    if [ "$1" = small ] && [ "$WIDTH" -le 64 ] && [ "$HEIGHT" -le 64 ]; then return 0; fi
    if [ "$1" = menu ] && [ "$WIDTH" -gt 100 ] && [ "$HEIGHT" -lt 200 ]; then return 0; fi
  done
  return 1
}

summary() {
  echo "$passes passed, $failures failed"
  [ "$failures" -eq 0 ]
}
