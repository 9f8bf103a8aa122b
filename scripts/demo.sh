#!/usr/bin/env bash
# Builds the library and the tool and runs the demo on two simulated boards.
# Arguments, if any, go to the tool instead, for instance
#   bash scripts/demo.sh --sim 2 irq 1 --count 1000
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh base
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DGALVOR_BUILD_TESTS=OFF >/dev/null
cmake --build build/demo -j"$(nproc)" --target galvor_tool >/dev/null
[ $# -gt 0 ] || set -- --sim 2 demo
exec ./build/demo/tools/galvor-tool "$@"
