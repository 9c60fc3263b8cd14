#!/usr/bin/env bash
# Sets up everything Solvane needs, builds it and starts it on the current desktop.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${DISPLAY:-}" ]; then
  echo "Solvane needs a graphical desktop session: DISPLAY is not set, so there is nothing to show it on." >&2
  exit 1
fi

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target Solvane
exec build/release/Solvane.app/Contents/MacOS/Solvane "$@"
