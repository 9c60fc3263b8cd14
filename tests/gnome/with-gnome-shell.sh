#!/usr/bin/env bash
# Runs one command beside a private, headless GNOME Shell and returns its exit code:
#   with-gnome-shell.sh [--extension DIR]... [--disabled DIR]... -- command args...
#
# The Shell: `gnome-shell --headless --no-x11 --virtual-monitor 1280x800` inside
# dbus-run-session, with fresh HOME, XDG_RUNTIME_DIR (0700) and XDG_CONFIG/DATA/CACHE/STATE_HOME
# exported before the bus starts (the services it activates, dconf among them, take the bus
# daemon's environment), and a bare private bus daemon as its system bus. Each --extension DIR
# (a directory named after the extension's UUID) is copied into the user's extensions and
# enabled through gsettings before the start; --disabled DIR is copied but left off. The
# test-only extension unsafe-mode@tests.solvane.org is always enabled: it opens
# org.gnome.Shell.Eval and org.gnome.Shell.Screenshot to the tests. The Extensions app's desktop
# entry is shadowed, so the Shell looks for no updates on the network.
#
# The command sees DBUS_SESSION_BUS_ADDRESS (the Shell's bus), DISPLAY (an Xvfb of its own for
# Solvane, which talks to the Shell only over the bus), the XDG_* variables, QT_QPA_PLATFORM=xcb,
# SOLVANE_TEST_SHELL_PID and SOLVANE_TEST_ARTIFACTS (kept after the run).
#
# Every wait is bounded; a missing tool or a service that does not come up ends the run with exit
# code 125. At the end the Shell is asked to quit and then killed by its PID (SIGTERM makes the
# headless Shell crash), and the run's directory is removed only once the document portal's FUSE
# mount in it is gone.
# shellcheck disable=SC2317 # called through trap and waitUntil
readonly me="with-gnome-shell.sh"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 125
# shellcheck source-path=SCRIPTDIR source=../common/session.sh
source "$here/../common/session.sh" || exit 125
readonly shellTimeout=90 # seconds for the Shell's start; it compiles its shaders in software

usage() {
  echo "usage: $me [--extension DIR]... [--disabled DIR]... -- command..." >&2
  exit 2
}

# The second stage runs inside dbus-run-session, with the environment the first one exported.
if [ "${1:-}" = "--inside" ]; then
  shift
  inside=1
else
  inside=0
fi

enabled=("$here/unsafe-mode@tests.solvane.org")
disabled=()
while [ $# -gt 0 ]; do
  case "$1" in
    --extension) [ $# -ge 2 ] || usage; enabled+=("$2"); shift ;;
    --disabled) [ $# -ge 2 ] || usage; disabled+=("$2"); shift ;;
    --) shift; break ;;
    *) usage ;;
  esac
  shift
