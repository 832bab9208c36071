#!/usr/bin/env bash
# The test command: installs what is missing, then builds and runs every test
# twice, plainly and under AddressSanitizer with UndefinedBehaviorSanitizer,
# then both fuzzers, and checks that no process the run started is left.
# Each phase prints its time; the last line is the verdict,
# `N passed, N failed` (and `, N skipped` when something could not run, named
# above it), summed over every suite; the exit status is non-zero on any
# failure.
#
# It writes only the build folders (build, build-asan, build-container,
# build-fuzz or QIRO_FUZZ_DIR), tests/browser/node_modules and tests/openapi/node_modules; tests work in temporary
# folders under /tmp that they remove.
set -euo pipefail
cd "$(dirname "$0")/.."
# Every process of the run inherits this mark; at the end none may be left.
run_mark="QIRO_TEST_RUN=$$-$(date +%s%N)"
export "${run_mark?}"
QIRO_WITH_FUZZ=1 QIRO_WITH_BROWSER=1 scripts/deps.sh
# The browser tests' one package, as the lock file pins it. A machine that
# cannot reach the npm registry runs everything else and says so loudly.
# They are installed again whenever the lock file has changed since.
browser=ON
stamp=tests/browser/node_modules/.installed-lock.json
if ! cmp -s tests/browser/package-lock.json "$stamp"; then
  if (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error); then
    cp tests/browser/package-lock.json "$stamp"
  elif [ ! -d tests/browser/node_modules/playwright-core ]; then
    browser=OFF
    echo "WARNING: playwright-core could not be installed from npm: the browser tests are NOT run" >&2
  fi
fi
# The OpenAPI description's validators and linter, the same way.
openapi=ON
stamp=tests/openapi/node_modules/.installed-lock.json
if ! cmp -s tests/openapi/package-lock.json "$stamp"; then
  if (cd tests/openapi && npm ci --no-audit --no-fund --loglevel=error); then
    cp tests/openapi/package-lock.json "$stamp"
  elif [ ! -d tests/openapi/node_modules/ajv ]; then
    openapi=OFF
    echo "WARNING: the OpenAPI validators could not be installed from npm: docs/openapi.json is NOT checked" >&2
  fi
fi

jobs=$(nproc 2>/dev/null || echo 2)
passed=0 failed=0 skipped=0
skipped_names=()

phase_start() {
  phase_started=$(date +%s)
  printf '== %s ... ' "$1"
}
phase_end() {
  echo "$1 ($(($(date +%s) - phase_started)) s)"
}

# A number attribute of the JUnit file's testsuite element.
junit_count() {
  sed -n "s/^[[:space:]]*$1=\"\([0-9]*\)\".*/\1/p" "$2" | head -n 1
}

# Builds one tree quietly (its output kept in DIR/build.log, shown when the
# build fails); a failed build counts as one failure.
build_tree() {
  local dir=$1
  shift
  phase_start "build $dir"
  mkdir -p "$dir"
  if scripts/build.sh "$dir" "$@" >"$dir/build.log" 2>&1; then
    phase_end ok
    return 0
  fi
  phase_end FAILED
  tail -n 40 "$dir/build.log"
  failed=$((failed + 1))
  return 1
}

