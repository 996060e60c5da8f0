# Shared by the stress scripts (sourced): busy loops that load the cores beside the runs, and
# the count of each suite's passes and failures over the runs.

# The interpreter itself, as ./test.sh runs it: a version manager's shim in front of python3
# costs several times the interpreter's own start, and the runs would measure the shim.
PATH="$(dirname "$(python3 -c 'import sys; print(sys.executable)')"):$PATH"
export PATH

# Busy loops, one for each taskset list given (a list may be given more than once, for more loops
# on the same cores); stress_end_busy ends them. A script that starts them ends them on exit.
#
#   stress_busy CORES...
#   stress_end_busy
stress_busy_pids=()
stress_busy() {
  local cores
  for cores in "$@"; do
    taskset -c "$cores" sh -c 'while :; do :; done' &
    stress_busy_pids+=($!)
  done
}
stress_end_busy() {
  local pid
  for pid in "${stress_busy_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${stress_busy_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  stress_busy_pids=()
}

# The cores of a taskset list ("2-5,7"), one a line.
stress_each_core() {
  local part
  for part in ${1//,/ }; do
    seq "${part%-*}" "${part#*-}"
  done
}

# The count of each suite's passes and failures over the runs whose ctest logs are
# $out/KIND.N.log. Returns non-zero when any suite failed in any run.
#
#   stress_summary OUT KIND...

stress_summary() {
  local out=$1 kind failed=0; shift
  # ctest prints a line per test: "  3/104 Test  #12: test_libsip.ClientTest ....   Passed    1.2 sec"
  echo "== passes and failures per suite (logs in $out)"
  for kind in "$@"; do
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
  return $failed
}
