#!/usr/bin/env bash
# Builds ou_gui and the board's tools (preset release, only what the demo runs),
# makes a simulated board and runs the tool on it. The board directory stays:
# its TV frames, screen text and console are there to look at, and
# `build/release/sim/qx-board down DIR` takes the board down and removes it.
#   QX_DEMO_BOARD=DIR   the board's directory (default: a new one under /tmp)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh" run
cd "$top"
cmake --preset release >/dev/null
cmake --build --preset release --target ou_gui qx-board qx-cpu1 qx-wifi ou_burner qx-mkpkg qx-pictures
bin="$top/build/release"
board=${QX_DEMO_BOARD:-$(mktemp -d /tmp/qx-demo.XXXXXX)}
"$bin/sim/qx-board" up "$board"
echo "== simulated board in $board"

# Says where everything is, however the demo ends.
the_end() {
  echo
  echo "== the board stays in $board"
  echo "   TV frames:     $board/frames/ (the TV now: $board/screen/tv.png, its text: $board/screen/tv.txt)"
  echo "   board console: $board/dev/console"
  echo "   take it down:  $bin/sim/qx-board down $board"
}
trap the_end EXIT

# The board's console is a stream that every run appends to; a step shows
# what was added to it since the last one.
console_seen=0
console_news() {
  local size
  size=$(stat -c %s "$board/dev/console")
  if [ "$size" -gt "$console_seen" ]; then
    echo "-- board console${1:-}:"
    tail -c +$((console_seen + 1)) "$board/dev/console" | tail -n "${2:-+1}"
  fi
  console_seen=$size
}

# Runs ou_gui on the board, then shows what it wrote to the board's console
# (after its banner the tool's output goes there).
gui() {
  echo
  echo "== ou_gui $*"
  local status=0
  QX_BOARD="$board" "$bin/ou_gui" "$@" || status=$?
  console_news
  echo "-- exit status $status"
}

# What the boot loader would boot now, the sub-images' data checked against
# the packages burnt.
boot() {
  echo "-- boot verdict:"
  "$bin/sim/qx-board" boot "$board" "$@" || true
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
boot
echo
echo "== qx-mkpkg $board $board/upgrade 2.0"
"$bin/tests/qx-mkpkg" "$board" "$board/upgrade" 2.0
gui "$board/upgrade" --burner "$bin/sim/ou_burner" --disableGUI
echo
echo "== NAND after the upgrade"
"$bin/sim/qx-board" nand "$board"
boot "$board/upgrade"
echo "-- board journal, signals to init: $(tr '\n' ';' <"$board/journal/signals")"

# The interactive upgrade: the screens' pictures, a USB stick with a package of
# version 2.5 (its burner is the board's ou_burner), ou_gui -i in the sandbox
# (it needs root), driven with the remote. Every erase of the NAND takes a
# sixth of a second or so, so that the burn lasts about ten seconds and the bar is
# seen to grow; the TV's frames are kept in $board/frames, numbered in order.
echo
echo "== interactive upgrade"
pics="$board/pictures" frames="$board/frames"
mkdir -p "$frames" "$board/stick/online_upgrade_img"
"$bin/tests/qx-pictures" "$pics" >/dev/null
"$bin/tests/qx-mkpkg" --burner "$bin/sim/ou_burner" "$board" "$board/upgrade25" 2.5 >/dev/null
cp "$board/upgrade25/ouimg.bin" "$board/stick/online_upgrade_img/"
truncate -s 48M "$board/stick.img"
mkfs.ext2 -q -F -d "$board/stick" "$board/stick.img"
tv_text() { cat "$board/screen/tv.txt" 2>/dev/null || true; }
tv_shows() { # waits (up to 30 s) for a text on the TV
  for _ in $(seq 300); do tv_text | grep -qF -- "$1" && return 0; sleep 0.1; done
  echo "!! the TV never showed '$1'"
  return 1
}
frames_kept=0
frame() {
  frames_kept=$((frames_kept + 1))
  local file
  file=$frames/$(printf '%02d' "$frames_kept")-$1.png
  cp "$board/screen/tv.png" "$file" && echo "-- frame: $file"
}
press() { # the key loop reads the remote once ou_gui is up
  for _ in $(seq 100); do "$bin/sim/qx-board" key "$board" "$@" 2>/dev/null && return 0; sleep 0.1; done
  echo "!! nobody reads the remote"
  return 1
}
# The bar's percentage on the TV (empty when it shows none).
percent() { tv_text | sed -nE 's/.* ([0-9]+)%$/\1/p' | head -n 1; }
# Keeps a frame of each percentage the bar shows, until the notice shows, and
# says how long the bar was on the TV.
watch_bar() {
  local shown="" p start=$SECONDS
  for _ in $(seq 1200); do
    if tv_text | grep -qF "Wait to reboot..."; then
      echo "-- the bar was on the TV for $((SECONDS - start)) s"
      return 0
    fi
    p=$(percent)
    if [ -n "$p" ] && [ "$p" != "$shown" ]; then
      [ -n "$shown" ] || start=$SECONDS
      frame "burning-$p"
      shown=$p
    fi
    sleep 0.05
  done
}
# What ou_gui prints before its banner switches to the console.
out="$board/interactive.out"
(cd "$pics" && "$bin/sim/qx-board" run "$board" -- "$bin/ou_gui" -i) >"$out" 2>&1 &
gui_pid=$!
for _ in $(seq 300); do [ -s "$board/screen/tv.png" ] && break; sleep 0.1; done
sleep 1
frame method
echo "-- the stick is plugged in: $("$bin/sim/qx-board" plug "$board" usb "$board/stick.img")"
press down ok
tv_shows "2-5,/sda1" && frame package-list
"$bin/sim/qx-board" fault "$board" slow_erase=150
press ok
watch_bar
tv_shows "Wait to reboot..." && frame wait-to-reboot
status=0
wait "$gui_pid" || status=$?
frame reset
"$bin/sim/qx-board" fault "$board" slow_erase=
echo "-- ou_gui -i ended with status $status; board journal: $(tail -n 1 "$board/journal/reset")"
echo "-- ou_gui -i printed:"
cat "$out"
console_news " (last lines; all of it in $board/dev/console)" 5
echo "-- the TV's last text:"
tv_text
echo "-- the TV's frames in $frames:"
ls "$frames"
echo
echo "== NAND after the interactive upgrade"
"$bin/sim/qx-board" nand "$board"
boot "$board/upgrade25"

gui --reboot
echo "-- system manager bytes 5..8: $(od -An -tx1 -j5 -N4 "$board/dev/bsm")"
echo "-- board journal: $(tail -n 1 "$board/journal/reset")"
