#!/usr/bin/env bash
# The test command: installs what is missing, then builds and runs every test
# twice, plainly and under AddressSanitizer with UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
QIRO_WITH_FUZZ=1 scripts/deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
status=0
run_suite() {
  local dir=$1
  shift
  echo "== build $dir"
  scripts/build.sh "$dir" "$@"
  echo "== test $dir"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1
}

run_suite build -DQIRO_BUILD_TESTS=ON -DQIRO_BUILD_BENCH=ON -DQIRO_SANITIZE=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DQIRO_SANITIZE=ON -DQIRO_BUILD_TESTS=ON -DQIRO_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
exit $status
