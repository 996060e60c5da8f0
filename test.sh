#!/usr/bin/env bash
# Builds and passes every test, then again under AddressSanitizer and UndefinedBehaviorSanitizer,
# then builds the board's 32-bit ARM programs and passes their unit tests under qemu-arm, then
# runs every libFuzzer target inside one total time budget (FUZZ_SECONDS, default 180).
# Installs what is missing first: the host's packages and the armhf cross tools.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh
./scripts/deps_armhf.sh

# The tests start python3 thousands of times: a version manager's shim in front of it (pyenv's
# costs six times the interpreter's own start) would be most of their time.
PATH="$(dirname "$(python3 -c 'import sys; print(sys.executable)')"):$PATH"
export PATH

jobs=$(nproc)
blackbox_jobs=$(( jobs * 4 < 16 ? jobs * 4 : 16 ))
FUZZ_SECONDS=${FUZZ_SECONDS:-180}

# The tests leave most of the machine idle while they wait on the programs' timers, so the later
# builds run beside them at a low priority, which hands the tests a core whenever they want one:
# the sanitizer build first, then the board's, then the fuzzers'. Each writes its output to its
# own log, shown when it fails; the tests that need a build wait for it.
background_build() {  # niceness, log, command...
  local niceness=$1 log=$2; shift 2
  nice -n "$niceness" "$@" >"$log" 2>&1 &
}
# A run that stops early stops the builds it left running too.
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT

wait_build() {  # pid, log, what
  if ! wait "$1"; then
    cat "$2"
    echo "the $3 build failed"
    exit 1
  fi
  tail -n 1 "$2"
}

configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

run_tests() {  # dir
  # A unit test suite (one process, cmake/gtest_suites.cmake) and a black-box script spend most of
  # their time waiting on timers and on the programs (a fifth of a core each), so several run on
  # each core; they are built to hold on a loaded machine.
  (cd "$1" && ctest -LE blackbox -j "$blackbox_jobs" --output-on-failure --timeout 600)
  (cd "$1" && ctest -L blackbox -j "$blackbox_jobs" --output-on-failure --timeout 900)
}

echo "== build and test"
configure build
cmake --build build -j "$jobs"

mkdir -p build/logs
configure build-asan -DSANITIZE=ON
background_build 10 build/logs/build-asan.log cmake --build build-asan -j "$jobs"
asan_build=$!
# The two programs and the unit tests only: the tools and benchmarks are the host's.
cmake -S . -B build-armhf --no-warn-unused-cli -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
background_build 15 build/logs/build-armhf.log \
  cmake --build build-armhf -j "$jobs" --target sipswitch radiogate unit_tests
armhf_build=$!
cmake -S . -B build-fuzz -DFUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
background_build 19 build/logs/build-fuzz.log cmake --build build-fuzz -j "$jobs"
fuzz_build=$!

run_tests build
echo "== build and test with AddressSanitizer and UndefinedBehaviorSanitizer"
wait_build $asan_build build/logs/build-asan.log "sanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_tests build-asan

echo "== build for the board (32-bit ARM) and its unit tests under qemu-arm"
wait_build $armhf_build build/logs/build-armhf.log "board's"
for exe in sipswitch radiogate; do
  file -L "build-armhf/$exe" | grep -q "ELF 32-bit LSB .* ARM" || { echo "build-armhf/$exe is no 32-bit ARM program"; exit 1; }
done
# Under qemu-arm a suite keeps its core busy: more at once than cores only stretches each one's
# timers.
(cd build-armhf && ctest -j "$jobs" -L unit --output-on-failure --timeout 600)

echo "== fuzz (${FUZZ_SECONDS}s in all)"
wait_build $fuzz_build build/logs/build-fuzz.log "fuzz"
./scripts/run_fuzz.sh build-fuzz "$FUZZ_SECONDS"
echo "== all tests passed"
