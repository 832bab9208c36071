#!/usr/bin/env bash
# The page's open and Log get on the installed server, in a container booted
# by the container harness (tests/container/lib.sh) with a package
# installed, its journal holding the boot's entries: the server's CPU time
# (utime + stime of its process, from /proc) per call, over ROUNDS rounds
# of CALLS calls each, printed as median and min-max per call:
#  1. Log get of ssh-shell with lines=0, 1 and 50 (what lines=1 costs over
#     lines=0 is the journal read; the rest is the record and the count of
#     connections);
#  2. the page's open: the listing the page asks for, and then what it asks
#     for the rows' state lines (one Log list where the server has it,
#     else a batch of one Log get with lines=1 for each service, as the
#     page did before).
#
#   bench/container_log.sh DEB...   (as root; several packages run in turns)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${ROUNDS:-5}
calls=${CALLS:-100}
source tests/container/lib.sh
reason=$(container_skip_reason)
[ -z "$reason" ] || { echo "cannot boot a container: $reason" >&2; exit 2; }
for deb in "$@"; do
  tar=$(container_root build-container/cache "$deb")
  work=$(mktemp -d /tmp/qiro-bench-log.XXXXXX)
  trap 'container_stop; rm -rf "$work"' EXIT
  container_boot "$tar" "$work"
  cp "$deb" "$container_path/var/tmp/qiro-webapi.deb"
  container_exec dpkg -i /var/tmp/qiro-webapi.deb >"$work/dpkg.log" 2>&1
  echo "== $deb"
  # The journal's own cost, apart from the server: reads of a unit's newest
  # line through a handle opened for each read and through one kept open.
  cp bench/journal_reads.py "$container_path/var/tmp/"
  container_exec python3 /var/tmp/journal_reads.py
  QIRO_CONTAINER_LEADER=$container_leader QIRO_CONTAINER_ROOT=$container_path \
  PYTHONPATH=tests/container container_net python3 - "$rounds" "$calls" <<'PY'
import os, statistics, sys
from client import call, inside, request, systemctl, wait_for_server
wait_for_server()
rounds, calls = int(sys.argv[1]), int(sys.argv[2])
pid = systemctl("show", "-p", "MainPID", "--value", "qiro-webapi")
tick = os.sysconf("SC_CLK_TCK")
def cpu_ms():
    fields = inside("cat", "/proc/%s/stat" % pid)[1].rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000.0 / tick
ids = [s["service_id"] for s in call("QIRO.Core.Service", "get")["data"]["service"]]
try:
    has_list = call("QIRO.Core.Service.Log", "list").get("success") is True
except Exception:  # a server without Log list answers 404
    has_list = False
def page_open():
    call("QIRO.Core.Service", "get", additional=["status", "allow_control", "port_info"])
    if has_list:
        call("QIRO.Core.Service.Log", "list")
    else:
        request("webapi", [{"api": "QIRO.Core.Service.Log", "version": 1, "method": "get",
                            "params": {"service_id": i, "lines": 1}} for i in ids])
cases = [("Log get lines=0 (no journal read)", lambda: call("QIRO.Core.Service.Log", "get", service_id="ssh-shell", lines=0)),
         ("Log get lines=1", lambda: call("QIRO.Core.Service.Log", "get", service_id="ssh-shell", lines=1)),
         ("Log get lines=50", lambda: call("QIRO.Core.Service.Log", "get", service_id="ssh-shell", lines=50)),
         ("page open (%d services, %s)" % (len(ids), "Log list" if has_list else "a Log get each"), page_open)]
# The cases take turns within each round: what drifts during the run (the
# connection table grows with the closed connections of the calls) weighs
# on each alike.
per = {name: [] for name, _ in cases}
for name, work in cases:
    work()
for _ in range(rounds):
    for name, work in cases:
        before = cpu_ms()
        for _ in range(calls):
            work()
        per[name].append((cpu_ms() - before) / calls)
for name, _ in cases:
    p = per[name]
    print("%-40s server CPU per call: median %.2f ms (%.2f-%.2f) over %d x %d" %
          (name, statistics.median(p), min(p), max(p), rounds, calls))
PY
  container_stop
  rm -rf "$work"
  trap - EXIT
done
