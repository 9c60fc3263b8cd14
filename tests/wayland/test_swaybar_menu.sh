#!/usr/bin/env bash
# The slider menu opened from swaybar's tray on sway (with-sway.sh --bar): a click on the icon
# opens it, and it takes the keyboard from the focused Wayland window, so that Up steps the
# level and Esc closes it; the Wayland window has the keyboard again afterwards.
#   test_swaybar_menu.sh SOLVANE SOLVANECTL WAYLAND_PROBE
set -u
solvane=$1
solvanectl=$2
probe=$3
here=$(dirname "$0")
export ASAN_OPTIONS=verify_asan_link_order=0
# shellcheck source=../common/checks.sh
source "$here/../common/checks.sh"
makeScratch solvane-swaybar

# The probe: a white Wayland window with a virtual pointer and keyboard, driven through a pipe
# that this script holds open.
mkfifo "$scratch/probe-input"
exec 3<>"$scratch/probe-input"
"$probe" "white" <"$scratch/probe-input" >"$scratch/probe.log" 2>&1 &
pids+=($!)
lines() { grep -c "^$1\$" "$scratch/probe.log"; }
said() { [ "$(lines "$1")" -ge "$2" ]; }
send() { echo "$*" >&3; }
check "the Wayland window comes up with the keyboard" waitFor 200 said enter 1

mkdir -p "$XDG_CONFIG_HOME/Solvane"
printf '[General]\nlastBrightness=0.6\n' >"$XDG_CONFIG_HOME/Solvane/Solvane.conf"
"$solvane" 2>"$scratch/stderr" >/dev/null </dev/null &
pids+=($!)
levelIs() { [ "$("$solvanectl" get 2>/dev/null)" = "$1" ]; }
check "the program runs at 0.6" waitFor 200 levelIs 0.6
registered() {
  dbus-send --session --print-reply --dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher \
    org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierWatcher \
    string:RegisteredStatusNotifierItems 2>/dev/null | grep -q StatusNotifierItem
}
check "swaybar shows the icon" waitFor 200 registered
sleep 0.5

# The icon is the bar's last item, at the top right corner of the 1280 × 720 output.
send click 1270 10 1280 720
check "the click is made" waitFor 200 said clicked 1
check "the menu takes the keyboard" waitFor 200 said leave 1
grim "$SOLVANE_TEST_ARTIFACTS/swaybar-menu.png" 2>/dev/null
typeUp() {
  local typed
  typed=$(lines typed)
  send keys 103
  waitFor 200 said typed $((typed + 1))
}
# The slider takes the keys a moment after the menu opens (0.1 s, a loaded program later); an Up
# before that moves between the menu's items and leaves the level. Up until the first step,
# then two more.
for attempt in $(seq 10); do
  check "Up is typed" typeUp
  waitFor 30 levelIs 0.7 && break
  echo "Up $attempt did not step the level: the slider did not have the keys yet"
done
check "the first Up the slider takes steps to 0.7" levelIs 0.7
for _ in 1 2; do
  check "Up is typed" typeUp
done
check "three Up steps go to the menu" waitFor 200 levelIs 0.9
typed=$(lines typed)
send keys 1
check "Esc is typed" waitFor 200 said typed $((typed + 1))
check "the Wayland window has the keyboard again" waitFor 200 said enter 2
check "Esc went to the menu, not the window's level" levelIs 0.9

if [ "$failures" -gt 0 ]; then
  echo "the probe's lines:"
  sed 's/^/  /' "$scratch/probe.log"
  echo "the program's standard error:"
  sed 's/^/  /' "$scratch/stderr"
fi
summary
