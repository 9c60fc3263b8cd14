#!/usr/bin/env bash
# Runs one command inside a private KWin session and returns its exit code:
#   with-kwin.sh -- command args...
#
# The session: a session D-Bus of its own, KWin 5.27 (kwin_wayland) on its virtual backend, one
# output of 1280×800, with XWayland, no lock screen and no animations, and with its permission
# checks off, so that any client may take screenshots (org.kde.KWin.ScreenShot2), drive the
# pointer (org_kde_kwin_fake_input) and run KWin scripts. KWin runs as the caller (root in CI)
# from a copy of its binary: the installed one carries the file capability cap_sys_resource,
# which a container without that capability refuses to execute.
#
# The command sees WAYLAND_DISPLAY (the socket's full path), DISPLAY (XWayland's),
# DBUS_SESSION_BUS_ADDRESS (KWin's bus), SOLVANE_TEST_COMPOSITOR=kwin, XDG_SESSION_TYPE=wayland,
# QT_QPA_PLATFORM=xcb, fresh XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_STATE_HOME and
# XDG_RUNTIME_DIR of its own, and SOLVANE_TEST_ARTIFACTS (kept after the run; a new directory
# when unset).
#
# Every service is waited for under a bounded timeout; a missing program or a session that does
# not come up ends the run with exit code 125 and a message. Everything started here is stopped
# and the temporary directories are removed on every exit.
# shellcheck disable=SC2317 source-path=SCRIPTDIR source=../common/session.sh # the checks run through waitUntil
source "$(dirname "${BASH_SOURCE[0]}")/../common/session.sh" || exit 125

readonly me="with-kwin.sh"
readonly kwinBinary=/usr/bin/kwin_wayland

[ "${1:-}" = "--" ] && shift
[ $# -gt 0 ] || { echo "usage: $me -- command..." >&2; exit 2; }

need Xwayland dbus-daemon dbus-send
[ -x "$kwinBinary" ] || fail "'$kwinBinary' is not installed (package kwin-wayland; scripts/setup.sh installs it)"

makeRoot solvane-kwin

# The copy keeps the name: KWin finds its own resources and plugins by it.
{ mkdir -p "$root/bin" && cp "$kwinBinary" "$root/bin/kwin_wayland"; } || fail "cannot copy $kwinBinary"

mkdir -p "$root/logs" || fail "cannot make the log dir"
dbus-daemon --session --nofork --nopidfile --address="unix:path=$root/bus" --print-address=1 \
  >"$root/bus-address" 2>"$root/logs/dbus" </dev/null &
busPid=$!
started "$busPid"
busReady() { grep -q . "$root/bus-address" 2>/dev/null; }
waitUntil "session bus" "$busPid" "$root/logs/dbus" busReady
DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$root/bus-address")
export DBUS_SESSION_BUS_ADDRESS

# KWin's own home and runtime directory: its configuration is fresh, and no animation runs
# between a change and the picture of it.
kwinHome="$root/kwin-home"
kwinRuntime="$root/kwin-runtime"
{ mkdir -p "$kwinHome/.config" "$kwinRuntime" && chmod 0700 "$kwinRuntime"; } || fail "cannot make KWin's dirs"
cat >"$kwinHome/.config/kdeglobals" <<'EOF'
[KDE]
AnimationDurationFactor=0
EOF
# New windows go where they overlap least (KWin centres them all by default).
cat >"$kwinHome/.config/kwinrc" <<'EOF'
[Windows]
Placement=Smart
EOF

# KWin starts the program it is given once XWayland is up, with the session's DISPLAY.
cat >"$root/announce" <<EOF
#!/bin/sh
echo "\$DISPLAY" >"$root/display.part" && mv "$root/display.part" "$root/display"
EOF
chmod 0755 "$root/announce"

env -i PATH="$root/bin:$PATH" HOME="$kwinHome" XDG_RUNTIME_DIR="$kwinRuntime" \
  DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 \
  KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1 \
  kwin_wayland --virtual --no-lockscreen --xwayland --socket wayland-solvane --width 1280 --height 800 \
  "$root/announce" >"$root/logs/kwin" 2>&1 </dev/null &
kwinPid=$!
started "$kwinPid"

socketReady() { [ -S "$kwinRuntime/wayland-solvane" ]; }
displayReady() { [ -s "$root/display" ]; }
screenshotsReady() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.kde.KWin.ScreenShot2 2>/dev/null | grep -q "boolean true"
}
waitUntil "Wayland socket" "$kwinPid" "$root/logs/kwin" socketReady
waitUntil "XWayland display" "$kwinPid" "$root/logs/kwin" displayReady
waitUntil "screenshot interface" "$kwinPid" "$root/logs/kwin" screenshotsReady
WAYLAND_DISPLAY="$kwinRuntime/wayland-solvane"
DISPLAY=$(tr -d '\n' <"$root/display")
export WAYLAND_DISPLAY DISPLAY

commandEnvironment
export SOLVANE_TEST_COMPOSITOR=kwin
runCommand "$@"
