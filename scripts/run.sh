#!/usr/bin/env bash
# Sets up what building and running Solvane needs, builds it (optimised, without the tests) and
# starts it on the current desktop.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${DISPLAY:-}" ]; then
  echo "Solvane needs a graphical desktop session: DISPLAY is not set, so there is nothing to show it on." >&2
  exit 1
fi

bash scripts/setup.sh build run
cmake -S . -B build/run -DCMAKE_BUILD_TYPE=Release -DSOLVANE_BUILD_TESTS=OFF >/dev/null
cmake --build build/run --parallel "$(nproc)" --target Solvane
exec build/run/Solvane.app/Contents/MacOS/Solvane "$@"
