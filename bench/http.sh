#!/usr/bin/env bash
# HTTP benchmark: wrk against `qiro-webapi serve` on a copy of the sample
# appliance and against nginx serving the same answer bytes as static files,
# both pinned to the same cores, wrk on others. Prints req/s, p50, p99, the
# CPU time and the context switches per request (of the server's threads and
# of nginx's workers, from /proc, over the requests wrk made) and the ratio
# to nginx from the same run, at 32 and 256 connections; then a
# run with 1,000 idle and 200 slowloris connections held, with the server's
# memory and threads.
#
#   bench/http.sh [BUILD_DIR]     (default build; needs wrk, nginx, python3)
# Environment: SERVER_CPUS (default 0-3), CLIENT_CPUS (4-7), DURATION (s, 5),
# CASES ("conf list"),
# RUNS (1: runs of each case, alternating with nginx; each figure shown is
# the median of its runs),
# LOG_CPUS (8: where the reader of the server's log runs), SERVER_ENV (variables
# for the server alone, e.g. "LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2"),
# SLOW (yes: the slow-client run too).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
server_cpus=${SERVER_CPUS:-0-3}
client_cpus=${CLIENT_CPUS:-4-7}
duration=${DURATION:-5}
bin="$build/bin/qiro-webapi"
[ -x "$bin" ] || { echo "no $bin: build first" >&2; exit 2; }
for tool in wrk nginx python3 taskset; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "needs $tool" >&2; exit 2; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
# shellcheck source=bench/nginx.sh
. bench/nginx.sh

work=$(mktemp -d /tmp/qiro-bench-http-XXXXXX)
server_pid="" nginx_pid="" holder_pid=""
cleanup() {
  for p in $holder_pid $server_pid $nginx_pid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# ROOT_SRC: the root to copy (default the sample appliance).
cp -R "${ROOT_SRC:-examples/appliance}" "$work/root"
echo '[{"id":"eth0"},{"id":"eth1"}]' > "$work/root/etc/interfaces.json"
# A server on the root, its port in $port and its process in $server_pid.
# Its log (an access line per request) goes to a pipe read on a CPU of its
# own, as a log collector would read it; the last 64 KiB are kept.
start_server() {
  # shellcheck disable=SC2086 # SERVER_ENV is a list of NAME=VALUE words
  env ${SERVER_ENV:-} taskset -c "$server_cpus" "$bin" serve --root "$work/root" --listen 127.0.0.1:0 "$@" \
    > "$work/server.out" 2> >(taskset -c "${LOG_CPUS:-8}" tail -c 65536 > "$work/server.err") &
  server_pid=$!
  for _ in $(seq 100); do [ -s "$work/server.out" ] && break; sleep 0.05; done
  port=$(sed -E 's/.*:([0-9]+)\/#.*/\1/' <<<"$(head -n1 "$work/server.out")")
  server="http://127.0.0.1:$port"
}
stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  : > "$work/server.out"
}
start_server
# The start address carries a sign-in code; the token is in the token file.
token=$(cat "$work/root/etc/webapi.token")
conf="/webapi?api=QIRO.Core.Service.Conf&version=1&method=get"
list="/webapi?api=QIRO.Core.Service&version=1&method=get&additional=%5B%22status%22%2C%22allow_control%22%2C%22port_info%22%5D"

# nginx serves the very answer bytes the server gives.
mkdir -p "$work/www" "$work/nginx"
python3 - "$server" "$token" "$conf" "$list" "$work/www" <<'PY'
import sys, urllib.request
base, token, conf, lst, www = sys.argv[1:]
for name, path in (("conf.json", conf), ("list.json", lst)):
    req = urllib.request.Request(base + path, headers={"Authorization": "Bearer " + token})
    open(f"{www}/{name}", "wb").write(urllib.request.urlopen(req).read())
PY
start_nginx "$work" "$server_cpus"

# The CPU (clock ticks, user + system) and the context switches (voluntary
# and not) of every thread of the processes given, so far: "ticks switches".
usage_of() {
  local pid
  for pid in "$@"; do
    cat /proc/"$pid"/task/*/stat 2>/dev/null | sed 's/.*) //' | awk '{ t += $12 + $13 } END { print t + 0 }'
    cat /proc/"$pid"/task/*/status 2>/dev/null | awk '/ctxt_switches/ { s += $2 } END { print s + 0 }'
  done | paste - - | awk '{ t += $1; s += $2 } END { print t + 0, s + 0 }'
}
# One wrk run against the processes given (the server, or nginx's workers):
# prints "req/s p50 p99 timeouts cpu-us/request switches/request non-2xx".
run_wrk() {
  local url=$1 conns=$2 auth=$3
  shift 3
  local args=(-t4 -c"$conns" -d"${duration}s" --latency --timeout 5s)
  [ -n "$auth" ] && args+=(-H "Authorization: Bearer $token")
  local before after
  before=$(usage_of "$@")
  taskset -c "$client_cpus" wrk "${args[@]}" "$url" > "$work/wrk.out" 2>&1 || true
  after=$(usage_of "$@")
  awk -v before="$before" -v after="$after" -v hz="$(getconf CLK_TCK)" '
    function ms(v) { if (v ~ /us$/) return v/1000; if (v ~ /ms$/) return v+0; if (v ~ /s$/) return v*1000; return v }
    /requests in/ { n=$1 }
    /Non-2xx/ { bad=$NF }
    /Requests\/sec/ { rps=$2 }
    /^ +50%/ { p50=ms($2) } /^ +99%/ { p99=ms($2) }
    /timeout/ { for (i=1;i<=NF;i++) if ($i=="timeout") to=$(i+1) }
    END {
      split(before, b, " "); split(after, a, " ")
      if (n == 0) n = 1
      printf "%.0f %.2f %.2f %d %.1f %.2f %d\n", rps, p50, p99, to+0, (a[1]-b[1])*1e6/hz/n, (a[2]-b[2])/n, bad+0
    }' "$work/wrk.out"
}

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), server and nginx on CPUs $server_cpus, wrk on $client_cpus, the server log's reader on ${LOG_CPUS:-8}, ${duration}s a run, median of ${RUNS:-1}"
echo "answers: Conf get $(stat -c %s "$work/www/conf.json") B, full listing $(stat -c %s "$work/www/list.json") B"
echo "cpu: CPU µs per request of the server's threads or nginx's workers; cs: their context switches per request"
printf '%-14s %5s | %10s %8s %8s %6s %5s | %10s %8s %8s %6s %5s | %6s %9s\n' case conns "server r/s" p50ms p99ms cpu cs "nginx r/s" p50ms p99ms cpu cs ratio p99ratio
# The median of each field over the lines given (r/s, p50, p99, timeouts,
# CPU and switches per request).
median_run() {
  local fields=() f
  for f in 1 2 3 4 5 6; do
    fields+=("$(sed '/^$/d' <<<"$1" | awk -v f=$f '{ print $f }' | sort -n |
      awk '{ v[NR] = $0 } END { print v[int((NR + 1) / 2)] }')")
  done
  echo "${fields[*]}"
}

