#!/usr/bin/env bash
# A Wayland compositor that crashes and comes back, and one that ends with the session, on KWin
# under kwin_wayland_wrapper as Plasma runs it (with-kwin.sh --restarting): the program's tray and
# menu run on the compositor's XWayland, which goes with it. When KWin crashes, the program
# commits its level, starts again once the new XWayland answers, and dims again with that level;
# when the session ends (the wrapper and its sockets go), it exits with status 0.
#   test_compositor_restart.sh SOLVANE SOLVANECTL WAYLAND_PROBE
set -u
solvane=$1
solvanectl=$2
probe=$3
here=$(dirname "$0")
export ASAN_OPTIONS=verify_asan_link_order=0
# shellcheck source=../common/checks.sh
source "$here/../common/checks.sh"
makeScratch solvane-restart
[ -n "${SOLVANE_TEST_KWIN_WRAPPER:-}" ] || { echo "needs with-kwin.sh --restarting"; exit 1; }

kwinChild() { cat /proc/"$SOLVANE_TEST_KWIN_WRAPPER"/task/*/children 2>/dev/null | tr -s ' ' '\n' | grep . | head -n1; }
# A white Wayland window to look at through the darkening; it ends with its compositor. Its
# input is a pipe that this script holds open.
mkfifo "$scratch/probe-input"
exec 3<>"$scratch/probe-input"
openWhite() {
  "$probe" "white" <"$scratch/probe-input" >"$scratch/probe.log" 2>&1 &
  pids+=($!)
  waitFor 200 grep -q '^ready$' "$scratch/probe.log"
}
# The brightest grey on screen is `$1` (within 3), and a window's worth of pixels shows it.
brightestReads() {
  local grey count
  read -r grey count < <(/usr/bin/python3 "$here/kwin_grey.py") || return 1
  echo "brightest grey $grey over $count pixels"
  [ "$grey" -ge $(($1 - 3)) ] && [ "$grey" -le $(($1 + 3)) ] && [ "$count" -gt 5000 ]
}
levelIs() { [ "$("$solvanectl" get 2>/dev/null)" = "$1" ]; }
running() { kill -0 "$program" 2>/dev/null; }

mkdir -p "$XDG_CONFIG_HOME/Solvane"
printf '[General]\nlastBrightness=0.8\n' >"$XDG_CONFIG_HOME/Solvane/Solvane.conf"
check "a white window comes up" openWhite
"$solvane" 2>"$scratch/stderr" >/dev/null </dev/null &
program=$!
pids+=("$program")
check "the program answers" waitFor 200 levelIs 0.8
check "the program sets the level 0.5" "$solvanectl" set 0.5
# White under the darkening at 0.5 reads 140.
check "it dims at 0.5" waitFor 200 brightestReads 140

echo "# KWin crashes; the wrapper starts it again on the same sockets."
first=$(kwinChild)
check "KWin runs under the wrapper" [ -n "$first" ]
kill -KILL "$first"
check "KWin comes back" waitFor 300 bash -c "[ -n \"\$(cat /proc/$SOLVANE_TEST_KWIN_WRAPPER/task/*/children 2>/dev/null)\" ] && [ \"\$(cat /proc/$SOLVANE_TEST_KWIN_WRAPPER/task/*/children)\" != '$first ' ]"
# While it waits for the compositor the program still answers on the bus: its level says nothing
# of the new start until the program has said it starts again.
check "it said what happened" waitFor 300 grep -q "the compositor is back; starting again" "$scratch/stderr"
check "the program comes back with its level" waitFor 300 levelIs 0.5
check "the same process started again" running
check "a white window comes up again" openWhite
check "it dims at 0.5 again" waitFor 200 brightestReads 140
check "the level still changes" "$solvanectl" set 0.9
check "the new level is stored" waitFor 200 grep -q '^lastBrightness=0.9' "$XDG_CONFIG_HOME/Solvane/Solvane.conf"

echo "# The session ends: the wrapper and its sockets go."
kill -TERM "$SOLVANE_TEST_KWIN_WRAPPER"
ended() { ! running; }
endAt=$SECONDS
check "the program ends" waitFor 250 ended
echo "ended after $((SECONDS - endAt)) s"
wait "$program"
status=$?
check "with status 0" [ "$status" -eq 0 ]
check "the level is kept" grep -q '^lastBrightness=0.9' "$XDG_CONFIG_HOME/Solvane/Solvane.conf"

if [ "$failures" -gt 0 ]; then
  echo "the program's standard error:"
  sed 's/^/  /' "$scratch/stderr"
fi
summary
