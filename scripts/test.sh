#!/usr/bin/env bash
# Builds every configuration and runs its whole test suite: first the
# library alone and the tool without the simulator, as packagers build
# them; then native 64-bit POSIX, 32-bit POSIX (the driver's own record
# layout), and the 64-bit suite again under ThreadSanitizer and under
# AddressSanitizer with UndefinedBehaviorSanitizer; then the 32-bit Windows
# build (GALVOR.dll and the suite as Windows programs) under Wine; then the
# native suite built with clang, and a bounded fuzz run under each
# sanitizer. The Python package's tests and type check run on the native
# 64-bit build, and the Linux device on a real kernel in a virtual machine
# after them.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/suites.sh
bash scripts/install-deps.sh base x86 clang

# A packager's build of the library alone in build/library: a plain
# configure (a release build) without the tool, the tests and the
# simulator, then its install, used by a C program through find_package and
# pkg-config. The find_package switches hide CLI11, nlohmann-json and
# GoogleTest from it, and the configure with the tool shows that they do.
build_library_alone() {
  local build=build/library
  local hidden=(-DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DGALVOR_GTEST_SOURCE=/nonexistent -DGALVOR_WERROR=ON)
  rm -rf "$build" "$build-with-tool"
  mkdir -p build
  if cmake -S . -B "$build-with-tool" "${hidden[@]}" -DGALVOR_BUILD_TESTS=OFF >"$build-with-tool.log" 2>&1 ||
    ! grep -q 'galvor-tool needs CLI11 and nlohmann-json' "$build-with-tool.log"; then
    echo "the tool was configured without CLI11 and nlohmann-json: the switches do not hide them" >&2
    return 1
  fi
  rm -rf "$build-with-tool" "$build-with-tool.log"
  cmake -S . -B "$build" --no-warn-unused-cli "${hidden[@]}" -DGALVOR_BUILD_TESTS=OFF -DGALVOR_BUILD_TOOL=OFF \
    -DGALVOR_BUILD_SIMULATOR=OFF >/dev/null
  cmake --build "$build" -j"$jobs" >/dev/null
  local libdir
  libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
  cmake -DBUILD_DIR="$build" -DWORK_DIR="$PWD/$build/consumer" -DLIBDIR="$libdir" -DC_COMPILER=cc -DC_FLAGS= \
    -DPKG_CONFIG=pkg-config -P tests/consumer/check_consumer.cmake >/dev/null
  local prefix=$build/consumer/prefix problems=()
  grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$build/CMakeCache.txt" || problems+=("not a release build")
  readelf -S "$prefix/$libdir/libgalvor.so" | grep -q '\.debug_info' &&
    problems+=("the library has debugging information")
  for file in "$libdir/libgalvor.so.1" include/galvor.h "$libdir/cmake/galvor/galvorConfig.cmake" \
    "$libdir/pkgconfig/galvor.pc"; do
    [ -e "$prefix/$file" ] || problems+=("$file is not installed")
  done
  for file in bin/galvor-tool "$libdir/libgalvor-sim.so" include/galvor_sim.h "$libdir/pkgconfig/galvor-sim.pc"; do
    [ ! -e "$prefix/$file" ] || problems+=("$file is installed")
  done
  [ ${#problems[@]} -eq 0 ] || { printf 'library alone: %s\n' "${problems[@]}" >&2; return 1; }
}

# galvor-tool built without the simulator, for real boards only: it says so
# when asked for simulated boards.
build_tool_alone() {
  local build=build/tool-alone
  cmake -S . -B "$build" -DGALVOR_WERROR=ON -DGALVOR_BUILD_TESTS=OFF -DGALVOR_BUILD_SIMULATOR=OFF >/dev/null
  cmake --build "$build" -j"$jobs" >/dev/null
  local status=0
  "$build/tools/galvor-tool" --sim 1 list 2>"$build/sim.err" || status=$?
  if [ "$status" -ne 2 ] || ! grep -q 'built without simulated boards' "$build/sim.err"; then
    echo "galvor-tool without the simulator: --sim gave status $status: $(cat "$build/sim.err")" >&2
    return 1
  fi
}

echo "=== library alone, then the tool without the simulator (packagers' builds)"
started=$SECONDS
build_library_alone
build_tool_alone
echo "=== packagers' builds: built, installed and checked in $((SECONDS - started)) s"

for suite in "${suites[@]}"; do
  echo "=== $suite"
  started=$SECONDS
  build_suite "$suite"
  built=$SECONDS
  echo "=== $suite: built in $((built - started)) s"
  test_suite "$suite" --output-on-failure
  echo "=== $suite: tested in $((SECONDS - built)) s"
  if [ "$suite" = python ]; then bash scripts/vm-test.sh build/posix64; fi
done
bash scripts/fuzz.sh address 60
bash scripts/fuzz.sh thread
# Reached only when every step above passed (set -e).
echo "=== all suites passed in $((SECONDS / 60)) min $((SECONDS % 60)) s"
