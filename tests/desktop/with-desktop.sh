#!/usr/bin/env bash
# Runs one command inside a private test desktop and returns its exit code:
#   with-desktop.sh [--no-compositor] [--no-tray] [--no-dbus] [--wm | --wm-focus-new]
#                   [--screen WxHxD] [--xorg-dummy] -- command args...
#
# The desktop: an X server of its own (Xvfb -displayfd, so parallel runs never share a display),
# the compositor picom (xrender backend), the XEmbed tray trayer, a session D-Bus, and fresh
# XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_STATE_HOME and XDG_RUNTIME_DIR (0700).
# The command sees DISPLAY, DBUS_SESSION_BUS_ADDRESS (a bus that activates no service of the
# host's; with --no-dbus an address where no bus listens), the XDG_* variables, QT_QPA_PLATFORM=xcb and SOLVANE_TEST_ARTIFACTS, a directory for
# screenshots that is kept after the run (taken from the environment when set, else a new
# directory under ${TMPDIR:-/tmp}). --screen sets the size of the X screen (default 1280x800x24).
# --xorg-dummy runs Xorg with the dummy video driver instead of Xvfb: one output, DUMMY0, whose
# mode and screen size change with xrandr (-s, --output DUMMY0 --mode/--off), for tests of
# screens that change; Xvfb cannot change its size. Its --screen size must be one of the
# driver's modes.
# --wm adds the window manager openbox, with a small configuration of our own (one desktop,
# click to focus and raise, no key bindings), for tests where focus and activation matter: it
# decorates and places windows and applies its focus-stealing prevention. It gives a new window
# the focus only when its program asks for it, so that what a test sees is the program's doing;
# --wm-focus-new runs it as it comes, focusing new windows by itself unless that would steal the
# focus. Without either no window manager runs, and windows land exactly where they ask to be.
#
# Every service is waited for with a readiness check (the X server's display number, the
# window manager's check window, the compositor's and the tray's selection, the bus address)
# under a bounded timeout; a missing program or a service that does not come up ends the run
# with exit code 125 and a message.
# Everything started here is stopped and the temporary directories are removed on every exit.
# shellcheck disable=SC2317 # the cleanup and the checks are called through trap and waitUntil
readonly me="with-desktop.sh"
# shellcheck source-path=SCRIPTDIR source=../common/session.sh
source "$(dirname "${BASH_SOURCE[0]}")/../common/session.sh" || exit 125
readonly python=/usr/bin/python3

compositor=1
tray=1
dbus=1
wm=0
focusNew=no
screen=1280x800x24
xorg=0

usage() {
  echo "usage: $me [--no-compositor] [--no-tray] [--no-dbus] [--wm | --wm-focus-new] [--screen WxHxD]" \
    "[--xorg-dummy] -- command..." >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case "$1" in
    --no-compositor) compositor=0 ;;
    --no-tray) tray=0 ;;
    --no-dbus) dbus=0 ;;
    --wm) wm=1 ;;
    --wm-focus-new) wm=1; focusNew=yes ;;
    --screen) [ $# -ge 2 ] || usage; screen=$2; shift ;;
    --xorg-dummy) xorg=1 ;;
    --) shift; break ;;
    *) usage ;;
  esac
  shift
done
[ $# -gt 0 ] || usage

if [ "$xorg" -eq 1 ]; then
  need Xorg
  need xrandr
  [ -e /usr/lib/xorg/modules/drivers/dummy_drv.so ] \
    || fail "the dummy video driver is not installed (xserver-xorg-video-dummy; scripts/setup.sh installs it)"
else
  need Xvfb
fi
need "$python"
[ "$compositor" -eq 1 ] && need picom
[ "$tray" -eq 1 ] && need trayer
[ "$dbus" -eq 1 ] && need dbus-daemon
[ "$wm" -eq 1 ] && need openbox

root=$(mktemp -d "${TMPDIR:-/tmp}/solvane-desktop.XXXXXX") || fail "cannot make a temporary dir"
# Readiness checks on the private display, one small X client for both:
#   xReady selection NAME  succeeds when some client owns the X selection NAME;
#   xReady wm              succeeds when a window manager has announced itself: the root window's
#                          _NET_SUPPORTING_WM_CHECK names a window whose own property names itself.
xReady() {
  "$python" - "$@" <<'EOF'
import ctypes, sys
x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XGetSelectionOwner.restype = ctypes.c_ulong
x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long,
                                   ctypes.c_long, ctypes.c_int, ctypes.c_ulong,
                                   ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
                                   ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.c_void_p)]
x11.XSetErrorHandler.argtypes = [ctypes.c_void_p]
# A check window left behind by a window manager that is gone: the error only means "not yet".
ignoreErrors = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
x11.XSetErrorHandler(ctypes.cast(ignoreErrors, ctypes.c_void_p))
display = x11.XOpenDisplay(None)
if not display:
    sys.exit(1)

def atom(name):
    return x11.XInternAtom(display, name.encode(), 0)

def checkWindow(window):
    XA_WINDOW = 33
    kind, size, count, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
    data = ctypes.c_void_p()
    if x11.XGetWindowProperty(display, window, atom("_NET_SUPPORTING_WM_CHECK"), 0, 1, 0, XA_WINDOW,
                              ctypes.byref(kind), ctypes.byref(size), ctypes.byref(count),
                              ctypes.byref(after), ctypes.byref(data)) != 0:
        return 0
    if count.value != 1 or not data.value:
        return 0
    return ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[0]

if sys.argv[1] == "selection":
    sys.exit(0 if x11.XGetSelectionOwner(display, atom(sys.argv[2])) else 1)
