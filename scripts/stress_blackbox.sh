#!/usr/bin/env bash
# Runs the black-box suite again and again on a few loaded cores, the way a small CI machine
# runs it, and counts the passes and failures of each script: the host build and the ASan/UBSan
# build, each at `ctest -L blackbox -j16` held to CORES, while a second load runs on other
# cores (a second ./test.sh of a fresh clone, busy loops). A script that fails once here fails
# a CI run now and then.
#
#   scripts/stress_blackbox.sh [-c CORES] [-p PLAIN] [-a ASAN] [-r REGEX] [-T CORES] [-B CORES]
#                              [-n] [-o DIR]
#
#   -c CORES  the cores the black-box suite runs on, a taskset list (default 0-1)
#   -p N      runs of the host build's suite (default 3), build dir $BUILD_DIR or build
#   -a N      runs of the ASan/UBSan build's suite (default 3), build dir $ASAN_DIR or build-asan
#   -r REGEX  only the scripts whose names match (ctest -R), for more runs of a few in the time
#   -T CORES  a second ./test.sh, of a fresh clone of HEAD under DIR, runs on these cores the
#             whole time (started again when it ends); its output goes to DIR/second.N.log
#   -B CORES  one busy loop on each of these cores the whole time
#   -n        build nothing: run what the build directories hold
#   -o DIR    where the logs of every run go (default a new directory under /tmp); the log of a
#             failing run keeps the failing script's output
#
# Each build directory must be configured already (README: the tests); it is built first
# (unless -n), on the same cores. The second load is ended when the runs end. It exits
# non-zero when any script failed in any run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/stress_lib.sh

cores=0-1
plain=3
asan=3
out=""
only=()
build=1
second=""
busy=""
while getopts "c:p:a:r:T:B:no:" opt; do
  case $opt in
    c) cores=$OPTARG ;;
    p) plain=$OPTARG ;;
    a) asan=$OPTARG ;;
    r) only=(-R "$OPTARG") ;;
    T) second=$OPTARG ;;
    B) busy=$OPTARG ;;
    n) build=0 ;;
    o) out=$OPTARG ;;
    *) sed -n '2,24p' "$0"; exit 2 ;;
  esac
done
[ -n "$out" ] || out=$(mktemp -d /tmp/stress_blackbox.XXXXXX)
mkdir -p "$out"
out=$(cd "$out" && pwd)
ncores=$(taskset -c "$cores" nproc)
on_cores() { taskset -c "$cores" "$@"; }

# The second load: busy loops, and a second ./test.sh in a process group of its own, ended by
# its id when the runs end.
loads=()
end_loads() {
  local pid
  stress_end_busy
  for pid in "${loads[@]}"; do
    kill -- "-$pid" 2>/dev/null || true
  done
  for pid in "${loads[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
}
trap end_loads EXIT
if [ -n "$busy" ]; then
  stress_busy $(stress_each_core "$busy")
  echo "== busy loops on cores $busy"
fi
# Job control puts the second ./test.sh in a process group of its own.
set -m
if [ -n "$second" ]; then
  rm -rf "$out/second"
  git clone -q "$PWD" "$out/second"
  git -C "$out/second" checkout -q "$(git rev-parse HEAD)"
  bash -c 'cd "$1" && n=0; while :; do n=$((n + 1)); taskset -c "$2" ./test.sh >"$3/second.$n.log" 2>&1; done' \
    second "$out/second" "$second" "$out" </dev/null >/dev/null 2>&1 &
  loads+=($!)
  echo "== a second ./test.sh on cores $second (logs $out/second.N.log)"
fi
set +m

# kind, build dir, runs
stress() {
  local kind=$1 dir=$2 runs=$3
  [ "$runs" -gt 0 ] || return 0
  [ -f "$dir/CMakeCache.txt" ] || { echo "$kind: $dir is not configured"; exit 2; }
  if [ "$build" = 1 ]; then
    echo "== $kind: building in $dir"
    on_cores cmake --build "$dir" -j "$ncores" >"$out/$kind.build.log" 2>&1 \
      || { echo "$kind: build failed, see $out/$kind.build.log"; exit 2; }
  fi
  local i
  for (( i = 1; i <= runs; i++ )); do
    local log="$out/$kind.$i.log" started=$SECONDS
    (cd "$dir" && on_cores ctest -L blackbox -j 16 "${only[@]}" --output-on-failure --timeout 900) >"$log" 2>&1 || true
    echo "$kind run $i/$runs: $(grep -E '^[0-9]+% tests passed' "$log" || echo 'no summary') ($(( SECONDS - started ))s)"
  done
}

stress plain "${BUILD_DIR:-build}" "$plain"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  stress asan "${ASAN_DIR:-build-asan}" "$asan"

stress_summary "$out" plain asan || exit 1
