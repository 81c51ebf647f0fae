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

# Runs ou_gui on the board, then shows what it wrote to the board's console
# (after its banner the tool's output goes there).
gui() {
  echo
  echo "== ou_gui $*"
  local status=0
  QX_BOARD="$board" "$bin/ou_gui" "$@" || status=$?
  if [ -s "$board/dev/console" ]; then
    echo "-- board console:"
    cat "$board/dev/console"
    : >"$board/dev/console"
  fi
  echo "-- exit status $status"
}

# A package: "version_info" and the "indep_rootfs" tree with its burner.
pkg="$board/package"
mkdir -p "$pkg/tree/indep_rootfs/OU_tools" "$board/rootfs"
echo "1 0" >"$pkg/tree/version_info"
printf '#!/bin/sh\necho "OU_Burner $*"\n' >"$pkg/tree/indep_rootfs/OU_tools/OU_Burner"
chmod 755 "$pkg/tree/indep_rootfs/OU_tools/OU_Burner"
tar --format=gnu -czf "$pkg/ouimg.bin" -C "$pkg/tree" ./version_info ./indep_rootfs
gui -h
gui --disableGUI "$pkg"
gui --disableGUI --burner /bin/true "$pkg"
gui -r "$board/rootfs" "$pkg"
echo "-- the extracted burner says: $("$board/rootfs/indep_rootfs/OU_tools/OU_Burner" --pipe 5 "$pkg")"
gui -r "$board/rootfs" "$board/no-package"

# A whole upgrade: a sample package for this board's version table (every
# sub-image at version 2.0), burnt into the NAND by the board's burner
# through the upgrade engine.
echo
echo "== NAND before the upgrade"
"$bin/sim/qx-board" nand "$board"
echo
echo "== qx-mkpkg $board $board/upgrade 2.0"
"$bin/tests/qx-mkpkg" "$board" "$board/upgrade" 2.0
gui "$board/upgrade" --burner "$bin/sim/ou_burner" --disableGUI
echo
echo "== NAND after the upgrade"
"$bin/sim/qx-board" nand "$board"
echo "-- board journal, signals to init: $(tr '\n' ';' <"$board/journal/signals")"

gui --reboot
echo "-- system manager bytes 5..8: $(od -An -tx1 -j5 -N4 "$board/dev/bsm")"
echo "-- board journal: $(cat "$board/journal/reset")"
