#!/usr/bin/env bash
# The Debian package as a user meets it. Builds it with the build's cpack, checks its name, its
# control fields and lintian's verdict, unpacks it into a temporary root (dpkg -x), checks the
# installed tree and that every installed file is listed in the package, and runs the installed
# solvane: its tray icon appears and the menu's slider sets the fake backlight.
# Runs inside the test desktop (with-desktop.sh) under umockdev-run with backlight.umockdev.
#   test_package.sh BUILD_DIR VERSION
set -u
build=$1
version=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/solvane-package.XXXXXX")
program=""
cleanup() {
  [ -n "$program" ] && kill "$program" 2>/dev/null && wait "$program" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
# shellcheck source=installed-tree.sh
source "$(dirname "$0")/installed-tree.sh"

arch=$(dpkg --print-architecture)
deb="$scratch/out/solvane_${version}_${arch}.deb"
check "cpack -G DEB" cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out"
if [ ! -f "$deb" ]; then
  fail "no $(basename "$deb"); cpack made: $(ls "$scratch/out")"
  summary
  exit 1
fi

field() { dpkg-deb -f "$deb" "$1"; }
check "Package is solvane" test "$(field Package)" = solvane
check "Version is $version" test "$(field Version)" = "$version"
check "Section is utils" test "$(field Section)" = utils
check "a maintainer with an address" bash -c '[[ $1 == *" <"*@*">" ]]' _ "$(field Maintainer)"
check "a description with a long part" bash -c '[ "$(printf "%s\n" "$1" | wc -l)" -ge 3 ]' _ "$(field Description)"
# Computed from the binaries (Qt's widget library only comes in that way), and the SVG plugins
# that draw the icons.
check "Depends computed from the binaries: $(field Depends)" \
  bash -c '[[ $1 == *libqt6widgets6* && $1 == *libqt6dbus6* && $1 == *libc6* && $1 == *libqt6svg6* ]]' _ "$(field Depends)"
# The GNOME Shell extension's files lie unused where there is no GNOME.
check "Depends on nothing of GNOME" bash -c '[[ $1 != *gnome* && $1 != *gjs* && $1 != *mutter* ]]' _ "$(field Depends)"

check "Depends on libddcutil4, loaded at run time: $(field Depends)" \
  bash -c '[[ $1 == *libddcutil4* ]]' _ "$(field Depends)"
check "Recommends ddcutil for its udev rule: $(field Recommends)" \
  bash -c '[[ $1 == *ddcutil* ]]' _ "$(field Recommends)"

lintian --no-cfg "$deb" >"$scratch/lintian.log" 2>&1
check "lintian reports no error" bash -c '! grep -E "^E: " "$1"' _ "$scratch/lintian.log"
grep -E '^[EW]: ' "$scratch/lintian.log" | sed 's/^/  lintian: /'

root="$scratch/root"
check "dpkg -x" dpkg -x "$deb" "$root"
checkInstalledTree "$root/usr"
# Every file and link of the unpacked tree, and nothing else, stands in the package's listing.
dpkg -c "$deb" | awk '$1 !~ /^d/ { sub(/^[^.]*\.\//, ""); sub(/ -> .*/, ""); print }' | sort >"$scratch/listed"
(cd "$root" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort) >"$scratch/unpacked"
check "every installed file is listed in the package" diff "$scratch/listed" "$scratch/unpacked"
check "the package holds the layout's files" \
  bash -c 'for f in "${@:2}"; do grep -qxF "usr/$f" "$1" || { echo "missing usr/$f"; exit 1; }; done' _ \
  "$scratch/listed" "${installedFiles[@]}" bin/solvane bin/solvanectl

# The installed program, started through its link as the desktop entry starts it.
device=/sys/class/backlight/intel_backlight/brightness
raw() { cat "$device" 2>/dev/null; }
check "the fake backlight is there (run under umockdev-run)" test -f "$device"
echo 128 >"$device"
"$root/usr/bin/solvane" >"$scratch/solvane.log" 2>&1 &
program=$!

check "the installed solvane shows its tray icon" waitFor 300 programWindow small
if programWindow small; then
  check "the first run sets the panel to full" waitFor 100 bash -c '[ "$(cat "$1")" = 255 ]' _ "$device"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
  check "the tray icon opens the menu" waitFor 100 programWindow menu
  if programWindow menu; then
    # The slider is the menu's first row, 13 pixels below its top; a quarter of its travel is
    # level 0.5, in the range where the panel is held at its lowest sixteenth.
    left=$((X + 12 + 16 + 8 + 8))
    right=$((X + WIDTH - 1 - 12 - 40 - 8 - 16 - 8 - 8))
    xdotool mousemove $((left + (right - left) / 4)) $((Y + 13)) click 1
    check "the slider sets the backlight (raw $(raw))" waitFor 100 bash -c '[ "$(cat "$1")" = 16 ]' _ "$device"
    xdotool key Escape
  fi
  check "the installed solvanectl reads the level back" \
    bash -c 'level=$("$1" get) && awk -v l="$level" "BEGIN { exit !(l > 0.4 && l < 0.6) }"' _ "$root/usr/bin/solvanectl"
  # A dock ties a window to the entry whose StartupWMClass is the window's class.
  entryClass=$(sed -n 's/^StartupWMClass=//p' "$root/usr/share/applications/org.solvane.Solvane.desktop")
  "$root/usr/bin/solvanectl" settings
  settingsClass() {
    local w class
    w=$(xdotool search --onlyvisible --name '^Solvane Settings$' 2>/dev/null | head -n1)
    [ -n "$w" ] && class=$(xprop -id "$w" WM_CLASS | sed -n 's/^WM_CLASS(STRING) = "[^"]*", "\(.*\)"$/\1/p')
    [ -n "${class:-}" ] && echo "$class"
  }
  check "the settings window shows" waitFor 100 settingsClass
  check "the entry's StartupWMClass '$entryClass' is the settings window's class '$(settingsClass)'" \
    test -n "$entryClass" -a "$entryClass" = "$(settingsClass)"
fi
check "the program still runs" kill -0 "$program"
if [ "$failures" -gt 0 ]; then
  echo "the program's output:"
  sed 's/^/  /' "$scratch/solvane.log"
fi
summary
