#!/usr/bin/env bash
# The container tests: boots a Debian 12 with systemd (lib.sh), installs the
# freshly built package in it, and runs every *_test.py of this folder in
# the container's network namespace, where it reaches the installed server on
# the container's loopback as a client would. A test prints one line per
# check: "ok - NAME", "not ok - NAME: why" or "skip - NAME: why".
#
#   run.sh WORK_DIR [DEB]
#
# Without DEB the package is built first (scripts/package.sh). The root is
# cached under WORK_DIR/cache. The last line is the tally,
# "container: N passed, N failed, N skipped"; the exit status is 0 when none
# failed, 77 (with "SKIPPED: reason") when no container can be booted here.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
work=$1
deb=${2:-}
# shellcheck source=lib.sh
source "$here/lib.sh"
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; echo "container: 0 passed, 1 failed, 0 skipped"; exit 1; }

reason=$(container_skip_reason)
[ -z "$reason" ] || skip "$reason"
mkdir -p "$work"
if [ -z "$deb" ]; then
  deb=$("$src/scripts/package.sh" "$work/build-package" | tail -n 1) || fail "scripts/package.sh failed"
fi
[ -f "$deb" ] || fail "no package at $deb"
tar=$(container_root "$work/cache" "$deb") ||
  skip "the container's root could not be made (no access to Debian's packages?)"

run=$(mktemp -d /tmp/qiro-container.XXXXXX)
cleanup() {
  container_stop
  rm -rf "$run"
}
trap cleanup EXIT
# A persistent journal, so that the server's end can be read after power-off.
boot_started=$(date +%s%N)
container_boot "$tar" "$run" || fail "the container did not boot"
echo "booted in $(( ($(date +%s%N) - boot_started) / 1000000 )) ms"
mkdir -p "$container_path/var/log/journal"
container_exec systemctl restart systemd-journald || true
# Settings a test needs before the package starts its server.
for setup in "$here"/*.setup.sh; do
  [ -f "$setup" ] || continue
  # shellcheck disable=SC1090
  source "$setup" || fail "$(basename "$setup") failed"
done
cp "$deb" "$container_path/var/tmp/qiro-webapi.deb"
container_exec dpkg -i /var/tmp/qiro-webapi.deb >"$run/dpkg.log" 2>&1 ||
  fail "dpkg -i failed: $(tail -n 20 "$run/dpkg.log")"

passed=0 failed=0 skipped=0
tally() {
  local line
  while IFS= read -r line; do
    echo "$line"
    case "$line" in
      "ok - "*) passed=$((passed + 1)) ;;
      "not ok - "*) failed=$((failed + 1)) ;;
      "skip - "*) skipped=$((skipped + 1)) ;;
    esac
  done
}
export QIRO_CONTAINER_LEADER=$container_leader QIRO_CONTAINER_ROOT=$container_path
export QIRO_SOURCE_DIR=$src PYTHONPATH=$here PYTHONDONTWRITEBYTECODE=1
# QIRO_CONTAINER_ONLY=NAME runs NAME_test.py alone (while working on it).
for test in "$here"/${QIRO_CONTAINER_ONLY:-*}_test.py; do
  echo "== $(basename "$test")"
  before=$failed
  status=0
  container_net timeout 300 python3 "$test" >"$run/out.log" 2>"$run/stderr.log" || status=$?
  tally <"$run/out.log"
  if [ "$status" -ne 0 ] && [ "$failed" = "$before" ]; then
    failed=$((failed + 1))
    echo "not ok - $(basename "$test") ended with status $status"
  fi
  sed 's/^/  | /' "$run/stderr.log" | tail -n 30
done

# The server ends cleanly when the machine powers off.
echo "== power-off"
journal="$container_path/var/log/journal"
container_stop || { failed=$((failed + 1)); echo "not ok - the container powers off within 30 s"; }
end=$(journalctl --directory="$journal" -u qiro-webapi.service -o cat 2>/dev/null | tail -n 5)
if grep -q "Deactivated successfully\|Stopped qiro-webapi.service" <<<"$end" &&
   ! grep -qi "failed with result\|timed out\|SIGKILL" <<<"$end"; then
  echo "ok - the server stops cleanly with the container"
  passed=$((passed + 1))
else
  echo "not ok - the server stops cleanly with the container: $end"
  failed=$((failed + 1))
fi
echo "container: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
