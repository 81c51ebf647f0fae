#!/usr/bin/env bash
# Installs what is missing, builds and runs every test:
#   scripts/test.sh                  the PC's suite (preset ci: ASan and UBSan),
#                                    then the board's (preset armhf: 32-bit ARM
#                                    under qemu-arm, tests labelled no_emulation left out)
#                                    and last builds the program as it goes onto the
#                                    board (preset armhf-board: no simulated board, no tests)
#   scripts/test.sh PRESET [ARGS]    one preset (ci, armhf, tsan, ...); ARGS go to ctest
# At its end it lists the ten slowest tests, and the tests that passed only at
# their second run under the emulator (below).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh" test
cd "$top"
# Two tests more than cores run at once: a few end-to-end tests at a time
# spend most of theirs waiting (on protocol time limits, peers, the second
# CPU). On two cores that cuts the suites' time by a fifth to a third.
test_jobs=$(($(nproc) + 2))
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# Cache variables a preset's configuration is given (suite below).
declare -A configure_args=()

suite() {
  local preset=$1 start=$SECONDS
  shift
  echo "== $preset: build"
  # shellcheck disable=SC2086  # the words of the preset's cache variables
  cmake --preset "$preset" ${configure_args[$preset]:-} >/dev/null &&
    cmake --build --preset "$preset" &&
    echo "== $preset: tests (built in $((SECONDS - start)) s)" &&
    run_tests "$preset" "$@" &&
    echo "== $preset: done in $((SECONDS - start)) s"
}

# In a preset whose tests run under an emulator (qemu-arm), a test that fails
# runs once more, alone, and counts as failed only if it fails again; the run's
# end names every test that needed its second run (file $reran), so that a
# race of the product still shows. The PC's suites run each test once.
reran="$logs/reran"
emulated() {
  [ -d "$top/build/$1/launch" ]  # the launchers of a build whose programs run under an emulator
}
run_tests() {
  local preset=$1
  shift
  local failed="$top/build/$preset/Testing/Temporary/LastTestsFailed.log"
  rm -f "$failed"  # ctest leaves it as it was when every test passes
  ctest --preset "$preset" -j "$test_jobs" "$@" && return 0
  emulated "$preset" && [ -s "$failed" ] || return 1
  echo "== $preset: the tests that failed, once more, one at a time"
  local status=0
  # --rerun-failed takes the list of the run above whatever else selects tests.
  ctest --preset "$preset" --rerun-failed "$@" -j 1 | tee "$logs/$preset.rerun" || status=$?
  sed -nE "s/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: ([^ ]+) .* Passed .*/$preset \1/p" "$logs/$preset.rerun" >>"$reran"
  return $status
}

# The tests that passed only at their second run.
second_runs() {
  [ -s "$reran" ] || return 0
  echo "== passed only at their second run, alone (under the emulator):"
  sed 's/^/  /' "$reran"
}

# A failed suite's output scrolls far above the end of a long run; this
# repeats what failed, and why, where the run ends.
why_failed() {
  local preset=$1 log=$2
  echo "== $preset failed; what went wrong:"
  grep -E '^\s+[0-9]+ - |error:|FAILED|\*\*\*Failed|\*\*\*Timeout|\*\*\*Exception|ERROR: AddressSanitizer|runtime error:|^\[  FAILED|Failure$|Expected|Which is|Value of|Actual' "$log" |
    grep -vE 'Passed|^ +Start ' | tail -n 80 || true
}

# The ten slowest tests of the suites that ran, from ctest's lines
# ("12/606 Test #34: Suite.Name ....   Passed   12.34 sec").
slowest() {
  local preset
  echo "== the slowest tests"
  # awk, not head: it reads to the end, where a head leaving early would fail
  # the run (pipefail) through sort's broken pipe.
  for preset in "$@"; do
    [ -f "$logs/$preset" ] || continue
    # (each test's first run only)
    sed -nE "/^== $preset: the tests that failed, once more/q; s/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec\$/\2 $preset \1/p" "$logs/$preset"
  done | sort -rn | awk 'NR <= 10 { printf "  %7.1f s  %-6s %s\n", $1, $2, $3 }'
}

if [ $# -gt 0 ]; then
  status=0
  suite "$@" 2>&1 | tee "$logs/$1" || status=$?
  slowest "$1"
  second_runs
  exit $status
fi
# The board's two builds compile the product alike, all but the few files of
# the board seam (the simulated board is in one of them only): through a
# compiler cache of this run's own, the second takes the first's objects.
cache="-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
configure_args[armhf]=$cache
export CCACHE_DIR="$logs/ccache" CCACHE_DEPEND=1

failed=()
for preset in ci armhf; do
  suite "$preset" 2>&1 | tee "$logs/$preset" || failed+=("$preset")
done
slowest ci armhf
second_runs
echo "== armhf-board: build"
start=$SECONDS
# shellcheck disable=SC2086
if cmake --preset armhf-board $cache >/dev/null && cmake --build --preset armhf-board; then
  echo "== armhf-board: built in $((SECONDS - start)) s"
else
  failed+=(armhf-board)
fi
if [ ${#failed[@]} -gt 0 ]; then
  for preset in "${failed[@]}"; do
    [ -f "$logs/$preset" ] && why_failed "$preset" "$logs/$preset"
  done
  echo "== failed: ${failed[*]}"
  exit 1
fi
