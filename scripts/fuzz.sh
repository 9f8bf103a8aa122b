#!/usr/bin/env bash
# The fuzz target, built with clang:
#   fuzz.sh address [SECONDS] [JOBS]
#     libFuzzer under AddressSanitizer with UndefinedBehaviorSanitizer for a
#     bounded time (default 60 s), from the seed corpus under version control
#     (tests/fuzz/corpus); JOBS > 1 runs that many fuzzing processes, which
#     go on past a fault. New
#     inputs go to build/fuzz-address/run/corpus, a crashing, leaking or
#     hanging input to build/fuzz-address/run/artifacts.
#   fuzz.sh thread
#     ThreadSanitizer reports libFuzzer's own coverage counters, so under it
#     the inputs are replayed instead: the seed corpus and the new inputs of
#     the last address run.
# Any crash, leak, hang, sanitizer report or broken promise ends the script
# with a nonzero status.
set -euo pipefail
cd "$(dirname "$0")/.."
sanitizer=${1:?"usage: fuzz.sh address [SECONDS] [JOBS] | fuzz.sh thread"}
case "$sanitizer" in
  address) sanitize=address,undefined; target=galvor_fuzz ;;
  thread) sanitize=thread; target=galvor_fuzz_replay ;;
  *) echo "fuzz.sh: unknown sanitizer '$sanitizer'" >&2; exit 2 ;;
esac

build=build/fuzz-$sanitizer
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DGALVOR_FUZZ=ON -DGALVOR_SANITIZE="$sanitize" -DGALVOR_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target "$target" >/dev/null
program=$build/tests/fuzz/$target

if [ "$sanitizer" = thread ]; then
  inputs=(tests/fuzz/corpus)
  [ -d build/fuzz-address/run/corpus ] && inputs+=(build/fuzz-address/run/corpus)
  echo "=== fuzz inputs replayed under ThreadSanitizer: ${inputs[*]}"
  log=$build/replay.log
  if ! TSAN_OPTIONS=halt_on_error=1 "$program" "${inputs[@]}" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz.sh: an input broke under ThreadSanitizer (the last one named in $log)" >&2
    exit 1
  fi
  tail -n 1 "$log"
  exit 0
fi

seconds=${2:-60}
jobs=${3:-1}
run=$build/run
rm -rf "$run"
mkdir -p "$run/corpus" "$run/artifacts"
# An input may wait out the library's 10-second stop limits (callbacks that
# stop each other's boards): slow, not a fault, up to the time-out.
options=(-max_total_time="$seconds" -timeout=60 -report_slow_units=60 -max_len=256 -print_final_stats=1
         -artifact_prefix="$run/artifacts/")
# Several processes go on past a fault, to find the others too.
[ "$jobs" -gt 1 ] && options+=(-fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
echo "=== fuzz under AddressSanitizer and UndefinedBehaviorSanitizer, ${seconds} s, $jobs job(s)"
status=0
"$program" "${options[@]}" "$run/corpus" tests/fuzz/corpus >"$run/log" 2>&1 || status=$?
grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec|Done [0-9]+ runs|#[0-9]+: cov)' "$run/log" |
  tail -n 3 || true
if [ "$status" -ne 0 ] || [ -n "$(ls -A "$run/artifacts")" ]; then
  tail -n 60 "$run/log"
  echo "fuzz.sh: the run found a fault (status $status); inputs in $run/artifacts" >&2
  exit 1
fi
