#!/bin/sh
# Runs a built test suite the way a shared CI machine runs it: pinned to two
# processors, each shared with two busy loops, RUNS times (default 5).
#   scripts/test-busy.sh BUILD_DIR [RUNS]
# CPUS picks the two processors (default 0,1); JOBS the ctest jobs (default:
# the processors ctest may use, 2). Prints each run's result, wall time and
# the load average; exits 1 when any run failed.
set -eu
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 BUILD_DIR [RUNS]" >&2
  exit 2
fi
build=$1
runs=${2:-5}
cpus=${CPUS:-0,1}
jobs=${JOBS:-$(taskset -c "$cpus" nproc)}
[ -f "$build/CTestTestfile.cmake" ] || { echo "$0: no test suite in $build" >&2; exit 2; }

busy=""
stop_busy() {
  for pid in $busy; do kill "$pid" 2>/dev/null || true; done
  for pid in $busy; do wait "$pid" 2>/dev/null || true; done
}
trap stop_busy EXIT
trap 'exit 130' INT TERM
for cpu in $(echo "$cpus" | tr ',' ' '); do
  for _ in 1 2; do
    taskset -c "$cpu" sh -c 'while :; do :; done' &
    busy="$busy $!"
  done
done

failed=0
run=1
while [ "$run" -le "$runs" ]; do
  log="$build/test-busy-$run.log"
  start=$(date +%s)
  if taskset -c "$cpus" ctest --test-dir "$build" -j "$jobs" --timeout 300 --output-on-failure >"$log" 2>&1; then
    result=passed
  else
    result=FAILED
    failed=1
  fi
  end=$(date +%s)
  summary=$(grep -E '^[0-9]+% tests passed' "$log" || echo "no summary")
  echo "run $run/$runs: $result in $((end - start)) s on CPUs $cpus (-j $jobs, 2 busy loops each);" \
    "$summary; load average $(cut -d' ' -f1-3 /proc/loadavg)"
  [ "$result" = passed ] || grep -E '^\s+[0-9]+ - .*\((Failed|Timeout|Subprocess|Exception)' "$log" || true
  run=$((run + 1))
done
exit "$failed"
