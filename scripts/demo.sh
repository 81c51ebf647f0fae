#!/usr/bin/env bash
# Builds ou_gui and the board tools, makes a simulated board and runs the tool on it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
cd "$top"
cmake --preset release >/dev/null
cmake --build --preset release
bin="$top/build/release"
board=${QX_DEMO_BOARD:-$(mktemp -d /tmp/qx-demo.XXXXXX)}
"$bin/sim/qx-board" up "$board"
trap '"$bin/sim/qx-board" down "$board" || true' EXIT
echo "== simulated board in $board"
echo "== ou_gui -h"
QX_BOARD="$board" "$bin/ou_gui" -h || true
