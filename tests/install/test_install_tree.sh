#!/usr/bin/env bash
# `cmake --install` of the build into a temporary prefix: the files of the layout exist, the links
# in bin/ resolve into the bundle, the desktop entry and the metadata validate.
#   test_install_tree.sh BUILD_DIR VERSION
set -u
build=$1
version=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/solvane-install.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# shellcheck source=installed-tree.sh
source "$(dirname "$0")/installed-tree.sh"

prefix="$scratch/prefix with space"
check "cmake --install" cmake --install "$build" --prefix "$prefix"
checkInstalledTree "$prefix"
# Nothing beyond the layout: a stray file would go into the package unnoticed.
unexpected=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort \
  | grep -vxF -f <(printf '%s\n' "${installedFiles[@]}" bin/solvane bin/solvanectl))
check "no file beyond the layout${unexpected:+: $unexpected}" test -z "$unexpected"
summary