child = checkWindow(x11.XDefaultRootWindow(display))
sys.exit(0 if child and checkWindow(child) == child else 1)
EOF
}

# Both the display number and the bus address arrive as one line, written in one piece.
fileHasLine() {
  grep -q . "$1" 2>/dev/null
}

mkdir -p "$root/config" "$root/data" "$root/cache" "$root/state" "$root/runtime" "$root/logs" \
  || fail "cannot make the XDG directories"
chmod 0700 "$root/runtime"
export XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data" XDG_CACHE_HOME="$root/cache"
export XDG_STATE_HOME="$root/state" XDG_RUNTIME_DIR="$root/runtime"
export QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY SESSION_MANAGER DESKTOP_STARTUP_ID

if [ -n "${SOLVANE_TEST_ARTIFACTS:-}" ]; then
  mkdir -p "$SOLVANE_TEST_ARTIFACTS" \
    || fail "cannot make SOLVANE_TEST_ARTIFACTS=$SOLVANE_TEST_ARTIFACTS"
else
  SOLVANE_TEST_ARTIFACTS=$(mktemp -d "${TMPDIR:-/tmp}/solvane-artifacts.XXXXXX") \
    || fail "cannot make an artifacts directory"
fi
export SOLVANE_TEST_ARTIFACTS

# X server. -displayfd picks a free display number and writes it once the server accepts clients.
if [ "$xorg" -eq 1 ]; then
  # No input devices, no VT switching, no configuration but ours (an empty configuration
  # directory keeps the system's snippets out): it runs beside any other X server.
  mkdir -p "$root/xorg.conf.d"
  cat >"$root/xorg.conf" <<'EOF'
Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 4096 2160
  EndSubSection
EndSection
EOF
  Xorg -displayfd 3 -config "$root/xorg.conf" -configdir "$root/xorg.conf.d" -logfile "$root/logs/xorg.log" \
    -nolisten tcp -noreset +extension RANDR 3>"$root/display" >"$root/logs/xorg" 2>&1 </dev/null &
  started $!
  waitUntil "Xorg" "$!" "$root/logs/xorg" fileHasLine "$root/display"
else
  Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset 3>"$root/display" \
    >"$root/logs/xvfb" 2>&1 </dev/null &
  started $!
  waitUntil "Xvfb" "$!" "$root/logs/xvfb" fileHasLine "$root/display"
fi
DISPLAY=":$(tr -d '\n' <"$root/display")"
export DISPLAY
if [ "$xorg" -eq 1 ]; then
  xrandr --output DUMMY0 --mode "${screen%x*}" >"$root/logs/xrandr" 2>&1 \
    || { cat "$root/logs/xrandr" >&2; fail "Xorg's dummy output has no mode ${screen%x*}"; }
fi

if [ "$dbus" -eq 1 ]; then
  # A bus of its own configuration: the session bus's policy, but no service directory of the
  # host's (the system's session.conf activates whatever is installed, a host's notification
  # daemon or desktop portal among them). The tests start their services themselves.
  mkdir -p "$root/dbus-services"
  cat >"$root/dbus.conf" <<EOF2
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:path=$root/runtime/bus</listen>
  <servicedir>$root/dbus-services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF2
  dbus-daemon --config-file="$root/dbus.conf" --nofork --nopidfile \
    --print-address=1 >"$root/dbus-address" 2>"$root/logs/dbus" </dev/null &
  started $!
  waitUntil "dbus-daemon" "$!" "$root/logs/dbus" fileHasLine "$root/dbus-address"
  export DBUS_SESSION_BUS_ADDRESS
  DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$root/dbus-address")
else
  # An address where no bus listens: unset, libdbus would autolaunch a bus of its own.
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$root/runtime/no-bus"
fi

if [ "$wm" -eq 1 ]; then
  # A configuration of our own: the distribution's binds keys and the root window's mouse buttons
  # and sets up several desktops, none of which a test wants. A plain click is bound in the
  # client's context only: bound on the frame, openbox would take the clicks meant for the icons
  # inside the tray's frame.
  cat >"$root/openbox.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>$focusNew</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy><center>yes</center></placement>
  <theme><name>Clearlooks</name></theme>
  <desktops><number>1</number></desktops>
  <keyboard></keyboard>
  <mouse>
    <context name="Client">
      <mousebind button="Left" action="Press"><action name="Focus"/><action name="Raise"/></mousebind>
    </context>
    <context name="Titlebar">
      <mousebind button="Left" action="Press"><action name="Focus"/><action name="Raise"/></mousebind>
      <mousebind button="Left" action="Drag"><action name="Move"/></mousebind>
    </context>
  </mouse>
</openbox_config>
EOF
  openbox --config-file "$root/openbox.xml" >"$root/logs/openbox" 2>&1 </dev/null &
  started $!
  waitUntil "openbox" "$!" "$root/logs/openbox" xReady wm
fi

if [ "$compositor" -eq 1 ]; then
  # No configuration file: the user's or the distribution's shadows, fading and opacity rules
  # would change the pixels the tests read back.
  picom --backend xrender --config /dev/null >"$root/logs/picom" 2>&1 </dev/null &
  started $!
  waitUntil "picom" "$!" "$root/logs/picom" xReady selection _NET_WM_CM_S0
fi

if [ "$tray" -eq 1 ]; then
  NO_AT_BRIDGE=1 trayer --edge top --align right --widthtype request --height 24 \
    >"$root/logs/trayer" 2>&1 </dev/null &
  started $!
  waitUntil "trayer" "$!" "$root/logs/trayer" xReady selection _NET_SYSTEM_TRAY_S0
fi

runCommand "$@"
