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

# The interactive upgrade: the screens' pictures, a USB stick with a package of
# version 2.5 (its burner is the board's ou_burner), ou_gui -i in the sandbox
# (it needs root), driven with the remote. The TV's frames are kept.
echo
echo "== interactive upgrade"
pics="$board/pictures" frames=${QX_DEMO_FRAMES:-$(mktemp -d /tmp/qx-demo-frames.XXXXXX)}
mkdir -p "$frames" "$board/stick/online_upgrade_img"
"$bin/tests/qx-pictures" "$pics" >/dev/null
"$bin/tests/qx-mkpkg" --burner "$bin/sim/ou_burner" "$board" "$board/upgrade25" 2.5 >/dev/null
cp "$board/upgrade25/ouimg.bin" "$board/stick/online_upgrade_img/"
truncate -s 48M "$board/stick.img"
mkfs.ext2 -q -F -d "$board/stick" "$board/stick.img"
tv_shows() { # waits (up to 30 s) for a text on the TV
  for _ in $(seq 300); do grep -qF -- "$1" "$board/screen/tv.txt" 2>/dev/null && return 0; sleep 0.1; done
  echo "!! the TV never showed '$1'"
  return 1
}
frame() { cp "$board/screen/tv.png" "$frames/$1.png" && echo "-- frame: $frames/$1.png"; }
press() { # the key loop reads the remote once ou_gui is up
  for _ in $(seq 100); do "$bin/sim/qx-board" key "$board" "$@" 2>/dev/null && return 0; sleep 0.1; done
  echo "!! nobody reads the remote"
  return 1
}
: >"$board/dev/console"
(cd "$pics" && QXGFX_SYS_FONT=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf \
  "$bin/sim/qx-board" run "$board" -- "$bin/ou_gui" -i) &
gui_pid=$!
for _ in $(seq 300); do [ -s "$board/screen/tv.png" ] && break; sleep 0.1; done
sleep 1
frame method
"$bin/sim/qx-board" plug "$board" usb "$board/stick.img"
press down ok
tv_shows "2-5,/sda1" && frame package-list
press ok
tv_shows "%" && sleep 0.5 && frame burning
tv_shows "Wait to reboot..." && frame wait-to-reboot
status=0
wait "$gui_pid" || status=$?
echo "-- ou_gui -i ended with status $status; board journal: $(cat "$board/journal/reset")"
echo "-- board console (last lines):"
tail -n 5 "$board/dev/console"
echo "-- the TV's frames are in $frames:"
ls "$frames"
echo
echo "== NAND after the interactive upgrade"
"$bin/sim/qx-board" nand "$board"

gui --reboot
echo "-- system manager bytes 5..8: $(od -An -tx1 -j5 -N4 "$board/dev/bsm")"
echo "-- board journal: $(cat "$board/journal/reset")"
