#!/usr/bin/env bash
# Installs the Debian packages of the lists named as arguments:
#   build   what building Solvane and its package needs (scripts/package.sh: build)
#   run     what the built program needs to run (scripts/run.sh: build run)
#   test    what the tests, the benchmarks and the checks need (scripts/test.sh: all three)
# No argument: all three. Idempotent and quiet when everything is already there. Waits for
# another apt or dpkg that holds the package manager's lock instead of failing at once.
#
# One package per line or a short group under a comment, so that additions merge cleanly.
set -euo pipefail

build_packages=(
  cmake g++ pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libxcb1-dev libxcb-shape0-dev libxcb-randr0-dev libxcb-xfixes0-dev libxcb-composite0-dev libxcb-damage0-dev
  libwayland-dev wayland-protocols libxkbcommon-dev
  # external monitors over DDC/CI
  libddcutil-dev
  # the translation template: lupdate (qt6-l10n-tools) and its CMake package (qt6-tools-dev)
  qt6-l10n-tools qt6-tools-dev
  # cpack -G DEB: the shared-library dependencies (dpkg-shlibdeps, file); the package's
  # hardening flags (dpkg-buildflags)
  dpkg-dev
  file
)

run_packages=(
  # Qt's X11 platform plugin and the SVG icon engine: loaded, not linked, and only recommended
  qt6-qpa-plugins
  libqt6svg6
  libqt6dbus6
  fonts-dejavu-core
  # external monitors over DDC/CI
  libddcutil4
)

test_packages=(
  # the presets' generator, the unit tests and benchmarks, the source checks
  ninja-build
  libgtest-dev libbenchmark-dev
  clang-tidy
  # input and event recording on the test X server
  libxcb-xtest0-dev libxcb-record0-dev
  # a private X server, compositor, tray, window manager, a terminal, input, screen grabs,
  # keymaps (xmodmap, xset, setxkbmap), buses, fake devices
  xvfb xauth picom trayer openbox xterm xdotool x11-utils x11-apps imagemagick
  x11-xserver-utils x11-xkb-utils
  # an X server whose screens change (Xorg with the dummy driver resizes with xrandr)
  xserver-xorg-core xserver-xorg-video-dummy
  # a fake X session manager (libSM's and libICE's server side)
  libsm-dev libice-dev
  dbus dbus-daemon python3 python3-dbusmock umockdev
  # fake devices made by the tests themselves (libumockdev, run under umockdev-wrapper): a
  # device's events, a DDC/CI monitor on a fake I2C bus for the real libddcutil; ddcutil as a peer
  libumockdev-dev gir1.2-umockdev-1.0 ddcutil
  # benchmarks: the command-line peer of a level step, the idle peer, the bus from Python
  brightnessctl gammastep python3-gi
  # tests of the autostart entry's consumers, other users and mount namespaces
  desktop-file-utils libglib2.0-bin systemd util-linux
  # a real StatusNotifier host: the LXQt panel and its status notifier plugin
  lxqt-panel
  # tests of the Wayland overlay: a headless compositor with XWayland, its screen grabber
  sway xwayland grim
  # and KWin on its virtual backend, and the protocol of its fake input device (the probe's pointer)
  kwin-wayland plasma-wayland-protocols
  # and the desktop portal with KDE's backend, whose global shortcuts land in KWin's kglobalaccel
  xdg-desktop-portal xdg-desktop-portal-kde
  # tests of the install tree and the package: validators of the metadata, the package's checker
  appstream lintian
  # tests of the GNOME Shell extension: a headless Shell and the JavaScript runtime it uses
  gnome-shell gjs
)

[ $# -gt 0 ] || set -- build run test
packages=()
for list in "$@"; do
  case "$list" in
  build) packages+=("${build_packages[@]}") ;;
  run) packages+=("${run_packages[@]}") ;;
  test) packages+=("${test_packages[@]}") ;;
  *)
    echo "setup.sh: unknown list '$list' (build, run or test)" >&2
    exit 2
    ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
# Another apt (an update at boot, a software centre) may hold the lock: wait up to ten minutes.
# The environment passes sudo this way; the messages in English for the lock's below.
apt=(env DEBIAN_FRONTEND=noninteractive LC_ALL=C apt-get -q -o DPkg::Lock::Timeout=600)
# WORKAROUND: apt-get update of Debian 12 (apt 2.6) ignores the timeout for the lock of the
# package lists and fails at once: try again while another holds it.
for attempt in $(seq 120); do
  if out=$("${sudo[@]}" "${apt[@]}" update 2>&1 >/dev/null); then
    break
  fi
  if ! grep -q 'Could not get lock' <<<"$out" || [ "$attempt" -eq 120 ]; then
    printf '%s\n' "$out" >&2
    exit 1
  fi
  sleep 5
done
"${sudo[@]}" "${apt[@]}" install -y --no-install-recommends "${missing[@]}" >/dev/null
