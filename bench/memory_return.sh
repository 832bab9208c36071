#!/usr/bin/env bash
# Memory handed back after large requests: `qiro-webapi serve` on a copy of
# the sample appliance, pinned to CPUS, gets 16 concurrent requests each
# carrying a 1 MiB ignored "pad" array, then 4 concurrent batches of 64
# listings of 1,024 ids; its resident size (VmRSS) is printed idle, right
# after each wave, and 1 s and 5 s later. Run it with many cores and with
# few (CPUS=0-14, CPUS=0-1) to see whether what is kept grows with the cores.
#
#   bench/memory_return.sh [BUILD_DIR]     (default build; needs python3, taskset)
# Environment: CPUS (default 0-14), SERVER_ENV (variables for the server,
# e.g. MALLOC_CONF=...).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cpus=${CPUS:-0-14}
bin="$build/bin/qiro-webapi"
[ -x "$bin" ] || { echo "no $bin: build first" >&2; exit 2; }
work=$(mktemp -d /tmp/qiro-bench-memory-XXXXXX)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cp -R examples/appliance "$work/root"
# shellcheck disable=SC2086 # SERVER_ENV is a list of NAME=VALUE words
env ${SERVER_ENV:-} taskset -c "$cpus" "$bin" serve --root "$work/root" --listen 127.0.0.1:0 \
  > "$work/server.out" 2> "$work/server.err" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/server.out" ] && break; sleep 0.05; done
port=$(sed -E 's/.*:([0-9]+)\/#.*/\1/' <<<"$(head -n1 "$work/server.out")")
python3 - "$port" "$(cat "$work/root/etc/webapi.token")" "$server_pid" "$cpus" <<'PY'
import http.client, sys, threading, time
port, token, pid, cpus = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]

def rss_mib():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return -1

def post(body, out):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request("POST", "/webapi", body, {"Authorization": "Bearer " + token,
                                        "Content-Type": "application/json"})
    r = c.getresponse()
    r.read()
    out.append(r.status)
    c.close()

def wave(name, body, count):
    statuses = []
    threads = [threading.Thread(target=post, args=(body, statuses)) for _ in range(count)]
    for t in threads: t.start()
    for t in threads: t.join()
    now = rss_mib(); time.sleep(1); one = rss_mib(); time.sleep(4); five = rss_mib()
    codes = ",".join(f"{s}x{statuses.count(s)}" for s in sorted(set(statuses)))
    print(f"  {name}: answers {codes}; VmRSS {now:.1f} MiB at once, {one:.1f} after 1 s, {five:.1f} after 5 s")

call = '"api":"QIRO.Core.Service.Conf","version":1,"method":"get"'
pad = "{" + call + ',"pad":[' + "0," * ((1 << 20) // 2 - 64) + "0]}"
ids = ",".join('"ftpd"' if i % 2 else '"sshd"' for i in range(1024))
listing = ('{"api":"QIRO.Core.Service","version":1,"method":"get","params":{"service_id":[' + ids +
           '],"additional":["status","allow_control","port_info"]}}')
batch = "[" + ",".join([listing] * 64) + "]"
time.sleep(0.5)
print(f"CPUs {cpus}: idle VmRSS {rss_mib():.1f} MiB")
wave("16 x 1 MiB pad", pad, 16)
wave("4 x batch of 64 listings of 1,024 ids", batch, 4)
PY
