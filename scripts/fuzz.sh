#!/usr/bin/env bash
# A long fuzz run of the harnesses of tests/fuzz:
#   scripts/fuzz.sh [SECONDS] [NAME...]
# builds the harnesses with clang and libFuzzer (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build/fuzz, then runs each NAME (all of them
# when none is named) for SECONDS (300 by default), a few at a time.
#   corpus    kept between runs in ${XDG_CACHE_HOME:-~/.cache}/ou_gui-fuzz/NAME
#             (QX_FUZZ_CORPUS), started from the seeds of tests/fuzz/corpus/NAME
#   findings  an input that fails lands in tests/fuzz/crashes/NAME/, where the
#             test suite replays it: rename it after what it shows and mend the fault
#   logs      ${QX_FUZZ_CORPUS}/NAME.log
#   QX_FUZZ_JOBS      harnesses at a time (half the cores by default)
#   QX_FUZZ_BUILD     the build directory (build/fuzz)
# Ends with a table: harness, inputs run, inputs a second, coverage (cov/ft),
# findings; exits non-zero when there was a finding.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=300
if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
fuzz=$top/tests/fuzz
if [ $# -gt 0 ]; then
  names=("$@")
else
  names=()
  for src in "$fuzz"/*.cpp; do names+=("$(basename "$src" .cpp)"); done
fi
for n in "${names[@]}"; do
  [ -f "$fuzz/$n.cpp" ] || { echo "fuzz: no harness $n (tests/fuzz/$n.cpp)" >&2; exit 2; }
done

build=${QX_FUZZ_BUILD:-$top/build/fuzz}
store=${QX_FUZZ_CORPUS:-${XDG_CACHE_HOME:-$HOME/.cache}/ou_gui-fuzz}
cores=$(nproc)
jobs=${QX_FUZZ_JOBS:-$(( cores > 1 ? cores / 2 : 1 ))}

# The product instrumented for coverage, the harnesses linked with libFuzzer.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -G Ninja "${launcher[@]}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DQX_SANITIZE=address,undefined -DQX_FUZZ_ENGINE=ON -DQX_FUZZ_NESTED=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs" --target fuzz_harnesses

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# One harness: its corpus, then the seeds; a failing input lands beside the harness.
# What crashes/NAME held before is listed in a file of this run's own (another
# run of the same harness may be going on).
run_one() {
  local n=$1 corpus=$store/$1 crashes=$fuzz/crashes/$1 args=()
  mkdir -p "$corpus" "$crashes"
  [ -f "$fuzz/$n.dict" ] && args+=("-dict=$fuzz/$n.dict")
  [ -d "$fuzz/corpus/$n" ] && set -- "$fuzz/corpus/$n" || set --
  ls -1 "$crashes" | sort >"$store/$n.before.$$"
  QX_FUZZ_HARNESS=$n "$build/tests/fuzz/fuzz_harnesses" -max_total_time="$seconds" -timeout=60 -report_slow_units=30 -rss_limit_mb=2560 \
    -print_final_stats=1 "${args[@]}" -artifact_prefix="$crashes/" "$corpus" "$@" \
    >"$store/$n.log" 2>&1 || true
}

mkdir -p "$store"
echo "fuzz: ${#names[@]} harnesses, $seconds s each, $jobs at a time; corpus in $store"
running=0
for n in "${names[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$n" &
  running=$((running + 1))
done
wait

findings=0
printf '%-24s %12s %8s %8s %8s  %s\n' harness inputs "inputs/s" cov ft findings
for n in "${names[@]}"; do
  log=$store/$n.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  new=$(comm -13 "$store/$n.before.$$" <(ls -1 "$fuzz/crashes/$n" | sort) | tr '\n' ' ')
  rmdir "$fuzz/crashes/$n" 2>/dev/null || true
  rm -f "$store/$n.before.$$"
  if [ -z "$runs" ] && [ -z "$new" ]; then
    new="(no result: see $log)"
  fi
  [ -n "$new" ] && findings=$((findings + 1))
  printf '%-24s %12s %8s %8s %8s  %s\n' "$n" "${runs:--}" "${rate:--}" "${cov:--}" "${ft:--}" "${new:-none}"
done
[ "$findings" -eq 0 ]
