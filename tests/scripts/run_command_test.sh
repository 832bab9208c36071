#!/usr/bin/env bash
# The run command serves everything from a build tree where some of it is
# missing: the parts the server serves (the OpenAPI description, the page, a
# module) are removed from the tree first, and must be built again by
# scripts/run.sh before the server answers for them.
#
#   run_command_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1
build=$2
fail() { echo "FAILED: $*"; [ -f "$work/run.out" ] && tail -n 20 "$work/run.out"; exit 1; }
command -v curl >/dev/null || { echo "SKIPPED: curl is not installed"; exit 77; }

work=$(mktemp -d /tmp/qiro-run-command.XXXXXX)
runner=
cleanup() {
  [ -n "$runner" ] && kill -TERM "$runner" 2>/dev/null && wait "$runner" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

rm -f "$build/share/qiro-webapi/openapi.json" "$build/share/qiro-webapi/web/index.html" \
      "$build/lib/qiro-webapi/modules/libserviceman_log.so"

QIRO_BUILD_DIR=$build QIRO_STATE_DIR=$work/state "$src/scripts/run.sh" --listen 127.0.0.1:0 \
  >"$work/run.out" 2>&1 &
runner=$!
address=
for _ in $(seq 600); do
  address=$(sed -n 's|^qiro-webapi: serving .* on \(http://127\.0\.0\.1:[0-9]*\)/#code=.*|\1|p' \
    "$work/run.out")
  [ -n "$address" ] && break
  kill -0 "$runner" 2>/dev/null || fail "scripts/run.sh ended before serving"
  sleep 0.1
done
[ -n "$address" ] || fail "scripts/run.sh did not serve within 60 s"
grep -q "cannot read" "$work/run.out" && fail "the server could not read a part it serves"

token=$(cat "$work/state/appliance/etc/webapi.token")
status() { curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "$address$1"; }
for path in /webapi/openapi.json / '/webapi?api=QIRO.Core.Service.Log&version=1&method=get&service_id=rsyncd'; do
  [ "$(status "$path")" = 200 ] || fail "$path answers $(status "$path")"
done
curl -s -H "Authorization: Bearer $token" \
  "$address/webapi?api=QIRO.Core.Service.Log&version=1&method=get&service_id=rsyncd" |
  grep -q '"success":true' || fail "the log module did not answer"
kill -TERM "$runner"
wait "$runner" || fail "scripts/run.sh exited with status $? on SIGTERM"
runner=
echo "run command test passed"
