#!/usr/bin/env bash
# The program with one external monitor: the real Solvane and the real libddcutil, the monitor
# faked on a fake I2C bus (fake_monitor_host, which runs this script). solvanectl sets levels
# and the fake monitor's record says what it was told.
#   FAKE_MONITOR_RECORD=FILE fake_monitor_host test_program_monitor.sh SOLVANE SOLVANECTL
set -u
solvane=$1
solvanectl=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/solvane-monitor.XXXXXX")
program=""
cleanup() {
  [ -n "$program" ] && kill "$program" 2>/dev/null && wait "$program" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
# shellcheck source=../common/checks.sh
source "$(dirname "$0")/../common/checks.sh"

record=$FAKE_MONITOR_RECORD
: >"$record"
last() { tail -n 1 "$record"; }
writes() { grep -c . "$record"; }
level() { "$solvanectl" get 2>/dev/null; }

"$solvane" >"$scratch/solvane.log" 2>&1 &
program=$!
# The first level of a run (2.0, the registered one) is written before the monitor is found;
# once it is, the program takes the monitor's own 30 of 100 as the level, as it takes a panel's.
check "the level follows the monitor once it is found ($(level))" waitFor 300 bash -c '[ "$("$1" get)" = 1.3 ]' _ "$solvanectl"
check "nothing written to a monitor that holds the level" test "$(writes)" -eq 0

for step in 1.5:50 0.5:6 2:100 0.005:0 1.25:25; do
  "$solvanectl" set "${step%%:*}"
  check "level ${step%%:*} sets the monitor to ${step#*:} (it holds $(last))" \
    waitFor 100 bash -c '[ "$(tail -n 1 "$1")" = "$2" ]' _ "$record" "${step#*:}"
done
check "one write per level: $(tr '\n' ' ' <"$record")" test "$(writes)" -eq 5
check "no complaint about the monitor: $(cat "$scratch/solvane.log")" \
  bash -c '! grep -qE "cannot be set|left out|does not answer" "$1"' _ "$scratch/solvane.log"
summary
