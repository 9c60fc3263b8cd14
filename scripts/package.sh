#!/usr/bin/env bash
# Builds the Debian package of Solvane, optimised and without the tests:
# build/package/solvane_<version>_<arch>.deb. Installs the build's Debian packages first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DSOLVANE_BUILD_TESTS=OFF >/dev/null
cmake --build build/package
cd build/package
cpack -G DEB
