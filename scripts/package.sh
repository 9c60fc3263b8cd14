#!/usr/bin/env bash
# Builds the Debian package of Solvane, optimised and without the tests:
# build/package/solvane_<version>_<arch>.deb. Installs what the build needs first. CMake's
# default generator, as packagers build.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh build
# Debian's hardening flags, all of them (bindnow and PIE among them), as dpkg-buildflags gives
# them to every Debian package: fortified functions, stack protector, read-only relocations.
flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
# --fresh: configured anew each time, also where an earlier version of this script left a Ninja
# build here.
cmake --fresh -S . -B build/package -DCMAKE_BUILD_TYPE=Release -DSOLVANE_BUILD_TESTS=OFF \
  -DCMAKE_C_FLAGS="$(flags CPPFLAGS) $(flags CFLAGS)" \
  -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" >/dev/null
cmake --build build/package --parallel "$(nproc)"
cd build/package
cpack -G DEB
