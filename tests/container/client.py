"""What the container tests share: the installed server's API over the
container's loopback, commands inside the container, and the check lines
that run.sh counts."""
import json
import os
import subprocess
import sys
import time
import urllib.parse
import urllib.request

LEADER = os.environ["QIRO_CONTAINER_LEADER"]
ROOT = os.environ["QIRO_CONTAINER_ROOT"]
URL = "http://127.0.0.1:5080/"
APPLIANCE = "/var/lib/qiro-webapi/appliance"


def inside(*args, check=False, user=None, timeout=60):
    """Runs a command inside the container; returns (status, output)."""
    command = ["nsenter", "-t", LEADER, "-a", "--", "/usr/bin/env", "-i",
               "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"]
    if user is not None:
        command += ["runuser", "-u", user, "--"]
    done = subprocess.run(command + list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=timeout)
    out = done.stdout.decode(errors="replace").strip()
    if check and done.returncode != 0:
        raise RuntimeError("%s: status %d: %s" % (" ".join(args), done.returncode, out))
    return done.returncode, out


def systemctl(*args):
    return inside("systemctl", *args)[1]


def token():
    with open(ROOT + APPLIANCE + "/etc/webapi.token") as f:
        return f.read().strip()


def request(path, body=None, timeout=60):
    data = None if body is None else json.dumps(body).encode()
    headers = {"Authorization": "Bearer " + token()}
    if data is not None:
        headers["Content-Type"] = "application/json"
    ask = urllib.request.Request(URL + path, data=data, headers=headers)
    with urllib.request.urlopen(ask, timeout=timeout) as r:
        return json.loads(r.read())


def call(api, method, version=1, **params):
    return request("webapi", {"api": api, "version": version, "method": method, "params": params})


def wait_for_server(seconds=30):
    deadline = time.time() + seconds
    while True:
        try:
            return call("QIRO.Core.Service.Conf", "get")
        except Exception:
            if time.time() > deadline:
                raise
            time.sleep(0.2)


failures = 0


def check(name, condition, why=""):
    global failures
    if condition:
        print("ok - " + name, flush=True)
    else:
        failures += 1
        print("not ok - %s: %s" % (name, why), flush=True)
    return condition


def skip(name, why):
    print("skip - %s: %s" % (name, why), flush=True)


def finish():
    sys.exit(1 if failures else 0)
