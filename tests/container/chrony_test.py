"""The NTP Server row on a real chrony: a client in a network namespace of its
own, joined to the container by a veth pair, sends NTP queries while the row
is started, stopped and restarted (and chrony stopped and started outside);
the row and the client's answer agree at every step. And the service's user
can write nothing that chronyd reads: the switch's lines go through the
package's root helper, which writes only allow/deny and server/pool lines."""
import glob
import json
import os
import subprocess
import threading
import time
import urllib.request

from client import (APPLIANCE, ROOT, URL, call, check, finish, inside, skip, systemctl, token,
                    wait_for_server)

CLIENT = "qiro-ntp-client-%d" % os.getpid()
OURS, THEIRS = "203.0.113.1", "203.0.113.2"
BASE = ROOT + APPLIANCE
OWN = "/var/lib/qiro-webapi-chrony"

# Run in the client's namespace: a one-shot NTP query (mode 3), as ntpdate
# sends it; "served" when a server's answer (mode 4) comes.
NTP_QUERY = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1)
try:
    s.sendto(b"\x23" + bytes(47), (sys.argv[1], 123))
    data = s.recv(512)
    print("served" if len(data) >= 48 and data[0] & 7 == 4 else "odd answer")
except OSError:
    print("silent")
"""


def sh(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def query():
    done = subprocess.run(["ip", "netns", "exec", CLIENT, "python3", "-c", NTP_QUERY, OURS],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
    return done.stdout.decode().strip()


def row():
    answer = call("QIRO.Core.Service", "get", additional=["status"])
    for s in answer.get("data", {}).get("service", []):
        if s.get("service_id") == "ntpd-server":
            return s.get("additional", {}).get("status")
    return None


def agreement(seconds=3):
    """The row's status and the client's answer once they agree, with the
    number of looks that took (1: right after the control's answer); the
    last pair seen when they never do within `seconds`."""
    start = time.time()
    looks = 0
    while True:
        status, answer = row(), query()
        looks += 1
        agree = (status == "enable") == (answer == "served")
        if agree or time.time() - start > seconds:
            return status, answer, agree, looks


def follow_events():
    """The newest status pushed for ntpd-server on /webapi/events, kept
    current by a thread of its own in the returned dict."""
    newest = {}
    ask = urllib.request.Request(URL + "webapi/events", headers={"Authorization": "Bearer " + token()})
    stream = urllib.request.urlopen(ask, timeout=120)

    def read():
        kind = None
        try:
            for raw in stream:
                line = raw.decode().rstrip("\n")
                if line.startswith("event: "):
                    kind = line[7:]
                elif line.startswith("data: ") and kind == "service":
                    data = json.loads(line[6:])
                    if data.get("service_id") == "ntpd-server":
                        newest["status"] = data["record"]["additional"]["status"]
        except Exception:
            pass
    threading.Thread(target=read, daemon=True).start()
    time.sleep(0.3)
    return newest


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    inside("chown", "_qiro-webapi:_qiro-webapi", path[len(ROOT):])


def control(action):
    return call("QIRO.Core.Service", "control",
                service=[{"service_id": "ntpd-server", "action": action}])


def chrony_reads():
    """What chronyd reads, as the container's chrony.conf says, and its
    unit's files: every path with the file a link names and every folder
    above either."""
    paths = ["/etc/chrony/chrony.conf", "/etc/default/chrony", "/lib/systemd/system/chrony.service",
             "/etc/systemd/system/chrony.service.d"]
    with open(ROOT + "/etc/chrony/chrony.conf") as f:
        for line in f:
            words = line.split()
            if len(words) < 2:
                continue
            if words[0] in ("confdir", "sourcedir"):
                for d in words[1:]:
                    paths.append(d)
                    pattern = "*.conf" if words[0] == "confdir" else "*.sources"
                    paths += [p[len(ROOT):] for p in glob.glob(ROOT + d + "/" + pattern)]
            elif words[0] in ("include", "keyfile", "driftfile", "ntsdumpdir", "dumpdir",
                              "ntsserverkey", "ntsservercert"):
                paths += [p[len(ROOT):] for p in glob.glob(ROOT + words[1])] or [words[1]]
    paths += [p[len(ROOT):] for p in glob.glob(ROOT + "/etc/systemd/system/chrony.service.d/*")]
    every = set()
    for p in paths:
        for q in (p, inside("readlink", "-f", p)[1]):
            while q and q != "/":
                every.add(q)
                q = os.path.dirname(q)
    return sorted(every)


def main():
    if systemctl("is-active", "chrony") != "active":
        skip("the NTP Server row on chrony", "chrony is not running in the container")
        return
    # The package's files: links into root's own folder.
    links = {f: inside("readlink", "/etc/chrony/" + f)[1]
             for f in ("conf.d/qiro-webapi.conf", "sources.d/qiro-webapi.sources")}
    check("the package links chrony's two files into root's folder",
          links == {"conf.d/qiro-webapi.conf": OWN + "/qiro-webapi.conf",
                    "sources.d/qiro-webapi.sources": OWN + "/qiro-webapi.sources"} and
          inside("stat", "-c", "%U %a", OWN)[1] == "root 755", links)

    # An earlier version linked the two files into the state folder, the
    # service's user's: configuring the package again moves them to root's
    # folder and carries their lines over only as the helper checks them.
    state = "/var/lib/qiro-webapi/chrony"
    inside("sh", "-c", "rm -f /etc/chrony/conf.d/qiro-webapi.conf /etc/chrony/sources.d/qiro-webapi.sources"
           " && ln -s %s/qiro-webapi.conf /etc/chrony/conf.d/qiro-webapi.conf"
           " && ln -s %s/qiro-webapi.sources /etc/chrony/sources.d/qiro-webapi.sources" % (state, state),
           check=True)
    write(ROOT + state + "/qiro-webapi.conf", "# old\nallow 192.0.2.0/24\nuser root\n")
    write(ROOT + state + "/qiro-webapi.sources", "server old.example iburst\n")
    status, out = inside("/var/lib/dpkg/info/qiro-webapi.postinst", "configure", "1.0.0")
    carried = read_own()
    check("an upgrade moves the links to root's folder and refuses lines that are not the switch's",
          status == 0 and carried == [[], []] and
          inside("readlink", "/etc/chrony/conf.d/qiro-webapi.conf")[1] == OWN + "/qiro-webapi.conf" and
          not os.path.exists(ROOT + state + "/qiro-webapi.conf"), (status, out, carried))
    write(ROOT + state + "/qiro-webapi.conf", "allow 192.0.2.0/24\n")
    write(ROOT + state + "/qiro-webapi.sources", "")
    for f in ("conf.d/qiro-webapi.conf", "sources.d/qiro-webapi.sources"):
        inside("ln", "-sf", state + "/" + f.split("/")[1], "/etc/chrony/" + f, check=True)
    status, out = inside("/var/lib/dpkg/info/qiro-webapi.postinst", "configure", "1.0.0")
    check("an upgrade carries the switch's own lines over", status == 0 and
          read_own() == [["allow 192.0.2.0/24"], []], (status, out, read_own()))
    # Back to nothing, as the package leaves it.
    write(ROOT + state + "/request", "")
    inside("systemctl", "restart", "qiro-webapi-chrony.service", check=True)
    wait_for_server()  # configuring the package restarted it

    # Nothing chronyd reads is the service's user's to write.
    paths = chrony_reads()
    status, out = inside("sh", "-c", 'for p; do [ -e "$p" ] && [ -w "$p" ] && echo "$p"; done; true',
                         "sh", *paths, user="_qiro-webapi")
    check("the service's user can write none of the %d paths chronyd reads" % len(paths),
          status == 0 and out == "", out)

    sh("ip", "netns", "add", CLIENT)
    sh("ip", "link", "add", "qn0", "type", "veth", "peer", "name", "qnc0", "netns", CLIENT)
    sh("ip", "addr", "add", OURS + "/24", "dev", "qn0")
    sh("ip", "link", "set", "qn0", "up")
    sh("ip", "-n", CLIENT, "addr", "add", THEIRS + "/24", "dev", "qnc0")
    sh("ip", "-n", CLIENT, "link", "set", "qnc0", "up")
    # The firewall is not what this test is about: the link is trusted.
    inside("firewall-cmd", "--zone=trusted", "--add-interface=qn0")
    write(BASE + "/etc/backends.conf", 'ntp="chrony"\n')

    status, answer, agree, _ = agreement()
    check("before any switch the row says stopped and the client gets no time",
          status == "disable" and answer == "silent", (status, answer))
    # A restart of a serving row re-applies what stands; of a stopped one it
    # turns serving on.
    steps = [("start", "enable"), ("restart", "enable"), ("stop", "disable"),
             ("restart", "enable")]
    pushed = follow_events()
    for action, want in steps:
        answer = control(action)
        status, got, agree, took = agreement()
        check("%s: the row says %s and the client's query agrees (%s)" % (action, want, got),
              answer.get("success") is True and status == want and agree, (answer, status, got))
        print("# %s: agreed at look %d" % (action, took))
        # Another page learns it from the event stream: the last record
        # pushed for the row says the same.
        deadline = time.time() + 3
        while pushed.get("status") != status and time.time() < deadline:
            time.sleep(0.05)
        check("%s: the last pushed record of the row says %s too" % (action, status),
              pushed.get("status") == status, pushed)
    served = read_own()
    check("the switch wrote only an allow line, as root",
          served[0] == ["allow"] and served[1] == [] and
          inside("stat", "-c", "%U", OWN + "/qiro-webapi.conf")[1] == "root", served)
    for outside, want in (("stop", "stopped"), ("start", "enable")):
        systemctl(outside, "chrony")
        status, got, agree, _ = agreement()
        check("chrony %s outside: the row and the client agree (%s, %s)" % (outside, status, got),
              agree and (status == "enable") == (want == "enable"), (status, got))

    # The service's user asks the helper for lines that would run chronyd as
    # root with its command port open: refused, nothing written.
    before = read_own()
    bad = "allow\nuser root\ncmdallow all\nbindcmdaddress 0.0.0.0\npidfile /etc/shadow\n"
    write(BASE[:-len("/appliance")] + "/chrony/request", bad)
    status, out = inside("systemctl", "--no-ask-password", "restart",
                         "qiro-webapi-chrony.service", user="_qiro-webapi")
    log = inside("journalctl", "-u", "qiro-webapi-chrony", "-n", "5", "-o", "cat")[1]
    check("the helper refuses a request with a line that is not allow/deny or server/pool",
          status != 0 and read_own() == before and "line 2" in log and "user root" not in log,
          (status, out, log))
    status, out = inside("sh", "-c", "echo 'user root' >>/etc/chrony/conf.d/qiro-webapi.conf",
                         user="_qiro-webapi")
    check("the service's user cannot write the package's chrony file", status != 0 and
          read_own() == before, out)
    pid = systemctl("show", "-p", "MainPID", "--value", "chrony")
    user = inside("stat", "-c", "%U", "/proc/" + pid)[1]
    check("chronyd runs as its own user", user == "_chrony", (pid, user))
    for verb, unit in (("start", "qiro-webapi-chrony.service"), ("stop", "chrony.service"),
                       ("restart", "systemd-timesyncd.service")):
        status, out = inside("systemctl", "--no-ask-password", verb, unit, user="_qiro-webapi")
        if verb == "stop" and status == 0:
            systemctl("start", "chrony")
        granted = status == 0
        expected = verb == "stop"  # chrony.service is a unit of the default registry
        check("polkit %s the service's user %s of %s" % ("grants" if expected else "refuses", verb,
                                                          unit), granted == expected, (status, out))


def read_own():
    lines = []
    for name in ("qiro-webapi.conf", "qiro-webapi.sources"):
        with open(ROOT + OWN + "/" + name) as f:
            lines.append([l.strip() for l in f if l.strip() and not l.startswith("#")])
    return lines


backends = BASE + "/etc/backends.conf"
try:
    main()
finally:
    try:
        control("stop")
    except Exception:
        pass
    try:
        os.unlink(backends)
    except FileNotFoundError:
        pass
    inside("firewall-cmd", "--zone=trusted", "--remove-interface=qn0")
    subprocess.run(["ip", "netns", "del", CLIENT], stderr=subprocess.DEVNULL)
    subprocess.run(["ip", "link", "del", "qn0"], stderr=subprocess.DEVNULL)
finish()
