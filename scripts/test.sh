#!/usr/bin/env bash
# Installs what is missing, builds with the given preset (default: ci) and runs every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-ci}
shift || true
"$top/scripts/deps.sh"
cd "$top"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
jobs=$(nproc)
ctest --preset "$preset" -j "$jobs" "$@"
