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
# A unit test suite (one process, cmake/gtest_suites.cmake) and a black-box script spend most of
# their time waiting on timers and on the programs (a fifth of a core each): sixteen at once keep
# even two cores busy less than half the time, and fewer leave the run waiting on timers alone.
test_jobs=16
FUZZ_SECONDS=${FUZZ_SECONDS:-180}

# Ninja keeps both cores compiling where make's recursion leaves one waiting; a build directory
# configured before keeps the generator it has (CMake refuses to switch).
configure() {  # dir, cmake args...
  local dir=$1; shift
  local gen=()
  [ -f "$dir/CMakeCache.txt" ] || gen=(-G Ninja)
  cmake -S . -B "$dir" "${gen[@]}" "$@" >/dev/null
}

build_and_test() {  # dir, extra cmake args...
  local dir=$1; shift
  configure "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  cmake --build "$dir" -j "$jobs"
  # The tests are built to hold on a loaded machine.
  (cd "$dir" && ctest -LE blackbox -j "$test_jobs" --output-on-failure --timeout 600)
  (cd "$dir" && ctest -L blackbox -j "$test_jobs" --output-on-failure --timeout 900)
}

# Each phase says when it starts, counted from the start of the run, so a slow one shows.
started=$SECONDS
phase() {
  local t=$(( SECONDS - started ))
  printf '== %s (at %dm%02ds)\n' "$1" $(( t / 60 )) $(( t % 60 ))
}

phase "build and test"
build_and_test build
phase "build and test with AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build_and_test build-asan -DSANITIZE=ON

phase "build for the board (32-bit ARM) and its unit tests under qemu-arm"
# The two programs and the unit tests only: the tools and benchmarks are the host's.
configure build-armhf --no-warn-unused-cli -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-armhf -j "$jobs" --target sipswitch radiogate unit_tests
for exe in sipswitch radiogate; do
  file -L "build-armhf/$exe" | grep -q "ELF 32-bit LSB .* ARM" || { echo "build-armhf/$exe is no 32-bit ARM program"; exit 1; }
done
# Under qemu-arm a suite keeps most of a core busy: four to a core keep the cores busy while the
# longest suites wait on their timers (one to a core left one of two cores idle half the run).
qemu_jobs=$(( jobs * 4 < 16 ? jobs * 4 : 16 ))
(cd build-armhf && ctest -j "$qemu_jobs" -L unit --output-on-failure --timeout 600)

phase "fuzz (${FUZZ_SECONDS}s in all)"
configure build-fuzz -DFUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
cmake --build build-fuzz -j "$jobs"
./scripts/run_fuzz.sh build-fuzz "$FUZZ_SECONDS"
phase "all tests passed"
