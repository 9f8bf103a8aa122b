#!/usr/bin/env bash
# Builds the benchmarks (native 64-bit, optimised) and runs them: each
# benchmark's figures, then the ratios to the baselines measured in the same
# run. Arguments go to the benchmark program, for instance
#   bash scripts/bench.sh --benchmark_filter=ReadWord
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh base bench
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DGALVOR_BUILD_BENCHMARKS=ON -DGALVOR_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench -j"$(nproc)" --target galvor_bench >/dev/null
echo "processors: $(nproc)"
# Repetitions of different benchmarks run in random order, so that load
# from elsewhere on the machine strikes a benchmark and its baseline alike.
./build/bench/bench/galvor_bench --benchmark_enable_random_interleaving=true "$@"
