"""The Log module on the real journal: each line of a unit's tail comes with
the time the journal gave it; the one journal handle the server keeps open
sees lines logged after it was opened, also after the journal's files are
rotated; Log list gives every service's record from the unit mirror, with
the unit's Result."""
import re
import time

from client import call, check, finish, inside, systemctl, wait_for_server

ISO = re.compile(r"^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z$")


def tail(lines=5):
    return call("QIRO.Core.Service.Log", "get", service_id="ssh-shell", lines=lines)["data"]


def newest_after(mark, seconds=10):
    """Log get until its newest line is one logged after `mark` (journald
    may take a moment to write what it was sent); that tail, or the last."""
    deadline = time.time() + seconds
    while True:
        got = tail()
        if got["log"] and got["log_time"][-1] is not None and got["log_time"][-1] > mark:
            return got
        if time.time() > deadline:
            return got
        time.sleep(0.2)


wait_for_server()
first = tail()
check("every line of a unit's tail has the journal's time",
      len(first["log_time"]) == len(first["log"]) > 0 and
      all(isinstance(t, str) and ISO.match(t) for t in first["log_time"]) and
      first["log_time"] == sorted(first["log_time"]), first)
for step in ("a restart of ssh", "a rotation of the journal and a restart of ssh"):
    if "rotation" in step:
        inside("journalctl", "--rotate", check=True)
    mark = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(time.time() - 1))
    systemctl("restart", "ssh")
    got = newest_after(mark)
    check("the kept journal sees lines logged after %s" % step,
          got["log_time"][-1] is not None and got["log_time"][-1] > mark and
          any("ssh" in line.lower() or "Started" in line for line in got["log"][-2:]),
          (mark, got["log"][-3:], got["log_time"][-3:]))

listed = call("QIRO.Core.Service.Log", "list")
records = {r["service_id"]: r for r in listed.get("data", {}).get("services", [])}
ssh = records.get("ssh-shell", {})
check("Log list gives each service's record with its unit's Result, and no log",
      listed.get("success") is True and ssh.get("running") is True and
      ssh.get("result") == "success" and ISO.match(ssh.get("started_at") or "") and
      "log" not in ssh, listed)
finish()
