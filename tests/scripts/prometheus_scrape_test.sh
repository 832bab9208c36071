#!/usr/bin/env bash
# The scrape configuration of docs/api.md, as written, with the real
# Prometheus against the real server: the viewer's token file made
# group-readable as the page says, the configuration's address and token
# file pointed at this test's server, and its interval shortened to a second
# so that the test takes seconds. Prometheus must find the target up and
# hold the server's samples. Exit 77 (skipped) with the reason where
# Prometheus is not installed.
#
#   prometheus_scrape_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1
build=$2
skip() { echo "SKIPPED: $*"; exit 77; }
for tool in prometheus promtool curl python3; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (Debian's prometheus package has it)"
done
work=$(mktemp -d /tmp/qiro-prometheus.XXXXXX)
server= scraper=
fail() {
  echo "FAILED: $*"
  for f in server.err prometheus.log; do [ -f "$work/$f" ] && tail -n 15 "$work/$f"; done
  exit 1
}
cleanup() {
  for pid in $scraper $server; do kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

root=$work/appliance
cp -R "$src/examples/appliance" "$root"
# The viewer's token, made first and group-readable as docs/api.md says.
"$build/bin/qiro-webapi" serve --root "$root" --listen 127.0.0.1:0 >"$work/first.out" 2>/dev/null &
server=$!
for _ in $(seq 100); do [ -s "$root/etc/webapi-viewer.token" ] && break; sleep 0.05; done
kill -TERM "$server"; wait "$server"; server=
chmod 0640 "$root/etc/webapi-viewer.token"

"$build/bin/qiro-webapi" serve --root "$root" --listen 127.0.0.1:0 >"$work/server.out" 2>"$work/server.err" &
server=$!
address=
for _ in $(seq 200); do
  address=$(sed -n 's|^qiro-webapi: serving .* on http://\(127\.0\.0\.1:[0-9]*\)/.*|\1|p' "$work/server.out")
  [ -n "$address" ] && break
  kill -0 "$server" 2>/dev/null || fail "the server did not start with a group-readable viewer token"
  sleep 0.05
done
[ -n "$address" ] || fail "the server did not start"

# The configuration block that follows "### Scraping with Prometheus".
python3 - "$src/docs/api.md" "$work/prometheus.yml" "$address" "$root/etc/webapi-viewer.token" <<'PY' ||
import re, sys
text = open(sys.argv[1]).read()
section = text.split("### Scraping with Prometheus", 1)[1]
config = re.search(r"```yaml\n(.*?)```", section, re.S).group(1)
for old, new in (('"127.0.0.1:5080"', '"%s"' % sys.argv[3]),
                 ("/var/lib/qiro-webapi/appliance/etc/webapi-viewer.token", sys.argv[4]),
                 ("scrape_interval: 15s", "scrape_interval: 1s")):
    if old not in config:
        sys.exit("the documented configuration has no " + old)
    config = config.replace(old, new)
open(sys.argv[2], "w").write(config)
PY
  fail "no usable scrape configuration in docs/api.md"
promtool check config "$work/prometheus.yml" >"$work/check.log" 2>&1 ||
  fail "promtool rejects the documented configuration: $(cat "$work/check.log")"

prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
  --web.listen-address=127.0.0.1:0 >"$work/prometheus.log" 2>&1 &
scraper=$!
port=
for _ in $(seq 100); do
  port=$(ss -ltnpH 2>/dev/null | grep "pid=$scraper," | sed -n 's/.*127\.0\.0\.1:\([0-9]*\) .*/\1/p' | head -n 1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || fail "Prometheus did not listen"
query() {
  curl -s --get "http://127.0.0.1:$port/api/v1/query" --data-urlencode "query=$1" |
    python3 -c 'import json, sys; r = json.load(sys.stdin)["data"]["result"]; print(r[0]["value"][1] if r else "")'
}
up=
for _ in $(seq 150); do
  up=$(query 'up{job="qiro-webapi"}')
  [ "$up" = 1 ] && break
  sleep 0.2
done
[ "$up" = 1 ] || fail "Prometheus does not find the server up: $(curl -s "http://127.0.0.1:$port/api/v1/targets")"
# A scrape's own answer is counted once it is sent: the 200s show from the
# second scrape on.
for sample in 'qiro_build_info' 'qiro_service_state{service="rsyncd",state="stopped"}' \
              'qiro_http_responses_total{code="200"} > 0' 'process_open_fds > 0'; do
  held=
  for _ in $(seq 50); do
    held=$(query "$sample")
    [ -n "$held" ] && break
    sleep 0.2
  done
  [ -n "$held" ] || fail "Prometheus holds no $sample"
done
echo "prometheus scrape test passed"
