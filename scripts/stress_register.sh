#!/usr/bin/env bash
# Runs the lines' registration through a lossy registrar (test_line_register.py LossyRegistrar:
# two lines, a 10 s lifetime, 3 in 10 datagrams dropped each way) again and again, each run with
# a seed of its own, on a few cores that busy loops keep loaded, and counts the runs in which a
# line's binding lapsed.
#
#   scripts/stress_register.sh [-c CORES] [-n RUNS] [-j AT_ONCE] [-l LOOPS] [-s FIRST_SEED] [-o DIR]
#
#   -c CORES  the cores to run on, a taskset list (default 0-1)
#   -n RUNS   runs, seeds FIRST_SEED.. (default 20)
#   -j N      runs at once (default 4)
#   -l N      busy loops on CORES beside them (default 2)
#   -s SEED   the first seed (default 1)
#   -o DIR    where each run's output goes (default a new directory under /tmp)
#
# The build directory is $BUILD_DIR, or build; ASan's is a build directory like any other.
# REG_LOSS_CHALLENGE=1 in the environment makes the registrar challenge both lines (401, then
# the REGISTER with credentials). Each run's line names the largest gap between REGISTERs that
# renewed a line's binding, and the last line the largest of all.
# It exits non-zero when any run failed, and names the seeds that did (REG_LOSS_SEED=N reruns one).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/stress_lib.sh

cores=0-1
runs=20
at_once=4
loops=2
first=1
out=""
while getopts "c:n:j:l:s:o:" opt; do
  case $opt in
    c) cores=$OPTARG ;;
    n) runs=$OPTARG ;;
    j) at_once=$OPTARG ;;
    l) loops=$OPTARG ;;
    s) first=$OPTARG ;;
    o) out=$OPTARG ;;
    *) sed -n '2,17p' "$0"; exit 2 ;;
  esac
done
[ -n "$out" ] || out=$(mktemp -d /tmp/stress_register.XXXXXX)
mkdir -p "$out"
build=$(cd "${BUILD_DIR:-build}" && pwd)
[ -x "$build/radiogate" ] || { echo "no radiogate in $build"; exit 2; }

trap stress_end_busy EXIT
for _ in $(seq 1 "$loops"); do
  stress_busy "$cores"
done

# "NUMBER SECONDS s" of each line of a run's log.
largest_gaps() {
  sed -n 's/^largest gap of \([0-9]*\): \([0-9.]*\) s$/\1 \2 s/p' "$@"
}

run_one() {
  local seed=$1 result gaps
  if REG_LOSS_SEED=$seed BUILD_DIR=$build SOURCE_DIR=$PWD PYTHONPATH=$PWD/tests/blackbox PYTHONDONTWRITEBYTECODE=1 \
      taskset -c "$cores" python3 tests/blackbox/test_line_register.py LossyRegistrar >"$out/seed-$seed.log" 2>&1; then
    result=pass
  else
    result="FAIL ($out/seed-$seed.log)"
  fi
  gaps=$(largest_gaps "$out/seed-$seed.log" | paste -sd, -)
  echo "seed $seed: $result${gaps:+, largest gaps: $gaps}"
}

echo "== $runs runs, $at_once at once, on cores $cores beside $loops busy loops; output in $out"
seeds=$(seq "$first" $((first + runs - 1)))
running=0
runs_pids=()
for seed in $seeds; do
  run_one "$seed" >>"$out/summary" &
  runs_pids+=($!)
  running=$((running + 1))
  if [ "$running" -ge "$at_once" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
# Only the runs: the busy loops end with the script.
wait "${runs_pids[@]}"
sort -t' ' -k2n "$out/summary"
failed=$(grep -c FAIL "$out/summary" || true)
echo "== $((runs - failed)) of $runs runs passed; largest gap: $(largest_gaps "$out"/seed-*.log | sort -k2n | tail -1)"
[ "$failed" -eq 0 ]
