#!/usr/bin/env bash
# The server under each of Debian's allocators: the C library's malloc as it
# comes and tuned, jemalloc, mimalloc and tcmalloc (the last three preloaded
# from their Debian packages). For each, RUNS rounds of wrk on the full
# listing (and on Conf get) at 32 connections, each round followed by nginx
# serving the same bytes, with the server's own CPU time per request read
# from /proc (user + system, over the round). Prints, per allocator and
# case, the median and the range of the server's r/s, its ratio to nginx's
# in the same rounds, and its CPU µs per request: the last is what the
# allocator changes, and it moves least with the load of a shared machine.
# The rounds go round the allocators (one round of each, then the next), so
# that a change in the machine's load falls on all of them alike.
#
#   bench/allocators.sh [BUILD_DIR]
# Environment: SERVER_CPUS (0-3), CLIENT_CPUS (4-7), DURATION (s, 3), RUNS (3),
# ALLOCATORS ("glibc glibc-tuned jemalloc mimalloc tcmalloc"); BASELINE_BIN
# (another build's qiro-webapi, measured as "baseline" with the C library's
# malloc and BASELINE_ARGS, e.g. "--reuse-answers no" for an older tree).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
server_cpus=${SERVER_CPUS:-0-3}
client_cpus=${CLIENT_CPUS:-4-7}
duration=${DURATION:-3}
runs=${RUNS:-3}
bin="$build/bin/qiro-webapi"
lib=/usr/lib/x86_64-linux-gnu
[ -x "$bin" ] || { echo "no $bin: build first" >&2; exit 2; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
# shellcheck source=bench/nginx.sh
. bench/nginx.sh
declare -A envs=(
  [glibc]=""
  [glibc-tuned]="GLIBC_TUNABLES=glibc.malloc.arena_max=4:glibc.malloc.tcache_count=1024:glibc.malloc.trim_threshold=67108864:glibc.malloc.mmap_threshold=4194304"
  [jemalloc]="LD_PRELOAD=$lib/libjemalloc.so.2"
  [mimalloc]="LD_PRELOAD=$lib/libmimalloc.so.2"
  [tcmalloc]="LD_PRELOAD=$lib/libtcmalloc_minimal.so.4"
)
work=$(mktemp -d /tmp/qiro-bench-alloc-XXXXXX)
server_pid="" nginx_pid=""
cleanup() {
  for p in $server_pid $nginx_pid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cp -R examples/appliance "$work/root"
echo '[{"id":"eth0"},{"id":"eth1"}]' > "$work/root/etc/interfaces.json"
conf="/webapi?api=QIRO.Core.Service.Conf&version=1&method=get"
list="/webapi?api=QIRO.Core.Service&version=1&method=get&additional=%5B%22status%22%2C%22allow_control%22%2C%22port_info%22%5D"

# start_server ENV [BIN [ARGS]]
start_server() {
  # shellcheck disable=SC2086 # lists of words
  env $1 taskset -c "$server_cpus" "${2:-$bin}" serve --root "$work/root" --listen 127.0.0.1:0 \
    ${3:-} > "$work/server.out" 2> /dev/null &
  server_pid=$!
  for _ in $(seq 100); do [ -s "$work/server.out" ] && break; sleep 0.05; done
  port=$(sed -E 's/.*:([0-9]+)\/#.*/\1/' <<<"$(head -n1 "$work/server.out")")
  token=$(cat "$work/root/etc/webapi.token")
}
stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  : > "$work/server.out"
}
# The server's CPU so far, in clock ticks (user + system).
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$server_pid/stat"; }
# One wrk round: prints "requests r/s".
run_wrk() {
  local url=$1 auth=$2
  local args=(-t4 -c32 -d"${duration}s" --timeout 5s)
  [ -n "$auth" ] && args+=(-H "Authorization: Bearer $token")
  taskset -c "$client_cpus" wrk "${args[@]}" "$url" > "$work/wrk.out" 2>&1 || true
  awk '/requests in/ { n = $1 } /Requests\/sec/ { r = $2 } END { printf "%d %.0f\n", n, r }' "$work/wrk.out"
}
# "median min max" of the numbers given one a line.
spread() { sort -n | awk '{ v[NR] = $1 } END { printf "%s %s %s", v[int((NR + 1) / 2)], v[1], v[NR] }'; }

# nginx serves the answers' bytes, taken once from a plain server.
start_server ""
mkdir -p "$work/www" "$work/nginx"
for pair in "conf.json $conf" "list.json $list"; do
  set -- $pair
  curl -s -H "Authorization: Bearer $token" "http://127.0.0.1:$port$2" > "$work/www/$1"
done
stop_server
start_nginx "$work" "$server_cpus"

ticks=$(getconf CLK_TCK)
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); server and nginx on CPUs $server_cpus, wrk on $client_cpus; ${duration}s a round, $runs rounds, each figure median (min-max)"
names=()
for name in ${ALLOCATORS:-glibc glibc-tuned jemalloc mimalloc tcmalloc}; do
  preload=${envs[$name]#LD_PRELOAD=}
  if [ "$preload" != "${envs[$name]}" ] && [ ! -e "$preload" ]; then
    echo "$name: $preload is not installed (skipped)"
    continue
  fi
  names+=("$name")
done
[ -n "${BASELINE_BIN:-}" ] && names+=(baseline) && envs[baseline]=""
declare -A rps ratio cpu
for ((r = 0; r < runs; ++r)); do
  for name in "${names[@]}"; do
    if [ "$name" = baseline ]; then
      start_server "" "$BASELINE_BIN" "${BASELINE_ARGS:-}"
    else
      start_server "${envs[$name]}"
    fi
    run_wrk "http://127.0.0.1:$port$list" yes > /dev/null  # warm-up
    for what in list conf; do
      if [ $what = list ]; then path=$list; file=list.json; else path=$conf; file=conf.json; fi
      before=$(cpu_ticks)
      read -r n s_rps <<<"$(run_wrk "http://127.0.0.1:$port$path" yes)"
      after=$(cpu_ticks)
      read -r _ n_rps <<<"$(run_wrk "http://127.0.0.1:$nginx_port/$file" "")"
      rps[$name.$what]+="$s_rps"$'\n'
      ratio[$name.$what]+="$(echo "scale=3; $s_rps / $n_rps" | bc -l)"$'\n'
      cpu[$name.$what]+="$(echo "scale=1; ($after - $before) * 1000000 / $ticks / $n" | bc -l)"$'\n'
    done
    stop_server
  done
done
printf '%-12s %-5s | %-24s | %-18s | %s\n' allocator case "server r/s" "ratio to nginx" "server CPU µs/request"
for name in "${names[@]}"; do
  for what in list conf; do
    read -r rm rl rh <<<"$(spread <<<"${rps[$name.$what]%$'\n'}")"
    read -r qm ql qh <<<"$(spread <<<"${ratio[$name.$what]%$'\n'}")"
    read -r cm cl ch <<<"$(spread <<<"${cpu[$name.$what]%$'\n'}")"
    printf '%-12s %-5s | %8s (%s-%s) | %5s (%s-%s) | %6s (%s-%s)\n' "$name" "$what" \
      "$rm" "$rl" "$rh" "$qm" "$ql" "$qh" "$cm" "$cl" "$ch"
  done
done
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
