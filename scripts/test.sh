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
source scripts/suites.sh
bash scripts/install-deps.sh base x86 clang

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
