#!/usr/bin/env bash
# Runs the unit test suites again and again on a few loaded cores, the way a small CI machine
# runs them, and counts the passes and failures of each suite: the host build and the ASan/UBSan
# build at sixteen at once (as ./test.sh runs them), the board's build under qemu-arm at four to
# a core. A suite that fails once here fails a CI run now and then.
#
#   scripts/stress_units.sh [-c CORES] [-p PLAIN] [-a ASAN] [-q ARMHF] [-r REGEX] [-n] [-o DIR]
#
#   -c CORES  the cores to run on, a taskset list (default 0-1)
#   -p N      runs of the host build's suites (default 20), build dir $BUILD_DIR or build
#   -a N      runs of the ASan/UBSan build's suites (default 20), build dir $ASAN_DIR or build-asan
#   -q N      runs of the board's suites under qemu-arm (default 10), build dir $ARMHF_DIR or build-armhf
#   -r REGEX  only the suites whose names match (ctest -R), for more runs of a few in the time
#   -n        build nothing: run what the build directories hold
#   -o DIR    where the logs of every run go (default a new directory under /tmp); the log of a
#             failing run keeps the failing suite's output
#
# Each build directory must be configured already (README: the tests, the board's build); its
# unit test programs are built first (unless -n), on the same cores. Load beside it (a second
# ./test.sh, a CPU hog) is the caller's: this script only holds itself to CORES.
# SIP_PEER_LAG_MS in the environment makes the stack tests' far ends answer slower than T1
# (tests/libsip/sip_peer.h). It exits non-zero when any suite failed in any run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/stress_lib.sh

cores=0-1
plain=20
asan=20
armhf=10
out=""
only=()
build=1
while getopts "c:p:a:q:r:no:" opt; do
  case $opt in
    c) cores=$OPTARG ;;
    p) plain=$OPTARG ;;
    a) asan=$OPTARG ;;
    q) armhf=$OPTARG ;;
    r) only=(-R "$OPTARG") ;;
    n) build=0 ;;
    o) out=$OPTARG ;;
    *) sed -n '2,24p' "$0"; exit 2 ;;
  esac
done
[ -n "$out" ] || out=$(mktemp -d /tmp/stress_units.XXXXXX)
mkdir -p "$out"
ncores=$(taskset -c "$cores" nproc)
qemu_jobs=$(( ncores * 4 ))
on_cores() { taskset -c "$cores" "$@"; }

# kind, build dir, runs, ctest arguments...
stress() {
  local kind=$1 dir=$2 runs=$3; shift 3
  [ "$runs" -gt 0 ] || return 0
  [ -f "$dir/CMakeCache.txt" ] || { echo "$kind: $dir is not configured"; exit 2; }
  if [ "$build" = 1 ]; then
    echo "== $kind: building the unit tests in $dir"
    on_cores cmake --build "$dir" -j "$ncores" --target unit_tests >"$out/$kind.build.log" 2>&1 \
      || { echo "$kind: build failed, see $out/$kind.build.log"; exit 2; }
  fi
  local i
  for (( i = 1; i <= runs; i++ )); do
    local log="$out/$kind.$i.log" started=$SECONDS
    (cd "$dir" && on_cores ctest "$@" "${only[@]}" --output-on-failure --timeout 600) >"$log" 2>&1 || true
    echo "$kind run $i/$runs: $(grep -E '^[0-9]+% tests passed' "$log" || echo 'no summary') ($(( SECONDS - started ))s)"
  done
}

stress plain "${BUILD_DIR:-build}" "$plain" -LE blackbox -j 16
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  stress asan "${ASAN_DIR:-build-asan}" "$asan" -LE blackbox -j 16
stress armhf "${ARMHF_DIR:-build-armhf}" "$armhf" -L unit -j "$qemu_jobs"

stress_summary "$out" plain asan armhf || exit 1
