#!/usr/bin/env bash
# Builds every configuration and runs its whole test suite:
#   native 64-bit POSIX, 32-bit POSIX (the driver's own record layout), and
#   the 64-bit suite again under ThreadSanitizer and under AddressSanitizer
#   with UndefinedBehaviorSanitizer; then the 32-bit Windows build (GALVOR.dll
#   and the suite as Windows programs) under Wine; then the native suite built
#   with clang, and a bounded fuzz run under each sanitizer. The Python
#   package's tests and type check run on the native 64-bit build, and the
#   Linux device on a real kernel in a virtual machine after them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh base x86 clang
jobs=$(nproc)

run_suite() {  # name, cmake arguments...
  local name=$1; shift
  echo "=== $name"
  cmake -S . -B "build/$name" -DCMAKE_BUILD_TYPE=Debug "$@" >/dev/null
  cmake --build "build/$name" -j"$jobs" >/dev/null
  ctest --test-dir "build/$name" -j"$jobs" --output-on-failure --timeout 300
}

# The Python package against the native build's libgalvor.so and
# libgalvor-sim.so, with Debian's interpreter and its packages.
python_suite() {  # build directory
  echo "=== python"
  bash scripts/install-deps.sh python
  cmake --build "$1" -j"$jobs" --target galvor galvor_sim_shared >/dev/null
  GALVOR_LIBRARY="$PWD/$1/libgalvor.so" /usr/bin/python3 -m pytest python
  (cd python && /usr/bin/python3 -m mypy --strict galvor tests)
}

run_suite posix64
python_suite build/posix64
bash scripts/vm-test.sh build/posix64
run_suite posix32 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-i686.cmake
run_suite tsan -DGALVOR_SANITIZE=thread
run_suite asan -DGALVOR_SANITIZE=address,undefined
bash scripts/install-deps.sh windows
run_suite windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
run_suite clang -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
bash scripts/fuzz.sh address 60
bash scripts/fuzz.sh thread
