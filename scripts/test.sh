#!/usr/bin/env bash
# Sets up everything, builds Solvane once as packagers do (CMake's default generator), then with
# its tests (warnings as errors, ASan and UBSan), runs clang-tidy on the project's sources and
# the whole suite: unit tests, tests on a private X desktop, and the tests with threads of their
# own (the watcher, start-up, the backlight services, the preferences store, the fake Wayland
# compositor) under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh build run test
jobs=$(nproc)

# The build as packagers and newcomers make it: CMake's default generator (the presets use
# Ninja), optimised, without the tests.
cmake -S . -B build/plain -DCMAKE_BUILD_TYPE=Release -DSOLVANE_BUILD_TESTS=OFF >/dev/null
cmake --build build/plain --parallel "$jobs" >/dev/null

cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target test_watcher test_startup test_sysfs_display_services test_preferences \
  test_wayland_layer_protocol test_ddc_display_services test_display_sliders
ctest --preset tsan -R '^(test_watcher|test_startup|test_sysfs_display_services|test_preferences|test_wayland_layer_protocol|test_ddc_display_services|test_display_sliders)$'

cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"
# The checks of .clang-tidy over the project's own sources; any finding fails the run.
tidyStatus=0
tidy=$(run-clang-tidy -quiet -p build/ci -j "$jobs" "$PWD/(app|platform|launcher|solvanectl)/" 2>/dev/null) || tidyStatus=$?
if [ "$tidyStatus" -ne 0 ] || grep -qE '(warning|error): ' <<<"$tidy"; then
  printf '%s\n' "$tidy" >&2
  echo "clang-tidy: findings above (exit status $tidyStatus)" >&2
  exit 1
fi
ctest --preset ci -j "$jobs"
