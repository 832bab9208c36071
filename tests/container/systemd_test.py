"""The package's server administers the container's systemd units, over HTTP
as a client would: what it lists is what systemctl says, its controls change
what systemctl says, a failing unit is a failed start with its reason and
journal, changes made behind its back reach the event stream and the next
listing, and polkit lets it touch nothing but its units."""
import json
import os
import queue
import re
import threading
import time
import urllib.request

from client import (APPLIANCE, ROOT, URL, call, check, finish, inside, systemctl, token,
                    wait_for_server)

wait_for_server()
STATUS = {"active": "enable", "inactive": "disable", "failed": "error"}
UNITS = {"ssh-shell": "ssh.service", "rsyncd": "rsync.service", "ftpd": "vsftpd.service"}


def listing(ids):
    answer = call("QIRO.Core.Service", "get", service_id=ids, additional=["status", "allow_control"])
    assert answer["success"], answer
    return {r["service_id"]: r for r in ((answer["data"] or {}).get("service") or [])}


def control(service_id, action):
    return call("QIRO.Core.Service", "control", service=[{"service_id": service_id, "action": action}])


def shows(record, unit):
    """Whether a listing record says what systemctl says of the unit."""
    active, enabled = systemctl("is-active", unit), systemctl("is-enabled", unit)
    return (record is not None and record["additional"]["status"] == STATUS.get(active) and
            record["enable"] == (enabled == "enabled")), (active, enabled, record)


# The listing is systemd's view.
records = listing(list(UNITS))
for service_id, unit in UNITS.items():
    ok, seen = shows(records.get(service_id), unit)
    check("%s lists the state and start setting of %s" % (service_id, unit), ok, seen)
check("a unit that is not installed (smbd.service) lists as not supported",
      listing(["samba"]) == {} and call("QIRO.Core.Service", "get")["success"], listing(["samba"]))

# Controls change what systemctl reports; start and stop change the start setting.
for service_id in ("ssh-shell", "rsyncd"):
    unit = UNITS[service_id]
    for action, active, enabled in (("stop", "inactive", "disabled"), ("start", "active", "enabled"),
                                    ("restart", "active", "enabled")):
        pid_before = systemctl("show", "-P", "MainPID", unit)
        answer = control(service_id, action)
        now = (systemctl("is-active", unit), systemctl("is-enabled", unit))
        ok = answer.get("success") is True and now == (active, enabled)
        if action == "restart":
            ok = ok and systemctl("show", "-P", "MainPID", unit) != pid_before
        check("%s %s: %s is %s and %s" % (action, service_id, unit, active, enabled), ok,
              (answer, now))
        record = listing([service_id]).get(service_id)
        check("the listing after %s %s shows it" % (action, service_id), shows(record, unit)[0],
              shows(record, unit)[1])

# The supervision record comes from the unit.
log = call("QIRO.Core.Service.Log", "get", service_id="ssh-shell", lines=5)
main_pid = int(systemctl("show", "-P", "MainPID", "ssh.service"))
check("the supervision record of ssh-shell is the unit's", log.get("success") and
      log["data"]["running"] is True and log["data"]["pid"] == main_pid and
      log["data"]["started_at"] is not None, (log, main_pid))

# Its clients come from the kernel's socket diagnostics, which the unit's
# sandbox lets the server ask.
import socket
with socket.create_connection(("127.0.0.1", 22), timeout=10) as held:
    time.sleep(0.2)
    log = call("QIRO.Core.Service.Log", "get", service_id="ssh-shell", lines=0)
    data = log.get("data") or {}
    check("a connection to sshd is counted and named in the record",
          isinstance(data.get("connections"), int) and data["connections"] >= 1 and
          any(c.get("address") == "127.0.0.1" for c in data.get("clients") or []), log)


class Events:
    """The server's event stream, read on a thread of its own."""

    def __init__(self):
        self.events = queue.Queue()
        ask = urllib.request.Request(URL + "webapi/events",
                                     headers={"Authorization": "Bearer " + token()})
        self.stream = urllib.request.urlopen(ask, timeout=60)
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        kind = None
        for raw in self.stream:
            line = raw.decode().rstrip("\n")
            if line.startswith("event: "):
                kind = line[7:]
            elif line.startswith("data: ") and kind == "service":
                self.events.put((time.monotonic(), json.loads(line[6:])))

    def wait_for(self, service_id, status, seconds=5):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                at, data = self.events.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                break
            if (data["service_id"] == service_id and
                    data["record"]["additional"]["status"] == status):
                return at
        return None


