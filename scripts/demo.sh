#!/usr/bin/env bash
# Builds the library and the tool and runs the demo on two simulated boards.
# Arguments, if any, go to the tool instead, for instance
#   bash scripts/demo.sh --sim 2 irq 1 --count 1000
# GALVOR_JOBS caps the parallel build jobs (default: one per processor). The
# build's progress goes to standard error, the tool's output to standard
# output.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh base
jobs=${GALVOR_JOBS:-$(nproc)}
echo "=== galvor-tool: building build/demo/tools/galvor-tool with $jobs jobs" >&2
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DGALVOR_BUILD_TESTS=OFF >/dev/null
cmake --build build/demo -j"$jobs" --target galvor_tool galvor_sim_shared >&2
[ $# -gt 0 ] || set -- --sim 2 demo
exec ./build/demo/tools/galvor-tool "$@"
