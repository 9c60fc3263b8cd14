#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Solvane needs.
# Idempotent and quiet when everything is already there.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config
  # the package's hardening flags (dpkg-buildflags)
  dpkg-dev
  qt6-base-dev qt6-base-dev-tools libqt6svg6 libgl-dev
  libxcb1-dev libxcb-shape0-dev libxcb-xtest0-dev libxcb-record0-dev libxcb-randr0-dev libxcb-xfixes0-dev libxcb-composite0-dev
  libgtest-dev libbenchmark-dev clang-tidy
  libwayland-dev wayland-protocols libxkbcommon-dev
  # external monitors over DDC/CI
  libddcutil-dev
  # the translation template: lupdate (qt6-l10n-tools) and its CMake package (qt6-tools-dev)
  qt6-l10n-tools qt6-tools-dev
  # run
  libqt6dbus6 fonts-dejavu-core libddcutil4
  # tests: a private X server, compositor, tray, window manager, a terminal, input, screen grabs,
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
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q >/dev/null
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
