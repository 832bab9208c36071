#!/usr/bin/env bash
# System calls of the full service listing over HTTP in steady state: serves
# a root of N services (5 ports each) under `strace -f -c`, once for 1 request
# and once for 1 + R requests, and prints the difference per R requests, so
# that start-up and the first (cold) request drop out.
#   bench/strace_listing.sh [BUILD_DIR] [SERVICES] [REQUESTS]
# SERVE_ARGS adds options to serve.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
services=${2:-200}
requests=${3:-100}
work=$(mktemp -d /tmp/qiro-strace-XXXXXX)
trap 'rm -rf "$work"' EXIT

root=$work/root
cp -R tests/fixtures/root/. "$root/"
{
  printf '['
  for ((s = 0; s < services; ++s)); do
    [ "$s" -gt 0 ] && printf ','
    printf '{"id":"svc%d","display_name":"SERVICE:names:samba","run_key":1,"status":1,' "$s"
    printf '"ports":["samba_netbios","samba_smb","ftp","ssh","webdav"]}'
  done
  printf ']\n'
} >"$root/usr/qiro/services.json"

url_path='/webapi?api=QIRO.Core.Service&version=1&method=get&additional=%5B%22status%22%2C%22allow_control%22%2C%22port_info%22%5D'

# Counts by system call of a server that answers `count` listings.
measure() {
  local count=$1 out=$2
  # shellcheck disable=SC2086
  strace -f -c -o "$out" "$build/bin/qiro-webapi" serve --root "$root" --listen 127.0.0.1:0 \
    ${SERVE_ARGS:-} >"$work/serve.log" 2>&1 &
  local pid=$!
  local address=""
  for _ in $(seq 100); do
    address=$(grep -o 'http://[^/]*' "$work/serve.log" 2>/dev/null || true)
    [ -n "$address" ] && break
    sleep 0.1
  done
  local token
  token=$(cat "$root/etc/webapi.token")
  for ((i = 0; i < count; ++i)); do
    curl -sf -o /dev/null -H "Authorization: Bearer $token" "$address$url_path"
  done
  # The server is strace's child; strace ends with it.
  kill -TERM "$(pgrep -P "$pid")"
  wait "$pid" || true
}

measure 1 "$work/one"
measure $((requests + 1)) "$work/many"

# "calls" column by name, from strace -c's table.
table() { awk '$1 ~ /^[0-9.]+$/ && NF >= 5 { print $NF, ($4 ~ /^[0-9]+$/ ? $4 : $4) }' "$1"; }
fs_calls='^(open|openat|openat2|stat|lstat|fstat|newfstatat|statx|access|faccessat|faccessat2|read|pread64|readv|write|pwrite64|writev|close|getdents64|inotify_add_watch|inotify_rm_watch|rename|renameat|renameat2|unlink|unlinkat|mkdir|mkdirat|fsync|fdatasync|flock|readlink|readlinkat|ftruncate)$'
join <(table "$work/many" | sort) <(table "$work/one" | sort) -a 1 -e 0 -o 0,1.2,2.2 |
  awk -v n="$requests" -v fs="$fs_calls" -v services="$services" '
    { if ($1 == "total") next; d = $2 - $3; if (d <= 0) next; total += d; if ($1 ~ fs) files += d; printf "  %-20s %8.2f per request%s\n", $1, d / n, ($1 ~ fs ? " (file)" : "") }
    END {
      printf "services %d, %d requests: %.2f system calls per request, %.2f of them on files (%.3f per service)\n",
             services, n, total / n, files / n, files / n / services
    }'
