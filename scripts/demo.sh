#!/usr/bin/env bash
# Builds the library and runs the demo on simulated boards.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh base
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DGALVOR_BUILD_TESTS=OFF >/dev/null
cmake --build build/demo -j"$(nproc)" --target galvor_tool >/dev/null
./build/demo/tools/galvor-tool "$@"