run_suite() {
  local dir=$1
  shift
  build_tree "$dir" "$@" || return 0
  phase_start "test $dir"
  local junit=$PWD/$dir/ctest-results.xml
  rm -f "$junit"
  local outcome=ok
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 60 --output-junit "$junit" \
      >ctest.log 2>&1) || outcome=FAILED
  if [ ! -f "$junit" ]; then
    phase_end "FAILED: ctest gave no results"
    tail -n 40 "$dir/ctest.log"
    failed=$((failed + 1))
    return 0
  fi
  local total fails skips
  total=$(junit_count tests "$junit")
  fails=$(junit_count failures "$junit")
  skips=$(( $(junit_count skipped "$junit") + $(junit_count disabled "$junit") ))
  passed=$((passed + total - fails - skips))
  failed=$((failed + fails))
  skipped=$((skipped + skips))
  phase_end "$outcome: $((total - fails - skips)) passed, $fails failed, $skips skipped"
  # Each skipped test by name, with the first line it printed (its reason).
  local name
  while IFS= read -r name; do
    skipped_names+=("$name")
  done < <(awk -v dir="$dir" '/<testcase / && /status="(notrun|disabled)"/ {
                  n = $0; sub(/.*<testcase name="/, "", n); sub(/".*/, "", n); n = n " in " dir
                  want = 1; next }
                want && /<system-out>/ { m = $0; sub(/.*<system-out>/, "", m)
                  # A GoogleTest skip says why on the line after its "Skipped".
                  if (m ~ /^Running main\(\) from/) { gtest = 1; next }
                  print n ": " m; want = 0; next }
                want && gtest && /: Skipped$/ { reason = 1; next }
                want && gtest && reason { print n ": " $0; want = gtest = reason = 0; next }
                want && /<\/testcase>/ { print n; want = gtest = reason = 0 }' "$junit")
  if [ "$outcome" != ok ]; then
    grep -A30 -E '\*\*\*Failed|\*\*\*Timeout|\*\*\*Exception' "$dir/ctest.log" | head -n 200 || true
    # A failed subtest of a TAP-printing test (the browser and OpenAPI
    # tests) with its reason, which may be far below the test's first lines.
    grep -A25 -E '^ *not ok [0-9]+ ' "$dir/ctest.log" | head -n 150 || true
    sed -n '/The following tests FAILED/,/^Errors while running/p' "$dir/ctest.log" | grep -v '^Errors'
  fi
  if [ "$browser" = OFF ]; then
    skipped=$((skipped + 1))
    skipped_names+=("browser tests in $dir (no playwright-core)")
  fi
}

run_suite build -DQIRO_BUILD_TESTS=ON -DQIRO_BUILD_BENCH=ON -DQIRO_SANITIZE=OFF \
  -DQIRO_BROWSER_TESTS=$browser
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DQIRO_SANITIZE=ON -DQIRO_BUILD_TESTS=ON -DQIRO_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
  -DQIRO_BROWSER_TESTS=$browser

# The container tests: a Debian 12 with systemd booted with systemd-nspawn,
# the package installed in it, driven over HTTP on its loopback. They reuse
# the package that the plain tree's package test built, and a root cached in
# build-container; skipped, with the reason, where no container can boot.
phase_start "container tests"
deb=$(ls build/package-test/build-package/qiro-webapi_*.deb 2>/dev/null | head -n 1 || true)
container_status=0
mkdir -p build-container
tests/container/run.sh build-container $deb >build-container/run.log 2>&1 || container_status=$?
if [ "$container_status" -eq 77 ]; then
  phase_end skipped
  skipped=$((skipped + 1))
  skipped_names+=("container tests: $(sed -n 's/^SKIPPED: //p' build-container/run.log | head -n 1)")
else
  tally=$(tail -n 1 build-container/run.log)
  read -r c_passed c_failed c_skipped < <(sed -n \
    's/^container: \([0-9]*\) passed, \([0-9]*\) failed, \([0-9]*\) skipped$/\1 \2 \3/p' <<<"$tally")
  if [ -z "${c_passed:-}" ]; then c_passed=0 c_failed=1 c_skipped=0; fi
  [ "$container_status" -eq 0 ] || [ "$c_failed" -gt 0 ] || c_failed=1
  passed=$((passed + c_passed))
  failed=$((failed + c_failed))
  skipped=$((skipped + c_skipped))
  if [ "$c_failed" -eq 0 ]; then
    phase_end "ok: $c_passed passed, $c_skipped skipped"
  else
    phase_end "FAILED: $c_passed passed, $c_failed failed"
    grep -E '^(not ok|FAILED)|^  \|' build-container/run.log | head -n 60
  fi
  while IFS= read -r line; do skipped_names+=("container: ${line#skip - }"); done \
    < <(grep '^skip - ' build-container/run.log)
