#!/usr/bin/env bash
# Builds the benchmarks (optimised) and runs them, each figure beside its
# baseline measured in the same run:
#   - the register exports where the product lives: the 32-bit POSIX
#     shared library, and GALVOR.dll under Wine;
#   - GALVOR.dll under Wine through the Wine shim: its register words, and
#     its interrupt path against the native 32-bit Linux device's;
#   - the interrupt path on both re-arm paths, idle and busy (native 64-bit).
# Arguments go to the interrupt benchmark program, for instance
#   bash scripts/bench.sh --benchmark_filter=Sustained
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh base x86 bench windows
jobs=$(nproc)

build() {  # name, cmake arguments...
  local name=$1; shift
  echo "=== building build/$name"
  cmake -S . -B "build/$name" -DCMAKE_BUILD_TYPE=Release -DGALVOR_BUILD_BENCHMARKS=ON -DGALVOR_BUILD_TESTS=OFF \
    "$@" >/dev/null
  cmake --build "build/$name" -j"$jobs" --target galvor_register_bench "${targets[@]}" >/dev/null
}

echo "processors: $jobs"
targets=()
build bench-posix32 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-i686.cmake
echo "=== 32-bit POSIX: libgalvor.so"
build/bench-posix32/galvor_register_bench build/bench-posix32/libgalvor.so build/bench-posix32/galvor_floor.so

targets=(galvor_wine_bench)
build bench-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
echo "=== 32-bit Windows under Wine: GALVOR.dll"
export WINEPREFIX=$PWD/build/bench-windows/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
[ -f "$WINEPREFIX/system.reg" ] || wineboot --init >/dev/null 2>&1
(cd build/bench-windows && sh ../../cmake/wine-run.sh galvor_register_bench.exe GALVOR.dll galvor_floor.dll)
echo "=== GALVOR.dll under Wine through the shim, against the native 32-bit Linux device"
# Five runs of each in turns, so that the machine's state (a virtual
# processor woken from idle takes tens of microseconds) strikes both alike;
# the medians of their interrupt p50s compared at the end.
natives=() wines=()
p50_of() { sed -n 's/^p50_ns=//p' <<<"$1"; }
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }
for round in 1 2 3 4 5; do
  native=$(build/bench-windows/wine-unix/bench/galvor_vfio_interrupt_bench)
  wine=$(cd build/bench-windows && WINEDLLPATH=$PWD/wine-sim sh ../../cmake/wine-run.sh galvor_wine_bench.exe galvor_floor.dll)
  grep -v '^p50_ns=' <<<"$native"$'\n'"$wine"
  natives+=("$(p50_of "$native")") wines+=("$(p50_of "$wine")")
done
awk -v native="$(median "${natives[@]}")" -v wine="$(median "${wines[@]}")" 'BEGIN {
  ratio = wine / native
  printf "  interrupt raise to callback, medians of five p50s: under Wine %.2f us, native %.2f us: %5.2f (aim <= 1.50: %s)\n",
    wine / 1000, native / 1000, ratio, ratio <= 1.5 ? "met" : "missed" }'

targets=(galvor_bench)
build bench
echo "=== interrupts, native 64-bit"
# Repetitions of different benchmarks run in random order, so that load
# from elsewhere on the machine strikes a benchmark and its baseline alike.
./build/bench/bench/galvor_bench --benchmark_enable_random_interleaving=true "$@"
