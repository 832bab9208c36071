#!/usr/bin/env bash
# The test command: installs what is missing, then builds and runs every test
# twice, plainly and under AddressSanitizer with UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
QIRO_WITH_FUZZ=1 QIRO_WITH_BROWSER=1 scripts/deps.sh
# The browser tests' one package, as the lock file pins it. A machine that
# cannot reach the npm registry runs everything else and says so loudly.
browser=ON
if [ ! -d tests/browser/node_modules/playwright-core ] &&
   ! (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error); then
  browser=OFF
  echo "WARNING: playwright-core could not be installed from npm: the browser tests are NOT run" >&2
fi
# The OpenAPI description's validators, the same way.
openapi=ON
if [ ! -d tests/openapi/node_modules/ajv ] &&
   ! (cd tests/openapi && npm ci --no-audit --no-fund --loglevel=error); then
  openapi=OFF
  echo "WARNING: the OpenAPI validators could not be installed from npm: docs/openapi.json is NOT checked" >&2
fi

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

run_suite build -DQIRO_BUILD_TESTS=ON -DQIRO_BUILD_BENCH=ON -DQIRO_SANITIZE=OFF \
  -DQIRO_BROWSER_TESTS=$browser
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DQIRO_SANITIZE=ON -DQIRO_BUILD_TESTS=ON -DQIRO_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
  -DQIRO_BROWSER_TESTS=$browser

# Both fuzzers for a bounded time from their seed corpora; a finding fails.
fuzz_dir=${QIRO_FUZZ_DIR:-build-fuzz}
fuzz_seconds=${QIRO_FUZZ_SECONDS:-60}
echo "== build $fuzz_dir"
CC=clang CXX=clang++ scripts/build.sh "$fuzz_dir" -DQIRO_FUZZ=ON -DQIRO_BUILD_TESTS=OFF \
  -DQIRO_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
mkdir -p "$fuzz_dir/findings"
for fuzzer in request host; do
  echo "== fuzz $fuzzer for ${fuzz_seconds}s"
  corpus=$(mktemp -d)
  if "$fuzz_dir/bin/${fuzzer}_fuzzer" -max_total_time="$fuzz_seconds" -print_final_stats=1 \
      -artifact_prefix="$fuzz_dir/findings/${fuzzer}-" "$corpus" "fuzz/corpus/$fuzzer" \
      >"$fuzz_dir/${fuzzer}.log" 2>&1; then
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$fuzz_dir/${fuzzer}.log" || true
  else
    echo "fuzzer $fuzzer found a fault:"; tail -n 40 "$fuzz_dir/${fuzzer}.log"; status=1
  fi
  rm -rf "$corpus"
done
[ "$browser" = ON ] || echo "WARNING: the browser tests were not run (no playwright-core)" >&2
[ "$openapi" = ON ] || echo "WARNING: docs/openapi.json was not validated (no validators from npm)" >&2
exit $status
