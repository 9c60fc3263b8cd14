# Checks of an installed tree, shared by the install-tree and the package tests; sourced.
#   checkInstalledTree ROOT   ROOT is the prefix (/tmp/x for --prefix /tmp/x, root/usr for a package)
# shellcheck source=../common/checks.sh
source "$(dirname "${BASH_SOURCE[0]}")/../common/checks.sh"

readonly bundle=lib/solvane/Solvane.app/Contents
readonly installedFiles=(
  "$bundle/MacOS/Solvane"
  "$bundle/MacOS/solvanectl"
  "$bundle/Library/LoginItems/SVLoginLauncher.app/Contents/MacOS/SVLoginLauncher"
  share/applications/org.solvane.Solvane.desktop
  share/metainfo/org.solvane.Solvane.metainfo.xml
  share/icons/hicolor/scalable/apps/org.solvane.Solvane.svg
  share/icons/hicolor/scalable/apps/org.solvane.Solvane-symbolic.svg
  share/doc/solvane/copyright
  share/doc/solvane/changelog.gz
  share/doc/solvane/README.md
  share/man/man1/solvane.1.gz
  share/man/man1/solvanectl.1.gz
  share/gnome-shell/extensions/solvane@solvane.org/extension.js
  share/gnome-shell/extensions/solvane@solvane.org/metadata.json
  lib/modules-load.d/solvane.conf
)

checkInstalledTree() {
  local root=$1 file link expected
  for file in "${installedFiles[@]}"; do
    check "$file is a file" test -f "$root/$file"
  done
  for file in "$bundle/MacOS/Solvane" "$bundle/MacOS/solvanectl" \
    "$bundle/Library/LoginItems/SVLoginLauncher.app/Contents/MacOS/SVLoginLauncher"; do
    check "$file is executable" test -x "$root/$file"
  done
  # Relative links, so that the tree works wherever it is unpacked.
  for link in solvane:Solvane solvanectl:solvanectl; do
    expected="$root/$bundle/MacOS/${link#*:}"
    check "bin/${link%%:*} is a symbolic link" test -L "$root/bin/${link%%:*}"
    check "bin/${link%%:*} is relative" bash -c '[[ $(readlink "$1") != /* ]]' _ "$root/bin/${link%%:*}"
    check "bin/${link%%:*} resolves to the bundle's ${link#*:}" \
      test "$(readlink -e "$root/bin/${link%%:*}")" = "$(readlink -e "$expected")"
  done
  check "desktop-file-validate" desktop-file-validate "$root/share/applications/org.solvane.Solvane.desktop"
  check "appstreamcli validate" appstreamcli validate --no-net "$root/share/metainfo/org.solvane.Solvane.metainfo.xml"
  check "the metadata's release is $version" \
    grep -q "<release version=\"$version\"" "$root/share/metainfo/org.solvane.Solvane.metainfo.xml"
  check "the entry starts solvane with the program's icon" \
    grep -qx -e 'Exec=solvane' "$root/share/applications/org.solvane.Solvane.desktop"
  # The desktop menus' main categories: an entry in two of them shows twice in menus.
  check "the entry has one main category" bash -c '[ "$(grep -x "Categories=.*" "$1" | tr ";=" "\n\n" \
    | grep -cxE "AudioVideo|Audio|Video|Development|Education|Game|Graphics|Network|Office|Science|Settings|System|Utility")" = 1 ]' \
    _ "$root/share/applications/org.solvane.Solvane.desktop"
  check "i2c-dev is loaded at boot" grep -qx i2c-dev "$root/lib/modules-load.d/solvane.conf"
  check "the changelog is gzip data naming $version" \
    bash -c 'gzip -dc "$1" | head -n1 | grep -q "^solvane ($2)"' _ "$root/share/doc/solvane/changelog.gz" "$version"
  # Debian 12's Shell, 43, loads the legacy variant: a script, no ES module.
  check "the GNOME Shell extension names its directory and GNOME 43" \
    bash -c 'grep -q "\"uuid\": \"solvane@solvane.org\"" "$1" && grep -q "\"shell-version\": \[\"43\"" "$1"' \
    _ "$root/share/gnome-shell/extensions/solvane@solvane.org/metadata.json"
  check "the GNOME Shell extension is the legacy script" \
    bash -c 'grep -q "^function init()" "$1" && ! grep -q "^import " "$1"' \
    _ "$root/share/gnome-shell/extensions/solvane@solvane.org/extension.js"
  check "the installed solvanectl reports $version" \
    bash -c '"$1" --version | grep -qF "$2"' _ "$root/bin/solvanectl" "$version"
}
