#!/usr/bin/env bash
# Takes the screenshot the README and the AppStream metadata show: Solvane's tray menu open over
# a white window, the screen dimmed to level 0.6. Runs inside the test desktop with the fake
# backlight, from the repository's top directory:
#   tests/desktop/with-desktop.sh --screen 1280x720x24 -- \
#     umockdev-run --device tests/desktop/backlight.umockdev -- \
#     bash docs/take-screenshot.sh build/release docs/screenshot.png
# With TRAY_TINT set (0xffffff, 0x000000) it starts a tray of that colour itself, for a desktop
# run with --no-tray: the tray icon on a light and on a dark panel.
set -euo pipefail
build=$1
out=$2
bundle="$build/Solvane.app/Contents/MacOS"

if [ -n "${TRAY_TINT:-}" ]; then
  NO_AT_BRIDGE=1 trayer --edge top --align right --widthtype request --height 24 \
    --tint "$TRAY_TINT" --alpha 0 --transparent true >/dev/null 2>&1 </dev/null &
  tray=$!
  trap 'kill $tray 2>/dev/null' EXIT
fi

# A plain white window (a terminal would not start under umockdev, which takes over /dev).
display -geometry +40+60 -title white -size 960x560 xc:white >/dev/null 2>&1 &
white=$!
"$bundle/Solvane" >"$SOLVANE_TEST_ARTIFACTS/screenshot-solvane.log" 2>&1 &
program=$!
trap 'kill $program $white ${tray:-} 2>/dev/null' EXIT

icon=""
for _ in $(seq 100); do
  for w in $(xdotool search --onlyvisible --class Solvane 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$w")"
    if [ "$WIDTH" -le 48 ] && [ "$HEIGHT" -le 48 ]; then icon=$w; break 2; fi
  done
  sleep 0.1
done
[ -n "$icon" ] || { echo "no tray icon" >&2; exit 1; }
eval "$(xdotool getwindowgeometry --shell "$icon")"

"$bundle/solvanectl" set "${LEVEL:-0.6}"
sleep 0.5
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
sleep 0.8
# The pointer away from the slider, over the white window.
xdotool mousemove 400 500
sleep 0.3
import -window root "$out"