# Changes made outside the server reach the events and the next listing.
events = Events()
time.sleep(0.5)
stopped = time.monotonic()
inside("systemctl", "stop", "ssh.service", check=True)
returned = time.monotonic()
seen = events.wait_for("ssh-shell", "disable")
check("systemctl stop ssh is an event", seen is not None)
if seen is not None:
    print("# event %.0f ms after systemctl stop started, %.0f ms after it returned" %
          ((seen - stopped) * 1000, (seen - returned) * 1000))
check("the next listing shows ssh stopped",
      listing(["ssh-shell"])["ssh-shell"]["additional"]["status"] == "disable")
control("ssh-shell", "start")

pid = systemctl("show", "-P", "MainPID", "rsync.service")
killed = time.monotonic()
inside("kill", "-9", pid, check=True)
seen = events.wait_for("rsyncd", "error")
check("kill -9 of rsync's main process is an event", seen is not None,
      systemctl("status", "--no-pager", "rsync.service"))
check("the next listing shows rsync failed",
      listing(["rsyncd"])["rsyncd"]["additional"]["status"] == "error")
log = call("QIRO.Core.Service.Log", "get", service_id="rsyncd", lines=5)["data"]
check("the supervision record names SIGKILL", log["running"] is False and
      log["last_exit"] is not None and log["last_exit"]["signal"] == "SIGKILL", log)
control("rsyncd", "start")

# A unit is added as the documentation says: to the registry, and to a copy
# of the polkit rule in /etc/polkit-1/rules.d/.
registry_path = ROOT + APPLIANCE + "/usr/qiro/services.json"
registry = json.load(open(registry_path))
registry.append({"id": "failing", "display_name": "Failing", "unit": "qiro-test-fail.service"})
owner = os.stat(registry_path)
with open(registry_path, "w") as f:
    json.dump(registry, f)
os.chown(registry_path, owner.st_uid, owner.st_gid)
rule = open(ROOT + "/usr/share/polkit-1/rules.d/60-qiro-webapi.rules").read()
os.makedirs(ROOT + "/etc/polkit-1/rules.d", exist_ok=True)
with open(ROOT + "/etc/polkit-1/rules.d/60-qiro-webapi.rules", "w") as f:
    f.write(rule.replace("var units = [", 'var units = ["qiro-test-fail.service", '))
inside("systemctl", "restart", "polkit.service")

answer = control("failing", "start")
check("a unit that fails answers a failed start", answer.get("success") is False and
      answer["error"]["code"] == 2505 and answer["error"]["detail"] == {"start": ["Failing"]},
      answer)
journal = inside("journalctl", "-u", "qiro-webapi.service", "-o", "cat", "-n", "50")[1]
reason = [l for l in journal.splitlines() if "service failing: start failed" in l]
check("the failed start is logged with the unit's Result and its journal",
      reason and "Result=exit-code" in reason[-1] and "exit status 1" in reason[-1] and
      "log:" in reason[-1], reason or journal[-2000:])
log = call("QIRO.Core.Service.Log", "get", service_id="failing", lines=10)["data"]
check("the Log module shows the failing unit's journal lines",
      any("qiro-test-fail.service" in line for line in log["log"]), log["log"])
check("the failing unit's record names its exit status",
      log["last_exit"] is not None and log["last_exit"]["exit_status"] == 1, log)

# Nothing outside the registry, and polkit refuses the service's user the rest.
before = systemctl("is-active", "dbus.service")
answer = control("dbus", "stop")
check("a service id the registry lacks cannot be controlled",
      answer.get("success") is False and systemctl("is-active", "dbus.service") == before, answer)
REFUSED = [
    ("start", "systemd-hostnamed.service"),
    ("enable", "ssh.service"),
    ("start", "qiro-webapi-enable@systemd-hostnamed.service"),
    ("stop", "qiro-webapi-enable@ssh.service"),
    ("kill", "ssh.service"),
]
for verb, unit in REFUSED:
    status, out = inside("systemctl", "--no-ask-password", verb, unit, user="_qiro-webapi")
    check("polkit refuses the service's user: systemctl %s %s" % (verb, unit),
          status != 0 and re.search("denied|authenticat|not allowed", out, re.I) is not None,
          (status, out))
status, out = inside("systemctl", "--no-ask-password", "restart", "vsftpd.service",
                     user="_qiro-webapi")
check("polkit lets the service's user restart a unit of its registry", status == 0, out)
finish()
