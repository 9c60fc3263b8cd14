#!/usr/bin/env bash
# Sets up everything, builds Solvane with its tests (warnings as errors, ASan and UBSan) and
# runs the whole suite: unit tests, tests on a private X desktop, and the watcher's tests
# under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)

cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target test_watcher test_startup test_preferences
ctest --preset tsan -R '^(test_watcher|test_startup|test_preferences)$'

cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"
ctest --preset ci -j "$jobs"