done
[ $# -gt 0 ] || usage
passOn=()
for dir in "${enabled[@]:1}"; do passOn+=(--extension "$dir"); done
for dir in "${disabled[@]}"; do passOn+=(--disabled "$dir"); done

# True while something is mounted at or below the run's directory (the document portal's
# $XDG_RUNTIME_DIR/doc).
hasMounts() {
  awk -v root="$1" '$5 == root || index($5, root "/") == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo
}

if [ "$inside" -eq 0 ]; then
  need gnome-shell dbus-run-session dbus-daemon gsettings gdbus Xvfb awk
  for dir in "${enabled[@]}" "${disabled[@]}"; do
    [ -f "$dir/metadata.json" ] || fail "no extension in $dir (no metadata.json)"
  done
  if [ -n "${SOLVANE_TEST_ARTIFACTS:-}" ]; then
    mkdir -p "$SOLVANE_TEST_ARTIFACTS" || fail "cannot make SOLVANE_TEST_ARTIFACTS=$SOLVANE_TEST_ARTIFACTS"
  else
    SOLVANE_TEST_ARTIFACTS=$(mktemp -d "${TMPDIR:-/tmp}/solvane-artifacts.XXXXXX") || fail "cannot make an artifacts dir"
  fi
  export SOLVANE_TEST_ARTIFACTS
  # The directory goes only when nothing is mounted in it any more: rm -rf would go into the
  # portal's FUSE mount and fail, or hang while the portal still serves it.
  runRoot=$(mktemp -d "${TMPDIR:-/tmp}/solvane-gnome.XXXXXX") || fail "cannot make a temporary dir"
  removeRoot() {
    local i
    for ((i = 0; i < 250; i++)); do
      hasMounts "$runRoot" || break
      sleep 0.02
    done
    if hasMounts "$runRoot"; then
      echo "$me: the document portal's mount is still there after 5 s; unmounting it" >&2
      awk -v root="$runRoot" 'index($5, root "/") == 1 { print $5 }' /proc/self/mountinfo \
        | while read -r mount; do fusermount3 -u -z "$mount" 2>/dev/null || fusermount -u -z "$mount"; done
    fi
    # The Shell's and the bus's logs stay with the screenshots.
    mkdir -p "$SOLVANE_TEST_ARTIFACTS/gnome-shell-logs" && cp "$runRoot"/logs/* "$SOLVANE_TEST_ARTIFACTS/gnome-shell-logs/" 2>/dev/null
    rm -rf -- "$runRoot"
  }
  trap removeRoot EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
  mkdir -p "$runRoot/home" "$runRoot/config" "$runRoot/data" "$runRoot/cache" "$runRoot/state" \
    "$runRoot/runtime" "$runRoot/logs" || fail "cannot make the XDG directories"
  chmod 0700 "$runRoot/runtime"
  export HOME="$runRoot/home" XDG_CONFIG_HOME="$runRoot/config" XDG_DATA_HOME="$runRoot/data"
  export XDG_CACHE_HOME="$runRoot/cache" XDG_STATE_HOME="$runRoot/state" XDG_RUNTIME_DIR="$runRoot/runtime"
  export SOLVANE_GNOME_RUN_ROOT="$runRoot"
  unset DISPLAY WAYLAND_DISPLAY SESSION_MANAGER DESKTOP_STARTUP_ID XDG_SESSION_TYPE XDG_CURRENT_DESKTOP
  unset DBUS_SESSION_BUS_ADDRESS DBUS_SYSTEM_BUS_ADDRESS
  # Run in the background and waited for, so that a signal still reaches the traps. The bus
  # daemon's own output (and that of the services it starts) goes to a log; the second stage
  # gets the caller's standard output and error back through fds 4 and 3.
  dbus-run-session -- "$0" --inside "${passOn[@]}" -- "$@" </dev/null 3>&2 4>&1 2>"$runRoot/logs/session-bus" >&2 &
  runPid=$!
  wait "$runPid"
  exit $?
fi

exec 2>&3 1>&4 3>&- 4>&-
root="" # the first stage removes the run's directory
runRoot=$SOLVANE_GNOME_RUN_ROOT
logs=$runRoot/logs

fileHasLine() {
  grep -q . "$1" 2>/dev/null
}

# The system bus: a bare daemon is all the Shell needs (no logind, no UPower answer there).
dbus-daemon --session --nofork --nopidfile --address="unix:path=$runRoot/runtime/system_bus" \
  --print-address=1 >"$runRoot/system-address" 2>"$logs/system-bus" </dev/null &
started $!
waitUntil "system dbus-daemon" "$!" "$logs/system-bus" fileHasLine "$runRoot/system-address"
DBUS_SYSTEM_BUS_ADDRESS=$(head -n1 "$runRoot/system-address")
export DBUS_SYSTEM_BUS_ADDRESS

# Extensions in place and enabled before the start; the Extensions app hidden.
uuids=()
for dir in "${enabled[@]}" "${disabled[@]}"; do
  uuid=$(basename "$dir")
  mkdir -p "$XDG_DATA_HOME/gnome-shell/extensions" && cp -r "$dir" "$XDG_DATA_HOME/gnome-shell/extensions/$uuid" \
    || fail "cannot copy the extension $dir"
done
for dir in "${enabled[@]}"; do uuids+=("'$(basename "$dir")'"); done
mkdir -p "$XDG_DATA_HOME/applications" || fail "cannot make the applications dir"
printf '[Desktop Entry]\nType=Application\nName=Extensions\nHidden=true\n' \
  >"$XDG_DATA_HOME/applications/org.gnome.Extensions.desktop"
list=$(IFS=,; echo "[${uuids[*]}]")
{
  gsettings set org.gnome.shell enabled-extensions "$list" \
    && gsettings set org.gnome.shell disable-user-extensions false \
    && gsettings set org.gnome.shell welcome-dialog-last-shown-version '999' \
    && gsettings set org.gnome.desktop.session idle-delay 0 \
    && gsettings set org.gnome.desktop.screensaver lock-enabled false \
    && gsettings set org.gnome.desktop.interface enable-animations false
} 2>"$logs/gsettings" || { cat "$logs/gsettings" >&2; fail "gsettings could not prepare the Shell's settings"; }

env -u DISPLAY -u WAYLAND_DISPLAY gnome-shell --headless --no-x11 --virtual-monitor 1280x800 \
  >"$logs/gnome-shell" 2>&1 </dev/null &
shellPid=$!
disown "$shellPid"
export SOLVANE_TEST_SHELL_PID=$shellPid SOLVANE_TEST_SHELL_LOG=$logs/gnome-shell

eval_() {
  timeout 10 gdbus call --session --dest org.gnome.Shell --object-path /org/gnome/Shell \
    --method org.gnome.Shell.Eval "$1" 2>/dev/null
}
# Ready once the start-up animation is over and Eval answers (the unsafe-mode extension is on).
shellReady() {
  [ "$(eval_ 'Main.layoutManager._startingUp')" = "(true, 'false')" ]
}

stopShell() {
  local i
  kill -0 "$shellPid" 2>/dev/null || return 0
  eval_ 'global.context.terminate(); true' >/dev/null
  for ((i = 0; i < 150; i++)); do
    kill -0 "$shellPid" 2>/dev/null || return 0
    sleep 0.02
  done
  kill -KILL "$shellPid" 2>/dev/null
  for ((i = 0; i < 100; i++)); do
    kill -0 "$shellPid" 2>/dev/null || return 0
    sleep 0.02
  done
  return 0
}
trap 'stopShell; cleanup' EXIT

deadline=$((SECONDS + shellTimeout))
until shellReady; do
  if ! kill -0 "$shellPid" 2>/dev/null; then
    echo "$me: gnome-shell exited before it was ready; its output:" >&2
    cat "$logs/gnome-shell" >&2
    exit 125
  fi
  if [ "$SECONDS" -ge "$deadline" ]; then
    echo "$me: gnome-shell: not ready within $shellTimeout s; its output:" >&2
    cat "$logs/gnome-shell" >&2
    exit 125
  fi
  sleep 0.1
done

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$runRoot/display" \
  >"$logs/xvfb" 2>&1 </dev/null &
started $!
waitUntil "Xvfb" "$!" "$logs/xvfb" fileHasLine "$runRoot/display"
DISPLAY=":$(tr -d '\n' <"$runRoot/display")"
export DISPLAY QT_QPA_PLATFORM=xcb

runCommand "$@"
