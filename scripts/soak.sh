#!/usr/bin/env bash
# Runs the test suites again and again on a loaded machine, to tell a fault
# from a flake:
#   soak.sh [RUNS [SUITE...]]
# Each suite (default: all of scripts/test.sh's, in its order) is built once,
# then its whole test run (ctest; pytest for the Python package) is repeated
# RUNS times (default 20) in a row while one busy process per processor runs
# beside it. A line per run shows the progress; at the end come the wall
# times per suite, its slowest test (the one nearest its time limit) and
# every test that failed, with how often and how. The log of each failing
# run stays in build/soak/. Any failure ends the script with a nonzero
# status.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/suites.sh
runs=${1:-20}
shift || true
for suite in "$@"; do check_suite "$suite"; done
if [ $# -gt 0 ]; then suites=("$@"); fi
bash scripts/install-deps.sh base x86 clang

logs=build/soak
rm -rf "$logs"
mkdir -p "$logs"

# The load: one process per processor that never sleeps, for the test runs
# only, so that the builds keep their pace.
load=()
start_load() {
  for _ in $(seq "$(nproc)"); do
    bash -c 'while :; do :; done' &
    load+=($!)
  done
}
stop_load() {
  [ ${#load[@]} -gt 0 ] || return 0
  kill "${load[@]}" 2>/dev/null || true
  wait "${load[@]}" 2>/dev/null || true
  load=()
}
trap stop_load EXIT

# Per "suite test": the runs it failed in and ctest's word for each failure.
declare -A failure_count=() failure_outcomes=()
declare -A build_seconds=() test_seconds=() failed_runs=() slowest=()
for suite in "${suites[@]}"; do
  echo "=== $suite: building"
  started=$SECONDS
  build_suite "$suite"
  build_seconds[$suite]=$((SECONDS - started))
  failed_runs[$suite]=0
  slowest[$suite]="0 none"
  start_load
  started=$SECONDS
  for run in $(seq "$runs"); do
    log=$logs/$suite-$run.log
    run_started=$SECONDS
    status=0
    test_suite "$suite" --output-on-failure >"$log" 2>&1 || status=$?
    if [ "$suite" = python ]; then
      # pytest's short summary: "FAILED python/tests/test_x.py::test_y - ...".
      failed=$(sed -n 's/^\(FAILED\|ERROR\) \([^ ]*\).*/\2|\1/p' "$log")
      summary=$(grep -Eo '[0-9]+ (passed|failed).* in [0-9.]+s' "$log" | tail -n 1 || true)
    else
      # ctest's closing list: "	 12 - Suite.Case (Failed)", one line per failed test.
      failed=$(sed -n '/^The following tests FAILED:/,$p' "$log" | sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (\(.*\))$/\1|\2/p')
      summary=$(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$log" || true)
      # "195/196 Test #104: Suite.Case ......   Passed   20.33 sec" gives "20.33 Suite.Case".
      slowest[$suite]=$( (echo "${slowest[$suite]}"
        sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .* \([0-9.]*\) sec$/\2 \1/p' "$log") | sort -rn | sed -n 1p)
    fi
    [ -n "$summary" ] || summary="no summary (status $status)"
    if [ "$status" -eq 0 ]; then
      rm "$log"
      summary="all passed"
    else
      failed_runs[$suite]=$((failed_runs[$suite] + 1))
      [ -n "$failed" ] || failed="(the run itself)|status $status"
    fi
    while IFS='|' read -r test outcome; do
      [ -n "$test" ] || continue
      failure_count["$suite $test"]=$((${failure_count["$suite $test"]:-0} + 1))
      failure_outcomes["$suite $test"]+="${failure_outcomes["$suite $test"]:+, }$outcome"
      summary+="; $test ($outcome)"
    done <<<"$failed"
    echo "$suite run $run/$runs: $summary, $((SECONDS - run_started)) s"
  done
  test_seconds[$suite]=$((SECONDS - started))
  stop_load
done

echo "=== soak: $runs runs per suite, beside $(nproc) busy processes"
printf '%-8s %8s %14s %12s  %s\n' suite build "tests, total" "failed runs" "slowest test"
for suite in "${suites[@]}"; do
  read -r seconds test <<<"${slowest[$suite]}"
  printf '%-8s %6s s %12s s %6s of %-3s  %s s %s\n' "$suite" "${build_seconds[$suite]}" "${test_seconds[$suite]}" \
    "${failed_runs[$suite]}" "$runs" "$seconds" "$test"
done
[ ${#failure_count[@]} -eq 0 ] && exit 0
echo "failing tests (logs in $logs):"
for key in "${!failure_count[@]}"; do
  echo "  $key: ${failure_count[$key]} of $runs runs (${failure_outcomes[$key]})"
done | sort
exit 1
