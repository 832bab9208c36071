"""Controls as jobs on the container's systemd: eight starts of a unit whose
start takes three seconds, made at once, all succeed when its one job ends
while listings go on being answered; a start that a unit's condition stops
fails naming the condition, in the log and the service's record; a service
whose unit is not installed is not listed."""
import json
import os
import threading
import time

from client import APPLIANCE, ROOT, call, check, finish, inside, systemctl, wait_for_server

wait_for_server()

# The slow unit joins the registry and a copy of the polkit rule, as the
# documentation says a unit is added.
registry_path = ROOT + APPLIANCE + "/usr/qiro/services.json"
registry = json.load(open(registry_path))
registry.append({"id": "slow", "display_name": "Slow", "unit": "qiro-test-slow.service"})
owner = os.stat(registry_path)
with open(registry_path, "w") as f:
    json.dump(registry, f)
os.chown(registry_path, owner.st_uid, owner.st_gid)
rule = open(ROOT + "/usr/share/polkit-1/rules.d/60-qiro-webapi.rules").read()
os.makedirs(ROOT + "/etc/polkit-1/rules.d", exist_ok=True)
with open(ROOT + "/etc/polkit-1/rules.d/60-qiro-webapi.rules", "w") as f:
    f.write(rule.replace("var units = [", 'var units = ["qiro-test-slow.service", '))
inside("systemctl", "restart", "polkit.service")


def control(service_id, action):
    return call("QIRO.Core.Service", "control",
                service=[{"service_id": service_id, "action": action}])


answers = [None] * 8


def start(i):
    answers[i] = control("slow", "start")


began = time.monotonic()
threads = [threading.Thread(target=start, args=(i,)) for i in range(8)]
for t in threads:
    t.start()
probes = []
time.sleep(0.3)
while any(t.is_alive() for t in threads):
    asked = time.monotonic()
    listed = call("QIRO.Core.Service", "get", additional=["status"])
    probes.append((time.monotonic() - asked, listed.get("success")))
    time.sleep(0.1)
for t in threads:
    t.join()
took = time.monotonic() - began
check("eight starts made at once of a unit whose start takes 3 s all succeed",
      all(a is not None and a.get("success") is True for a in answers), answers)
check("they end with its job, not at a time limit (%.1f s)" % took, 2.5 < took < 10, took)
check("qiro-test-slow.service is active", systemctl("is-active", "qiro-test-slow.service") ==
      "active")
check("listings during the starts answer within 500 ms (%d, max %.0f ms)"
      % (len(probes), max(p[0] for p in probes) * 1000 if probes else -1),
      probes and all(ok and t < 0.5 for t, ok in probes), probes)
control("slow", "stop")

# rsync's unit starts only with /etc/rsyncd.conf (ConditionPathExists).
control("rsyncd", "stop")
os.rename(ROOT + "/etc/rsyncd.conf", ROOT + "/etc/rsyncd.conf.away")
try:
    answer = control("rsyncd", "start")
    check("a start that a condition stops is a failed start",
          answer.get("success") is False and answer["error"]["code"] == 2505, answer)
    journal = inside("journalctl", "-u", "qiro-webapi.service", "-o", "cat", "-n", "50")[1]
    reason = [l for l in journal.splitlines() if "service rsyncd: start failed" in l]
    check("the failed start names the condition",
          reason and "ConditionPathExists=/etc/rsyncd.conf" in reason[-1],
          reason or journal[-2000:])
    log = call("QIRO.Core.Service.Log", "get", service_id="rsyncd", lines=10)["data"]
    check("the service's record names the condition",
          log["log"] and "ConditionPathExists=/etc/rsyncd.conf" in log["log"][-1], log["log"])
finally:
    os.rename(ROOT + "/etc/rsyncd.conf.away", ROOT + "/etc/rsyncd.conf")
answer = control("rsyncd", "start")
check("with its configuration back rsync starts again",
      answer.get("success") is True and systemctl("is-active", "rsync.service") == "active",
      answer)

# PostgreSQL is not installed here: its service is not offered.
listed = call("QIRO.Core.Service", "get", additional=["status"])
ids = [r["service_id"] for r in (listed.get("data") or {}).get("service") or []]
check("a service whose unit is not installed (pgsql) is not in the listing",
      listed.get("success") is True and "pgsql" not in ids and "ssh-shell" in ids, ids)
finish()
