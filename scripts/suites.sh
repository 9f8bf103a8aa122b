# The test suites in the order scripts/test.sh runs them and scripts/soak.sh
# repeats them: each CMake configuration in a build directory of its own
# under build/, and the Python package on the native 64-bit build. Sourced
# from the repository's root; GALVOR_JOBS caps the parallel builds and tests
# (default: one per processor).
jobs=${GALVOR_JOBS:-$(nproc)}
suites=(posix64 python posix32 tsan asan windows clang)

# Sets cmake_arguments to the configuration of a CMake suite.
suite_arguments() {  # name
  case "$1" in
    posix64) cmake_arguments=() ;;
    posix32) cmake_arguments=(-DCMAKE_TOOLCHAIN_FILE=cmake/linux-i686.cmake) ;;
    tsan) cmake_arguments=(-DGALVOR_SANITIZE=thread) ;;
    asan) cmake_arguments=(-DGALVOR_SANITIZE=address,undefined) ;;
    windows) cmake_arguments=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake) ;;
    clang) cmake_arguments=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  esac
}

# Fails, naming the suites, for a name that is none of them.
check_suite() {  # name
  case " ${suites[*]} " in
    *" $1 "*) ;;
    *) echo "unknown suite '$1'; the suites are ${suites[*]}" >&2; return 2 ;;
  esac
}

# Installs what the suite needs beyond scripts/install-deps.sh's base, x86
# and clang, then configures and builds it (for the Python package, the
# native build's libgalvor.so and libgalvor-sim.so).
build_suite() {  # name
  local cmake_arguments build=$1
  local targets=()
  case "$1" in
    python) bash scripts/install-deps.sh python; build=posix64; targets=(--target galvor galvor_sim_shared) ;;
    windows) bash scripts/install-deps.sh windows ;;
  esac
  suite_arguments "$build"
  # A toolchain file is used only when a build is first configured; cmake
  # would warn about it on every later run.
  cmake -S . -B "build/$build" --no-warn-unused-cli -DCMAKE_BUILD_TYPE=Debug -DGALVOR_WERROR=ON \
    "${cmake_arguments[@]}" >/dev/null
  cmake --build "build/$build" -j"$jobs" "${targets[@]}" >/dev/null
}

# Runs the suite's tests once; further arguments go to ctest. The Python
# package's tests run with Debian's interpreter and its packages, then its
# type check.
test_suite() {  # name, ctest arguments...
  local name=$1; shift
  if [ "$name" = python ]; then
    GALVOR_LIBRARY="$PWD/build/posix64/libgalvor.so" /usr/bin/python3 -m pytest python &&
      (cd python && /usr/bin/python3 -m mypy --strict galvor tests)
    return
  fi
  ctest --test-dir "build/$name" -j"$jobs" --timeout 300 "$@"
}

