#!/usr/bin/env bash
# The command line answered as command-line programs do, with no display and no bus: --help and
# -h print the usage on stdout with 0, --version the version with 0, an unknown option or an
# unexpected argument a message on stderr with 2; the login launcher's argument starts the
# program (which then finds no display).
#   command-line.sh PROGRAM VERSION
set -u
program=$1
version=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/solvane-command-line.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
passes=0
# case ARGUMENTS EXIT STDOUT-PATTERN STDERR-PATTERN: an empty pattern asks for empty output.
case_() {
  local arguments=$1 wanted=$2 out=$3 err=$4 code
  # shellcheck disable=SC2086 # the arguments are split on purpose
  env -u DISPLAY -u WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS="unix:path=$scratch/no-bus" \
    timeout 20 "$program" $arguments >"$scratch/out" 2>"$scratch/err" </dev/null
  code=$?
  local ok=true
  [ "$code" -eq "$wanted" ] || ok=false
  if [ -z "$out" ]; then [ ! -s "$scratch/out" ] || ok=false; else grep -Eq "$out" "$scratch/out" || ok=false; fi
  if [ -z "$err" ]; then [ ! -s "$scratch/err" ] || ok=false; else grep -Eq "$err" "$scratch/err" || ok=false; fi
  if $ok; then
    passes=$((passes + 1))
  else
    failures=$((failures + 1))
    echo "FAILED: solvane $arguments: exit $code (wanted $wanted)"
    echo "  stdout:"; sed 's/^/    /' "$scratch/out"
    echo "  stderr:"; sed 's/^/    /' "$scratch/err"
  fi
}
case_ "--help" 0 "^Usage: solvane .*--help" ""
case_ "-h" 0 "^Usage: solvane " ""
case_ "--version" 0 "^Solvane ${version//./\\.}\$" ""
case_ "launchAtLogin --help" 0 "^Usage: solvane " ""
case_ "--frobnicate" 2 "" "^solvane: unknown option '--frobnicate'\$"
case_ "-x" 2 "" "unknown option '-x'"
case_ "--help=yes" 2 "" "unknown option '--help=yes'"
case_ "settings" 2 "" "^solvane: unexpected argument 'settings'\$"
case_ "launchAtLogin" 1 "" "no X11 display"
echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ] && [ "$passes" -gt 0 ]
