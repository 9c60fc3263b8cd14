# The parts every private session of the tests shares (with-desktop.sh, with-sway.sh,
# with-kwin.sh); sourced once `me`, the script's name, is set, and before anything is started:
#   fail MESSAGE                 prints the message and ends the run with exit code 125
#   need TOOL...                 fails unless every tool is installed
#   makeRoot PREFIX              makes `root`, the run's temporary directory (0755), removed at exit
#   started PID                  records a service just started in the background (a process group
#                                of its own, set -m); services stop in reverse order at exit
#   waitUntil WHAT PID LOG CHECK...
#                                retries CHECK every 20 ms until it succeeds; ends the run with 125
#                                and the service's log when the service exits or the time is up
#   startSessionBus LOG          starts a session D-Bus of its own at $root/bus, waits for it and
#                                exports DBUS_SESSION_BUS_ADDRESS; its output goes to LOG
#   commandEnvironment           for a Wayland session: fresh XDG_* directories,
#                                SOLVANE_TEST_ARTIFACTS, the session type
#   runCommand COMMAND...        runs the command in the background (so that a signal still
#                                reaches the traps) and exits with its exit code; when it failed,
#                                the session's logs are copied into SOLVANE_TEST_ARTIFACTS and the
#                                paths printed
# shellcheck shell=bash disable=SC2317,SC2154 # called through trap and waitUntil; `me` is the caller's
set -uo pipefail
set -m # every service runs in a process group of its own, so stopping it takes its children too

# Seconds for each service; generous for loaded CI machines (KWin's desktop portal once was not
# ready within 30 beside a loaded suite).
readonly startTimeout=60

fail() {
  echo "$me: $*" >&2
  exit 125
}

need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || fail "'$tool' is not installed (scripts/setup.sh installs it)"
  done
}

root=""
services=()
commandPid=""

# Stops a process group: TERM, then KILL when it is still there after a second.
stopGroup() {
  local pid=$1 i
  kill -TERM -- "-$pid" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do
    kill -0 -- "-$pid" 2>/dev/null || return 0
    sleep 0.02
  done
  kill -KILL -- "-$pid" 2>/dev/null
  return 0
}

# Disowned, so that stopping it at the end prints no job notice.
started() {
  services+=("$1")
  disown "$1"
}

cleanup() {
  trap - EXIT INT TERM HUP
  [ -n "$commandPid" ] && { stopGroup "$commandPid"; wait "$commandPid"; } 2>/dev/null
  local i
  for ((i = ${#services[@]} - 1; i >= 0; i--)); do
    stopGroup "${services[i]}"
  done
  [ -n "$root" ] && rm -rf -- "$root"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

makeRoot() {
  root=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX") || fail "cannot make a temporary dir"
  chmod 0755 "$root"
}

waitUntil() {
  local what=$1 pid=$2 log=$3
  shift 3
  local deadline=$((SECONDS + startTimeout))
  until "$@"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "$me: $what: the service exited before it was ready; its output:" >&2
      cat "$log" >&2 2>/dev/null
      keepLogs 125 "${me%.sh}"
      exit 125
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "$me: $what: not ready within ${startTimeout} s; the service's output:" >&2
      cat "$log" >&2 2>/dev/null
      keepLogs 125 "${me%.sh}"
      exit 125
    fi
    sleep 0.02
  done
}

startSessionBus() {
  local log=$1 busPid
  dbus-daemon --session --nofork --nopidfile --address="unix:path=$root/bus" --print-address=1 \
    >"$root/bus-address" 2>"$log" </dev/null &
  busPid=$!
  started "$busPid"
  busReady() { grep -q . "$root/bus-address" 2>/dev/null; }
  waitUntil "session bus" "$busPid" "$log" busReady
  DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$root/bus-address")
  export DBUS_SESSION_BUS_ADDRESS
}

commandEnvironment() {
  mkdir -p "$root/config" "$root/data" "$root/cache" "$root/state" "$root/runtime" || fail "cannot make the XDG dirs"
  chmod 0700 "$root/runtime"
  export XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data" XDG_CACHE_HOME="$root/cache"
  export XDG_STATE_HOME="$root/state" XDG_RUNTIME_DIR="$root/runtime"
  export XDG_SESSION_TYPE=wayland QT_QPA_PLATFORM=xcb
  unset SESSION_MANAGER DESKTOP_STARTUP_ID
  if [ -n "${SOLVANE_TEST_ARTIFACTS:-}" ]; then
    mkdir -p "$SOLVANE_TEST_ARTIFACTS" || fail "cannot make SOLVANE_TEST_ARTIFACTS=$SOLVANE_TEST_ARTIFACTS"
  else
    SOLVANE_TEST_ARTIFACTS=$(mktemp -d "${TMPDIR:-/tmp}/solvane-artifacts.XXXXXX") || fail "cannot make an artifacts dir"
  fi
  export SOLVANE_TEST_ARTIFACTS
}

runCommand() {
  "$@" </dev/null &
  commandPid=$!
  wait "$commandPid"
  local status=$?
  commandPid=""
  [ "$status" -ne 0 ] && keepLogs "$status" "$(testName "$@")"
  exit "$status"
}

# The test a command runs: the last of its arguments that is an executable file (a wrapper such
# as umockdev-run comes first, the test's binary or script after it).
testName() {
  local name=$1 argument
  for argument in "$@"; do
    [ -f "$argument" ] && [ -x "$argument" ] && name=$argument
  done
  basename -- "$name"
}

# After a failed command: the services' logs go among the artifacts (the run's directory is
# removed at exit), and the path is printed where the test's output shows it.
keepLogs() {
  local kept
  if [ -d "$root/logs" ] && [ -n "${SOLVANE_TEST_ARTIFACTS:-}" ]; then
    kept="$SOLVANE_TEST_ARTIFACTS/logs-$2-$(date +%Y%m%d-%H%M%S)-$$"
    cp -r "$root/logs" "$kept" 2>/dev/null && echo "$me: the command failed (exit status $1); the session's logs are kept in $kept" >&2
  fi
  [ -n "${SOLVANE_TEST_ARTIFACTS:-}" ] && echo "$me: screenshots of the run are in $SOLVANE_TEST_ARTIFACTS" >&2
  return 0
}