# "conf" and "list": every answer is made afresh by the module.
run_cases() {
  local suffix=$1 what path file conns
  for what in ${CASES:-conf list}; do
    if [ $what = conf ]; then path=$conf; file=/conf.json; else path=$list; file=/list.json; fi
    for conns in 32 256; do
      # RUNS runs of each, alternating; each figure is the median of its runs.
      local s_runs="" n_runs=""
      for ((r = 0; r < ${RUNS:-1}; ++r)); do
        s_runs+="$(run_wrk "$server$path" "$conns" yes "$server_pid")"$'\n'
        # shellcheck disable=SC2046 # nginx's workers, one pid a word
        n_runs+="$(run_wrk "http://127.0.0.1:$nginx_port$file" "$conns" "" $(pgrep -P "$nginx_pid"))"$'\n'
      done
      read -r s_rps s_p50 s_p99 _ s_cpu s_cs <<<"$(median_run "$s_runs")"
      read -r n_rps n_p50 n_p99 _ n_cpu n_cs <<<"$(median_run "$n_runs")"
      printf '%-14s %5s | %10s %8s %8s %6s %5s | %10s %8s %8s %6s %5s | %6.2f %9.2f\n' "$what$suffix" "$conns" \
        "$s_rps" "$s_p50" "$s_p99" "$s_cpu" "$s_cs" "$n_rps" "$n_p50" "$n_p99" "$n_cpu" "$n_cs" \
        "$(echo "$s_rps / $n_rps" | bc -l)" "$(echo "$s_p99 / $n_p99" | bc -l)"
    done
  done
}
run_cases ""
# The server's own count of busy refusals: a worker queue that refuses
# below its bound shows here as 503s that the queue's length never asked for.
busy_count() {
  python3 - "$server" "$token" <<'PY'
import sys, urllib.request
base, token = sys.argv[1:]
req = urllib.request.Request(base + "/metrics", headers={"Authorization": "Bearer " + token})
text = urllib.request.urlopen(req).read().decode()
print(sum(int(float(l.split()[-1])) for l in text.splitlines()
          if l.startswith('qiro_http_responses_total{code="503"')))
PY
}
echo "qiro_http_responses_total{code=\"503\"} after the runs: $(busy_count)"
[ "${SLOW:-yes}" = yes ] || exit 0

# Slow clients: 1,000 idle connections and 200 that send one head byte a
# second, held while wrk measures the Conf get at 32 connections.
status() { awk '/^(VmRSS|Threads):/ { printf "%s %s ", $1, $2 }' "/proc/$server_pid/status"; }
read -r base_rps _ _ base_to _ _ base_bad <<<"$(run_wrk "$server$conf" 32 yes "$server_pid")"
before=$(status)
python3 - "$port" > "$work/holder.out" 2>&1 <<'PY' &
import socket, sys, time
port = int(sys.argv[1])
# 200 an address, each in a network of its own (127.1.0.1, 127.2.0.1, ...):
# the server takes at most 256 at once from one address and a quarter of its
# connections from one /24, and wrk's own come from 127.0.0.1.
def connect(i):
    return socket.create_connection(("127.0.0.1", port), source_address=(f"127.{1 + i // 200}.0.1", 0))
idle = [connect(i) for i in range(1000)]
slow = [connect(1000 + i) for i in range(200)]
head = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 1000
print("held", flush=True)
i = 0
while True:
    for s in slow:
        try: s.send(head[i % len(head):i % len(head) + 1])
        except OSError: pass
    i += 1
    time.sleep(1)
PY
holder_pid=$!
for _ in $(seq 100); do grep -q held "$work/holder.out" 2>/dev/null && break; sleep 0.1; done
sleep 1
held=$(status)
read -r slow_rps _ slow_p99 slow_to _ _ slow_bad <<<"$(run_wrk "$server$conf" 32 yes "$server_pid")"
echo "slow clients: Conf get at 32 connections unloaded $base_rps r/s; with 1,000 idle + 200 slowloris held $slow_rps r/s (ratio $(printf '%.2f' "$(echo "$slow_rps / $base_rps" | bc -l)"), p99 ${slow_p99} ms, timeouts $slow_to; answers other than 2xx $base_bad unloaded, $slow_bad held)"
echo "server before: $before; with the connections held: $held"
