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

# ctest prints a line per test: "  3/104 Test  #12: test_libsip.ClientTest ....   Passed    1.2 sec"
echo "== passes and failures per suite (logs in $out)"
failed=0
for kind in plain asan armhf; do
  ls "$out"/"$kind".[0-9]*.log >/dev/null 2>&1 || continue
  awk -v kind="$kind" '
    / Test +#[0-9]+: / {
      name = $0; sub(/.* Test +#[0-9]+: /, "", name); sub(/ .*/, "", name)
      if ($0 ~ / Passed /) pass[name]++; else fail[name]++
      seen[name] = 1
    }
    END {
      n = 0; bad = 0
      for (t in seen) {
        n++; bad += fail[t] > 0
        printf "%-6s %-60s passed %3d  failed %3d\n", kind, t, pass[t], fail[t] | "sort -k2"
      }
      close("sort -k2")
      printf "%-6s %d suites, %d with a failure\n", kind, n, bad
      exit bad > 0
    }' "$out"/"$kind".[0-9]*.log || failed=1
  grep -hE '^[0-9]+% tests passed' "$out"/"$kind".[0-9]*.log | sort | uniq -c | sed "s/^/$kind runs: /"
done
exit $failed
