#!/usr/bin/env bash
# What the whole program tells the user when something does not work, on a private session bus
# with python3-dbusmock's notification server: once, on standard error and as a notification,
# and the program keeps running. Runs inside the test desktop without a tray
# (with-desktop.sh --no-tray); each case starts the program under its own umockdev-run.
#   test_notices.sh BUNDLE_MACOS_DIR DEVICE_UMOCKDEV
set -u
bundle=$1
device=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/solvane-notices.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
export ASAN_OPTIONS=verify_asan_link_order=0
# shellcheck source=../common/checks.sh
source "$(dirname "$0")/../common/checks.sh"

# The notifications the server got whose summary holds $1, and the program's lines on stderr.
notified() { grep -c "^[0-9.]* Notify \"Solvane\" 0 \"org.solvane.Solvane\" \"[^\"]*$1" "$scratch/notifications"; }
said() { grep -c "$1" "$scratch/stderr"; }
notifiedAtLeastOnce() { [ "$(notified "$1")" -ge 1 ]; }
# The bus knows only the test's own services: a host's notification daemon (dunst, Plasma's)
# would answer in place of the test's server.
activatable=$(gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
  -m org.freedesktop.DBus.ListActivatableNames)
check "the bus activates no service of the host's: $activatable" [ "$activatable" = "(['org.freedesktop.DBus'],)" ]
/usr/bin/python3 -m dbusmock --template notification_daemon -l "$scratch/notifications" \
  >"$scratch/dbusmock.log" 2>&1 </dev/null &
pids+=($!)
check "the notification server comes up" \
  waitFor 200 gdbus introspect --session -d org.freedesktop.Notifications -o /org/freedesktop/Notifications

program=""
# startProgram [--device FILE]: Solvane under umockdev-run with that fake device, or none.
startProgram() {
  : >"$scratch/notifications"
  umockdev-run "$@" -- "$bundle/Solvane" 2>"$scratch/stderr" >/dev/null </dev/null &
  program=$!
  pids+=("$program")
}
stopProgram() {
  kill "$program" 2>/dev/null
  wait "$program" 2>/dev/null
}
running() { kill -0 "$program" 2>/dev/null; }

echo "# No tray at the start; a tray that comes up five seconds later shows the icon."
config=$XDG_CONFIG_HOME/Solvane
rm -rf "$config"
startProgram --device "$device"
started=$SECONDS
check "the missing tray is notified" waitFor 150 notifiedAtLeastOnce "has no icon"
sleep 1
check "notified once" [ "$(notified 'has no icon')" -eq 1 ]
check "said once on standard error" [ "$(said 'has no icon')" -eq 1 ]
check "the notice names the ways in" \
  grep -q "shortcuts.*solvanectl.*application menu.*AppIndicator" "$scratch/notifications"
check "no other notice (the backlight works)" [ "$(grep -c Notify "$scratch/notifications")" -eq 1 ]
check "the program keeps running" running
sleep $((started + 5 - SECONDS > 0 ? started + 5 - SECONDS : 0))
NO_AT_BRIDGE=1 trayer --edge top --align right --widthtype request --height 24 >/dev/null 2>&1 </dev/null &
pids+=($!)
check "the icon appears in the tray that came later" waitFor 150 programWindow small
withdrawn() { grep -q "^[0-9.]* CloseNotification 1\$" "$scratch/notifications"; }
check "the notice is withdrawn once the icon is there" waitFor 150 withdrawn
check "the program keeps running" running
stopProgram

echo "# No backlight device: told once, dimming goes on."
startProgram
check "the missing backlight is notified" waitFor 200 notifiedAtLeastOnce "no backlight"
"$bundle/solvanectl" set 1.5 && "$bundle/solvanectl" set 0.5 && "$bundle/solvanectl" set 1.8
sleep 0.5
check "notified once" [ "$(notified 'no backlight')" -eq 1 ]
check "said once on standard error" [ "$(said 'no backlight')" -eq 1 ]
check "the level still changes" [ "$("$bundle/solvanectl" get)" = 1.8 ]
check "the program keeps running" running
stopProgram

echo "# Preferences that cannot be saved: told once naming the file, saved once they can be."
rm -rf "$config"
mkdir -p "$config/Solvane.conf"
startProgram --device "$device"
check "the failed save is notified" waitFor 200 notifiedAtLeastOnce "cannot save"
"$bundle/solvanectl" set 0.7 && "$bundle/solvanectl" set 0.6
sleep 1
check "notified once" [ "$(notified 'cannot save')" -eq 1 ]
check "said once on standard error, naming the file" [ "$(said "cannot save its settings. Writing $config/Solvane.conf failed")" -eq 1 ]
check "the program keeps running" running
rmdir "$config/Solvane.conf"
check "saved as soon as it can be" waitFor 200 grep -q '^lastBrightness=0.6' "$config/Solvane.conf"
check "the program keeps running" running
stopProgram

if [ "$failures" -gt 0 ]; then
  echo "the notifications:"
  sed 's/^/  /' "$scratch/notifications"
  echo "the last run's standard error:"
  sed 's/^/  /' "$scratch/stderr"
fi
summary
