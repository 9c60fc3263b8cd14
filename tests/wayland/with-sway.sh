#!/usr/bin/env bash
# Runs one command inside a private headless Wayland session and returns its exit code:
#   with-sway.sh [--bar] -- command args...
#
# The session: sway 1.7 on wlroots' headless backend with the pixman renderer and no input
# devices, one output of 1280×720 (HEADLESS-1) with a grey background (192, 192, 192), no window
# borders or bars, and XWayland. sway refuses to run as root, so it runs as the user nobody
# (setpriv) with a runtime directory of its own; the command runs as the caller, which reaches
# the Wayland socket when it is root (as in CI) and the X server of XWayland because sway's
# session admits the caller's user (xhost +si:localuser).
#
# The command sees WAYLAND_DISPLAY (the socket's full path), SWAYSOCK, DISPLAY (XWayland's),
# SOLVANE_TEST_COMPOSITOR=sway,
# XDG_SESSION_TYPE=wayland, QT_QPA_PLATFORM=xcb, fresh XDG_CONFIG_HOME, XDG_DATA_HOME,
# XDG_CACHE_HOME, XDG_STATE_HOME and XDG_RUNTIME_DIR of its own, a D-Bus address where no bus
# listens, and SOLVANE_TEST_ARTIFACTS (kept after the run; a new directory when unset).
#
# With --bar the session also has a session D-Bus of its own, which the command sees, and
# swaybar at the top of the output with its tray (swaybar's own StatusNotifierWatcher and host)
# on that bus; swaybar runs as the caller, and its log is under SOLVANE_TEST_ARTIFACTS as
# swaybar.log.
#
# Every service is waited for under a bounded timeout; a missing program or a session that does
# not come up ends the run with exit code 125 and a message. Everything started here is stopped
# and the temporary directories are removed on every exit.
# shellcheck disable=SC2317 source-path=SCRIPTDIR source=../common/session.sh # the checks run through waitUntil
source "$(dirname "${BASH_SOURCE[0]}")/../common/session.sh" || exit 125

readonly me="with-sway.sh"
readonly compositorUser=nobody
readonly compositorGroup=nogroup

bar=false
[ "${1:-}" = "--bar" ] && { bar=true; shift; }
[ "${1:-}" = "--" ] && shift
[ $# -gt 0 ] || { echo "usage: $me [--bar] -- command..." >&2; exit 2; }

need sway swaymsg Xwayland grim setpriv xhost
[ "$(id -u)" -eq 0 ] || fail "must run as root: sway runs as $compositorUser, and only root reaches its socket"

makeRoot solvane-sway

# The compositor's runtime directory: its sockets live there, so it belongs to its user.
swayRuntime="$root/sway-runtime"
mkdir -p "$swayRuntime" || fail "cannot make sway's runtime directory"
{ chown "$compositorUser:$compositorGroup" "$swayRuntime" && chmod 0700 "$swayRuntime"; } \
  || fail "cannot give the runtime directory to $compositorUser"
cat >"$root/sway.config" <<'EOF'
xwayland enable
output * bg #c0c0c0 solid_color
default_border none
default_floating_border none
focus_follows_mouse no
EOF
# The bar's configuration; sway's own start of it does nothing, the script starts it below.
$bar && cat >>"$root/sway.config" <<'EOF'
bar {
  id solvane
  swaybar_command true
  position top
  tray_output *
}
EOF
chmod 0644 "$root/sway.config"

env -i PATH="$PATH" HOME="$swayRuntime" XDG_RUNTIME_DIR="$swayRuntime" \
  WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
  setpriv --reuid="$compositorUser" --regid="$compositorGroup" --clear-groups -- \
  sway --config "$root/sway.config" >"$root/sway.log" 2>&1 </dev/null &
swayPid=$!
started "$swayPid"

socketReady() {
  local s
  for s in "$swayRuntime"/wayland-*; do
    [ -S "$s" ] && { WAYLAND_DISPLAY=$s; return 0; }
  done
  return 1
}
ipcReady() {
  local s
  for s in "$swayRuntime"/sway-ipc.*.sock; do
    [ -S "$s" ] && SWAYSOCK=$s swaymsg -t get_version >/dev/null 2>&1 && { SWAYSOCK=$s; return 0; }
  done
  return 1
}
waitUntil "Wayland socket" "$swayPid" "$root/sway.log" socketReady
waitUntil "IPC socket" "$swayPid" "$root/sway.log" ipcReady
export WAYLAND_DISPLAY SWAYSOCK

# XWayland starts with its first client; that client admits us and tells us the display.
swaymsg -q exec "xhost +si:localuser:$(id -un) >/dev/null 2>&1 && echo \$DISPLAY >$swayRuntime/display" \
  || fail "swaymsg exec failed"
displayReady() { [ -s "$swayRuntime/display" ]; }
waitUntil "XWayland display" "$swayPid" "$root/sway.log" displayReady
DISPLAY=$(tr -d '\n' <"$swayRuntime/display")
export DISPLAY

commandEnvironment
export SOLVANE_TEST_COMPOSITOR=sway
export DBUS_SESSION_BUS_ADDRESS="unix:path=$root/runtime/no-bus"
if $bar; then
  need dbus-daemon dbus-send swaybar
  startSessionBus "$root/bus.log"
  swaybar -s "$SWAYSOCK" -b solvane >"$SOLVANE_TEST_ARTIFACTS/swaybar.log" 2>&1 </dev/null &
  barPid=$!
  started "$barPid"
  trayReady() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.kde.StatusNotifierWatcher 2>/dev/null | grep -q "boolean true"
  }
  waitUntil "swaybar's tray" "$barPid" "$SOLVANE_TEST_ARTIFACTS/swaybar.log" trayReady
fi
runCommand "$@"
