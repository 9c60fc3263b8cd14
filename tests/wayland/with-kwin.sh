#!/usr/bin/env bash
# Runs one command inside a private KWin session and returns its exit code:
#   with-kwin.sh [--portal] [--restarting] -- command args...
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
# With --portal the session also has the desktop portal (xdg-desktop-portal) with KDE's backend
# (xdg-desktop-portal-kde) on KWin's bus, as Plasma runs them: the command can use
# org.freedesktop.portal.GlobalShortcuts, whose shortcuts the backend keeps in KWin's
# kglobalaccel. Their logs are among the session's (portal.log, portal-kde.log), kept when the
# command fails.
#
# With --restarting KWin runs under kwin_wayland_wrapper, as Plasma runs it: the wrapper holds the
# Wayland socket (wayland-0) and XWayland's X11 sockets and starts KWin again on them when it
# crashes. The command sees the wrapper's process id as SOLVANE_TEST_KWIN_WRAPPER (KWin is its
# child); ending the wrapper ends the session.
#
# Every service is waited for under a bounded timeout; a missing program or a session that does
# not come up ends the run with exit code 125 and a message. Everything started here is stopped
# and the temporary directories are removed on every exit.
# shellcheck disable=SC2317 source-path=SCRIPTDIR source=../common/session.sh # the checks run through waitUntil
source "$(dirname "${BASH_SOURCE[0]}")/../common/session.sh" || exit 125

readonly me="with-kwin.sh"
readonly kwinBinary=/usr/bin/kwin_wayland
readonly portalBinary=/usr/libexec/xdg-desktop-portal
readonly kdePortalBinary=/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde

portal=false
restarting=false
while [ $# -gt 0 ]; do
  case $1 in
    --portal) portal=true ;;
    --restarting) restarting=true ;;
    --) shift; break ;;
    *) break ;;
  esac
  shift
done
[ $# -gt 0 ] || { echo "usage: $me [--portal] [--restarting] -- command..." >&2; exit 2; }

need Xwayland dbus-daemon dbus-send
[ -x "$kwinBinary" ] || fail "'$kwinBinary' is not installed (package kwin-wayland; scripts/setup.sh installs it)"
if $portal; then
  [ -x "$portalBinary" ] || fail "'$portalBinary' is not installed (package xdg-desktop-portal; scripts/setup.sh installs it)"
  [ -x "$kdePortalBinary" ] ||
    fail "'$kdePortalBinary' is not installed (package xdg-desktop-portal-kde; scripts/setup.sh installs it)"
fi

makeRoot solvane-kwin

# The copy keeps the name: KWin finds its own resources and plugins by it.
{ mkdir -p "$root/bin" && cp "$kwinBinary" "$root/bin/kwin_wayland"; } || fail "cannot copy $kwinBinary"

mkdir -p "$root/logs" || fail "cannot make the log dir"
startSessionBus "$root/logs/dbus"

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

socketName=wayland-solvane
kwin=(kwin_wayland --socket "$socketName")
if $restarting; then
  # The wrapper names the socket itself, the first free wayland-N; clients of its XWayland need
  # no authority file.
  socketName=wayland-0
  kwin=(env KWIN_WAYLAND_NO_XAUTHORITY=1 kwin_wayland_wrapper)
  need kwin_wayland_wrapper
fi
env -i PATH="$root/bin:$PATH" HOME="$kwinHome" XDG_RUNTIME_DIR="$kwinRuntime" \
  DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 \
  KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1 \
  "${kwin[@]}" --virtual --no-lockscreen --xwayland --width 1280 --height 800 \
  "$root/announce" >"$root/logs/kwin" 2>&1 </dev/null &
kwinPid=$!
started "$kwinPid"
$restarting && export SOLVANE_TEST_KWIN_WRAPPER=$kwinPid

socketReady() { [ -S "$kwinRuntime/$socketName" ]; }
displayReady() { [ -s "$root/display" ]; }
hasName() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q "boolean true"
}
screenshotsReady() { hasName org.kde.KWin.ScreenShot2; }
waitUntil "Wayland socket" "$kwinPid" "$root/logs/kwin" socketReady
waitUntil "XWayland display" "$kwinPid" "$root/logs/kwin" displayReady
waitUntil "screenshot interface" "$kwinPid" "$root/logs/kwin" screenshotsReady
WAYLAND_DISPLAY="$kwinRuntime/$socketName"
DISPLAY=$(tr -d '\n' <"$root/display")
export WAYLAND_DISPLAY DISPLAY

commandEnvironment
export SOLVANE_TEST_COMPOSITOR=kwin

# The portal and its backend share the command's directories and display; the backend is a Qt
# program on XWayland like the command. Both are started here rather than by the bus: the bus
# would start them without the session's display, and KDE's backend then aborts.
if $portal; then
  kdePortalReady() { hasName org.freedesktop.impl.portal.desktop.kde; }
  # Ours, and no other: the bus starts a portal of its own (without the desktop's name) for the
  # services ours starts on its way up, and either may get the name first. Ours takes it over.
  portalOurs() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.portal.Desktop 2>/dev/null |
      grep -q "uint32 $portalPid\$" &&
      dbus-send --session --print-reply --dest=org.freedesktop.portal.Desktop /org/freedesktop/portal/desktop \
        org.freedesktop.DBus.Properties.Get string:org.freedesktop.portal.GlobalShortcuts string:version \
        >/dev/null 2>&1
  }
  # Both pick what they offer by the desktop's name: KDE's backend offers global shortcuts on
  # Plasma only, and the portal picks its backends by it.
  XDG_CURRENT_DESKTOP=KDE "$kdePortalBinary" >"$root/logs/portal-kde.log" 2>&1 </dev/null &
  kdePortalPid=$!
  started "$kdePortalPid"
  waitUntil "KDE's portal backend" "$kdePortalPid" "$root/logs/portal-kde.log" kdePortalReady
  XDG_CURRENT_DESKTOP=KDE "$portalBinary" --verbose --replace >"$root/logs/portal.log" 2>&1 </dev/null &
  portalPid=$!
  started "$portalPid"
  waitUntil "desktop portal" "$portalPid" "$root/logs/portal.log" portalOurs
fi

runCommand "$@"
