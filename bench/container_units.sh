#!/usr/bin/env bash
# Benchmarks of the systemd units, in a container booted by the container
# harness (tests/container/lib.sh) with the package installed:
#  1. the listing of the package's default registry computed in-process
#     (unit_listing_bench), against the container's systemd over its bus
#     socket, with the bus calls per listing after the first;
#  2. the same listing over HTTP beside nginx serving the same bytes, in one
#     run (bench/http.sh on a copy of the default root, the server on this
#     side talking to the container's systemd);
#  3. the time from `systemctl stop` in the container to the service event on
#     the installed server's /webapi/events, over RUNS stops (median, p90), of
#     UNIT (vsftpd.service) whose registry entry is SERVICE (ftpd).
#
#   bench/container_units.sh [BUILD_DIR] [DEB]   (as root; wrk and nginx for 2)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
deb=${2:-}
runs=${RUNS:-21}
unit=${UNIT:-vsftpd.service}
service=${SERVICE:-ftpd}
source tests/container/lib.sh
reason=$(container_skip_reason)
[ -z "$reason" ] || { echo "cannot boot a container: $reason" >&2; exit 2; }
if [ -z "$deb" ]; then deb=$(scripts/package.sh build-container/build-package | tail -n 1); fi
tar=$(container_root build-container/cache "$deb")
work=$(mktemp -d /tmp/qiro-bench-units.XXXXXX)
trap 'container_stop; rm -rf "$work"' EXIT
container_boot "$tar" "$work"
cp "$deb" "$container_path/var/tmp/qiro-webapi.deb"
container_exec dpkg -i /var/tmp/qiro-webapi.deb >"$work/dpkg.log" 2>&1

# The default root as the package installs it, on this side of the container.
root="$work/appliance"
cp -R "$container_path/var/lib/qiro-webapi/appliance" "$root"
rm -f "$root"/etc/webapi*.token
# /run is the container's own tmpfs: its socket is reached through its init.
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=/proc/$container_leader/root/run/dbus/system_bus_socket"

echo "== in-process listing of the container's units"
QIRO_BENCH_ROOT="$root" "$build/bin/unit_listing_bench" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E "BM_|Benchmark"

echo "== over HTTP beside nginx"
if [ "${SKIP_HTTP:-0}" != 1 ] && command -v wrk >/dev/null && { command -v nginx >/dev/null || [ -x /usr/sbin/nginx ]; }; then
  ROOT_SRC="$root" CASES=list RUNS=${HTTP_RUNS:-3} bench/http.sh "$build" 2>&1 | head -n 20
else
  echo "(not run: SKIP_HTTP=1, or wrk or nginx missing: QIRO_WITH_BENCH=1 scripts/deps.sh)"
fi

echo "== systemctl stop to the event on /webapi/events ($runs stops of $unit)"
QIRO_CONTAINER_LEADER=$container_leader QIRO_CONTAINER_ROOT=$container_path \
PYTHONPATH=tests/container container_net python3 - "$runs" "$unit" "$service" <<'PY'
import json, queue, statistics, sys, threading, time, urllib.request
unit, service = sys.argv[2], sys.argv[3]
from client import URL, inside, token, wait_for_server
wait_for_server()
events = queue.Queue()
ask = urllib.request.Request(URL + "webapi/events", headers={"Authorization": "Bearer " + token()})
stream = urllib.request.urlopen(ask, timeout=60)
def read():
    kind = None
    for raw in stream:
        line = raw.decode().rstrip("\n")
        if line.startswith("event: "):
            kind = line[7:]
        elif line.startswith("data: ") and kind == "service":
            events.put((time.monotonic(), json.loads(line[6:])))
threading.Thread(target=read, daemon=True).start()
time.sleep(0.5)
def wait(status):
    while True:
        at, data = events.get(timeout=10)
        if data["service_id"] == service and data["record"]["additional"]["status"] == status:
            return at
def later(seconds):
    """The service's events within `seconds` from now: (time, record)."""
    found, deadline = [], time.monotonic() + seconds
    while True:
        try:
            at, data = events.get(timeout=max(0.001, deadline - time.monotonic()))
        except queue.Empty:
            return found
        if data["service_id"] == service:
            found.append((at, data["record"]))
after_return, after_start, to_last, split = [], [], [], 0
for _ in range(int(sys.argv[1])):
    started = time.monotonic()
    inside("systemctl", "stop", unit, check=True)
    returned = time.monotonic()
    seen = wait("disable")
    after_return.append((seen - returned) * 1000)
    after_start.append((seen - started) * 1000)
    # A stop told in steps (stopping, then stopped) may be pushed in two:
    # the last push of the stop carries its final record.
    more = later(0.3)
    if more:
        split += 1
    to_last.append(((more[-1][0] if more else seen) - returned) * 1000)
    # Past systemd's start limit a start is refused; the stops are ours.
    inside("systemctl", "reset-failed", unit)
    inside("systemctl", "start", unit, check=True)
    wait("enable")
    time.sleep(0.2)
    while not events.empty():
        events.get()
def quantile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]
print("from systemctl's return: median %.1f ms, p90 %.1f ms, max %.1f ms" %
      (statistics.median(after_return), quantile(after_return, 0.9), max(after_return)))
print("from systemctl's start:  median %.1f ms, p90 %.1f ms" %
      (statistics.median(after_start), quantile(after_start, 0.9)))
print("to the stop's last push, from systemctl's return: median %.1f ms, p90 %.1f ms, "
      "max %.1f ms; %d of %d stops pushed in more than one event" %
      (statistics.median(to_last), quantile(to_last, 0.9), max(to_last), split, len(to_last)))
print("from systemctl's return, min-max: %.1f-%.1f ms" % (min(after_return), max(after_return)))
PY
