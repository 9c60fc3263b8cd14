#!/usr/bin/env bash
# Without an X display the program says so in one line and exits with 1, at once.
#   no-display.sh PROGRAM
set -u
program=$1
status=0
for display in "" ":97531"; do
  output=$(env -u WAYLAND_DISPLAY DISPLAY="$display" timeout 20 "$program" 2>&1)
  code=$?
  lines=$(printf '%s\n' "$output" | grep -c .)
  if [ "$code" -ne 1 ] || [ "$lines" -ne 1 ] || ! printf '%s' "$output" | grep -q 'no X11 display'; then
    echo "DISPLAY='$display': exit $code, $lines lines:"
    printf '%s\n' "$output"
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "1 passed, 0 failed"
exit "$status"