fi

# Both fuzzers for a bounded time from their seed corpora; a finding fails.
# Each fuzzer run counts as one test. They run side by side, each in one
# process for the whole time: what a thread keeps from input to input (the
# files it has checked, its scopes) grows across hundreds of thousands of
# runs, and faults that need much of it are reached only so.
fuzz_dir=${QIRO_FUZZ_DIR:-build-fuzz}
fuzz_seconds=${QIRO_FUZZ_SECONDS:-240}
fuzzers=(request host)
if CC=clang CXX=clang++ build_tree "$fuzz_dir" -DQIRO_FUZZ=ON -DQIRO_BUILD_TESTS=OFF \
    -DQIRO_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo; then
  mkdir -p "$fuzz_dir/findings"
  phase_start "fuzz ${fuzzers[*]} for ${fuzz_seconds}s, side by side"
  declare -A fuzz_pid fuzz_corpus
  for fuzzer in "${fuzzers[@]}"; do
    fuzz_corpus[$fuzzer]=$(mktemp -d)
    "$fuzz_dir/bin/${fuzzer}_fuzzer" -max_total_time="$fuzz_seconds" -print_final_stats=1 \
        -artifact_prefix="$fuzz_dir/findings/${fuzzer}-" "${fuzz_corpus[$fuzzer]}" \
        "fuzz/corpus/$fuzzer" >"$fuzz_dir/${fuzzer}.log" 2>&1 &
    fuzz_pid[$fuzzer]=$!
  done
  fuzz_failed=()
  for fuzzer in "${fuzzers[@]}"; do
    if wait "${fuzz_pid[$fuzzer]}"; then
      passed=$((passed + 1))
    else
      fuzz_failed+=("$fuzzer")
      failed=$((failed + 1))
    fi
    rm -rf "${fuzz_corpus[$fuzzer]}"
  done
  if [ "${#fuzz_failed[@]}" -eq 0 ]; then phase_end ok; else phase_end FAILED; fi
  for fuzzer in "${fuzzers[@]}"; do
    echo "$fuzzer:"
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$fuzz_dir/${fuzzer}.log" || true
  done
  for fuzzer in "${fuzz_failed[@]}"; do
    echo "fuzzer $fuzzer found a fault:"; tail -n 40 "$fuzz_dir/${fuzzer}.log"
  done
else
  # The build failure is counted once; the fuzzers it would have run did not.
  skipped=$((skipped + ${#fuzzers[@]}))
  skipped_names+=("fuzzers ${fuzzers[*]} (their build failed)")
fi

# Nothing the tests started may outlive them: a process that still carries
# this run's mark (a server, a daemon, a helper) fails the run, and is ended.
phase_start "processes left behind"
unset QIRO_TEST_RUN  # what runs from here on is not the tests'
left=()
for environ in /proc/[0-9]*/environ; do
  pid=${environ#/proc/}
  pid=${pid%/environ}
  if { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -qxF "$run_mark"; then left+=("$pid"); fi
done
if [ ${#left[@]} -eq 0 ]; then
  phase_end "none"
  passed=$((passed + 1))
else
  phase_end "FAILED: ${#left[@]}"
  ps -o pid=,args= -p "$(IFS=,; echo "${left[*]}")" || true
  kill -KILL "${left[@]}" 2>/dev/null || true
  failed=$((failed + 1))
fi

for name in "${skipped_names[@]}"; do echo "skipped: $name" >&2; done
[ "$browser" = ON ] || echo "WARNING: the browser tests were not run (no playwright-core)" >&2
[ "$openapi" = ON ] || echo "WARNING: docs/openapi.json was not validated (no validators from npm)" >&2
verdict="$passed passed, $failed failed"
[ "$skipped" -eq 0 ] || verdict+=", $skipped skipped"
echo "$verdict"
[ "$failed" -eq 0 ]
