#!/usr/bin/env bash
# Extraction of a package of about 200 MB (compressible and random files, and
# a few hundred small ones) by `ou_gui -r` against `bsdtar -xf` on the same archive, run
# alternately: median wall time and CPU time (user + system) of each, their
# ratios, and peak RSS.
#
#   bench/extract_bench.sh [ROUNDS]        (default 9; builds the release preset)
#
# On a shared machine pin it to one core (taskset -c N bench/extract_bench.sh):
# both tools then run, in turn, on that core.
#
# The board's console is sent to /dev/null so that the per-member lines cost
# what they cost on a terminal, not an fsync of a file each.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-9}

cmake --preset release >/dev/null
cmake --build --preset release --target ou_gui qx-board >/dev/null
ou_gui="$top/build/release/ou_gui"
qx_board="$top/build/release/sim/qx-board"

work=$(mktemp -d "${TMPDIR:-/tmp}/qxbench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The package: 100 MB random (40 files), 100 MB text (40 files), 200 small files.
stage="$work/stage"
mkdir -p "$stage/indep_rootfs/OU_tools" "$stage/indep_rootfs/random" "$stage/indep_rootfs/text"
echo "1 0" >"$stage/version_info"
printf '#!/bin/sh\necho burner\n' >"$stage/indep_rootfs/OU_tools/OU_Burner"
chmod 755 "$stage/indep_rootfs/OU_tools/OU_Burner"
for i in $(seq 1 40); do
    head -c 2621440 /dev/urandom >"$stage/indep_rootfs/random/r$i.bin"
    seq -f "line %g of a log file that compresses well, $i" 1 50000 | head -c 2621440 \
        >"$stage/indep_rootfs/text/t$i.txt"
done
for d in 1 2; do
    mkdir -p "$stage/indep_rootfs/small/d$d"
    for f in $(seq 1 100); do
        seq -f "%g" 1 "$((f * 10))" >"$stage/indep_rootfs/small/d$d/f$f"
    done
done
mkdir -p "$work/pkg"
tar --format=gnu -czf "$work/pkg/ouimg.bin" -C "$stage" ./version_info ./indep_rootfs
rm -rf "$stage"
echo "package: $(du -m "$work/pkg/ouimg.bin" | cut -f1) MB compressed," \
    "$(tar -tzvf "$work/pkg/ouimg.bin" | awk '{s += $3} END {printf "%d", s / 1048576}') MB extracted"

"$qx_board" up "$work/board" >/dev/null
rm -f "$work/board/dev/console"
ln -s /dev/null "$work/board/dev/console"

# Runs one extraction under /usr/bin/time -v; prints "wall cpu kilobytes"
# (wall time from the nanosecond clock and CPU time, user and system, from the
# shell's milliseconds, as time's own have centiseconds).
measure() {
    local out=$1
    shift
    rm -rf "$out"
    mkdir -p "$out"
    sync
    local t0 t1 TIMEFORMAT='%3U %3S'
    t0=$(date +%s%N)
    { time /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>&1; } 2>"$work/cpu.txt"
    t1=$(date +%s%N)
    awk -F': ' -v ns=$((t1 - t0)) -v cpu="$(awk '{print $1 + $2}' "$work/cpu.txt")" \
        '/Maximum resident set size/ {k = $2}
         END {printf "%.4f %.3f %d\n", ns / 1e9, cpu, k}' "$work/time.txt"
}

# A one-file package too: what each tool costs before and after its work.
mkdir -p "$work/tiny_stage/indep_rootfs" "$work/tiny"
echo "1 0" >"$work/tiny_stage/version_info"
echo x >"$work/tiny_stage/indep_rootfs/x"
tar --format=gnu -czf "$work/tiny/ouimg.bin" -C "$work/tiny_stage" ./version_info ./indep_rootfs

run_ou() { QX_BOARD="$work/board" measure "$work/out_ou" "$ou_gui" -r "$work/out_ou" "$work/$1"; }
run_bsd() { measure "$work/out_bsd" bsdtar -xf "$work/$1/ouimg.bin" -C "$work/out_bsd"; }

run_ou pkg >/dev/null  # warm the page cache
run_bsd pkg >/dev/null
for f in ou bsd ou_tiny bsd_tiny; do : >"$work/$f.txt"; done
for r in $(seq 1 "$rounds"); do
    run_ou tiny >>"$work/ou_tiny.txt"
    run_bsd tiny >>"$work/bsd_tiny.txt"
    run_ou pkg >>"$work/ou.txt"
    run_bsd pkg >>"$work/bsd.txt"
done
diff -r "$work/out_ou/indep_rootfs" "$work/out_bsd/indep_rootfs" >/dev/null && echo "trees: identical" || echo "trees: DIFFER"

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
column() { cut -d' ' -f"$1" "$2"; }
for f in ou bsd ou_tiny bsd_tiny; do
    declare "${f}_wall=$(column 1 "$work/$f.txt" | median)"
    declare "${f}_cpu=$(column 2 "$work/$f.txt" | median)"
    declare "${f}_rss=$(column 3 "$work/$f.txt" | sort -n | tail -1)"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc --all) cores, run on cores $(awk '/Cpus_allowed_list/ {print $2}' /proc/self/status)"
echo "ou_gui -r  wall: $(column 1 "$work/ou.txt" | tr '\n' ' ')s"
echo "bsdtar -xf wall: $(column 1 "$work/bsd.txt" | tr '\n' ' ')s"
awk -v ow="$ou_wall" -v bw="$bsd_wall" -v oc="$ou_cpu" -v bc="$bsd_cpu" -v om="$ou_rss" -v bm="$bsd_rss" \
    -v otw="$ou_tiny_wall" -v btw="$bsd_tiny_wall" 'BEGIN {
    printf "median wall: ou_gui %.3fs, bsdtar %.3fs\n", ow, bw
    printf "median cpu : ou_gui %.3fs, bsdtar %.3fs\n", oc, bc
    printf "ou_gui / bsdtar: wall %.3f (goal <= 1.05), cpu %.3f (goal <= 1.1)\n", ow / bw, oc / bc
    printf "one-file package, median wall: ou_gui %.3fs, bsdtar %.3fs\n", otw, btw
    printf "without those fixed costs: ou_gui %.3fs, bsdtar %.3fs, ratio %.3f\n", ow - otw, bw - btw, (ow - otw) / (bw - btw)
    printf "peak RSS   : ou_gui %.1f MB (goal < 16 MB), bsdtar %.1f MB\n", om / 1024, bm / 1024
}'
