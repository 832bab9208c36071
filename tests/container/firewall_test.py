"""The live firewall and time server on a real firewalld and chrony: a client
in a network namespace of its own, joined to the container by two veth
pairs, connects to the container (always over new connections) as the
server opens and closes its zone: the backend turned on keeps the page
reachable on both interfaces, the administrator's own services and ports
survive, a start setting changed outside reaches the zone, a set-back puts
back exactly what was there, and the service's user can change nothing of
firewalld but through the root helper."""
import os
import subprocess
import time

from client import (APPLIANCE, ROOT, call, check, finish, inside, request, skip, systemctl,
                    wait_for_server)

CLIENT = "qiro-fw-client-%d" % os.getpid()
FIRST, SECOND = "192.0.2.1", "198.51.100.1"  # the container's ends of qs0 and qs1
PORT = 8873
PAGE = 5080  # the server's own port, served on every address for the test
ZONE = "qiro-test"
ZONE_FILE = ROOT + "/etc/firewalld/zones/%s.xml" % ZONE
BASE = ROOT + APPLIANCE
# The package's unit shows firewalld's administrator's service files there.
BACKENDS = ('firewall="firewalld"\nfirewall_zone="%s"\nntp="chrony"\n'
            'firewall_admin_services="/usr/lib/qiro-webapi/firewalld-services"\n' % ZONE)

# Run in the client's namespace: how a TCP connect to HOST PORT ends.
PROBE = r"""
import errno, socket, sys
s = socket.socket()
s.settimeout(2)
try:
    s.connect((sys.argv[1], int(sys.argv[2])))
    print("open")
except ConnectionRefusedError:
    print("refused")
except OSError as e:
    print("blocked" if e.errno in (errno.EHOSTUNREACH, None) else "error %s" % e)
"""

# Run in the client's namespace: a one-shot NTP query (mode 3), as ntpdate
# sends it; "served" when a server's answer (mode 4) comes.
NTP_QUERY = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
try:
    s.sendto(b"\x23" + bytes(47), (sys.argv[1], 123))
    data = s.recv(512)
    print("served" if len(data) >= 48 and data[0] & 7 == 4 else "odd answer")
except OSError:
    print("silent")
"""


def sh(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def in_client(script, *args):
    done = subprocess.run(["ip", "netns", "exec", CLIENT, "python3", "-c", script] + list(args),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
    return done.stdout.decode().strip()


def probe(host, port=PORT):
    return in_client(PROBE, host, str(port))


def wait_probe(host, want, seconds):
    """Probes until `want` or `seconds` pass; the time it took, or None."""
    start = time.time()
    while time.time() - start < seconds:
        if probe(host) == want:
            return time.time() - start
        time.sleep(0.05)
    return None


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    inside("chown", "_qiro-webapi:_qiro-webapi", path[len(ROOT):])


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def control(service, action):
    return call("QIRO.Core.Service", "control", service=[{"service_id": service, "action": action}])


def firewalld(*args):
    return inside("busctl", "call", "org.fedoraproject.FirewallD1", *args)


def fwcmd(*args, user=None):
    return inside("firewall-cmd", *args, user=user)


def zone_state():
    """What firewalld holds of the zone, permanent and runtime, and the default zone."""
    state = {}
    for where in ("--permanent", None):
        for what in ("services", "ports", "interfaces", "sources"):
            args = ([where] if where else []) + ["--zone=" + ZONE, "--list-" + what]
            state["%s %s" % (where or "runtime", what)] = sorted(fwcmd(*args)[1].split())
    state["default"] = fwcmd("--get-default-zone")[1]
    return state


def runtime_services():
    """The zone's runtime services, asked of firewalld directly (busctl is quick)."""
    out = firewalld("/org/fedoraproject/FirewallD1", "org.fedoraproject.FirewallD1.zone",
                    "getServices", "s", ZONE)[1]
    return [word.strip('"') for word in out.split()[2:]]


def polkit_loads():
    """How often polkit has (re)loaded its rules, by its journal."""
    log = inside("journalctl", "-u", "polkit", "-o", "cat")[1]
    return log.count("Finished loading, compiling and executing")


def wait_polkit_load(before, seconds=10):
    """Waits until polkit has loaded its rules again since `before`."""
    deadline = time.time() + seconds
    while time.time() < deadline and polkit_loads() <= before:
        time.sleep(0.1)


def restart_server():
    systemctl("restart", "qiro-webapi")
    return wait_for_server()


def activity():
    return request("webapi/activity?limit=100").get("data", {}).get("entries", [])


def setup_network():
    sh("ip", "netns", "add", CLIENT)
    for n, (ours, theirs) in enumerate([(FIRST, "192.0.2.2"), (SECOND, "198.51.100.2")]):
        sh("ip", "link", "add", "qs%d" % n, "type", "veth", "peer", "name", "qc%d" % n,
           "netns", CLIENT)
        sh("ip", "addr", "add", ours + "/24", "dev", "qs%d" % n)
        sh("ip", "link", "set", "qs%d" % n, "up")
        sh("ip", "-n", CLIENT, "addr", "add", theirs + "/24", "dev", "qc%d" % n)
        sh("ip", "-n", CLIENT, "link", "set", "qc%d" % n, "up")


def main():
    status, out = inside("systemctl", "is-active", "firewalld")
    if out != "active":
        skip("the live firewall", "firewalld is not running in the container: " + out)
        return
    setup_network()
    # The administrator's own service definition, on a port nothing else uses.
    with open(ROOT + "/etc/firewalld/services/qiro-test.xml", "w") as f:
        f.write('<?xml version="1.0" encoding="utf-8"?>\n<service><short>Test rsync</short>'
                '<description>rsync daemon of the test</description>'
                '<port protocol="tcp" port="%d"/></service>\n' % PORT)
    firewalld("/org/fedoraproject/FirewallD1", "org.fedoraproject.FirewallD1", "reload")
    with open(ROOT + "/etc/qiro-test-rsyncd.conf", "w") as f:
        f.write("[test]\npath = /tmp\n")
    inside("systemd-run", "--unit=qiro-test-listener", "rsync", "--daemon", "--no-detach",
           "--address=0.0.0.0", "--port=%d" % PORT, "--config=/etc/qiro-test-rsyncd.conf",
           check=True)
    write(BASE + "/usr/qiro/services.json",
          '[{"id": "rsyncd", "display_name": "SERVICES:names:rsyncd", "run_key": 2, "status": 2,'
          ' "ports": ["qiro-test"]},\n'
          ' {"id": "ftpd", "display_name": "SERVICES:names:ftpd", "unit": "vsftpd.service",'
          ' "ports": ["ftp"]},\n'
          ' {"id": "ntpd-server", "display_name": "SERVICES:names:ntpd-server", "run_key": 2,'
          ' "status": 2, "ports": ["ntp"]}]\n')
    # The page on every address, its port opened by the administrator in
    # the default zone as the docs say, before the backend is turned on.
    with open(DEFAULTS) as f:
        defaults = f.read()
    with open(DEFAULTS, "w") as f:
        f.write(defaults + '\nQIRO_WEBAPI_OPTIONS="--listen 0.0.0.0:%d --insecure-http"\n' % PAGE)
    fwcmd("--permanent", "--zone=public", "--add-port=%d/tcp" % PAGE)
    fwcmd("--reload")
    restart_server()
    wait_probe(FIRST, "open", 3)  # the listener's start
    before = (probe(FIRST, PAGE), probe(SECOND, PAGE))
    check("before the backend, the page is reachable on both interfaces",
          before == ("open", "open"), before)

    # Turned on at a restart, target "all": the zone takes over as default
    # zone, with the page's port and what public allowed.
    write(BASE + "/etc/backends.conf", BACKENDS)
    restart_server()
    state = zone_state()
    if not check("turning the backend on puts the zone in force at the restart",
          state["default"] == ZONE and "%d/tcp" % PAGE in state["runtime ports"] and
          "dhcpv6-client" in state["runtime services"] and "ftp" in state["runtime services"],
          state):
        log = inside("journalctl", "-u", "qiro-webapi", "-u", "qiro-webapi-firewall", "-n", "30",
                     "-o", "cat")[1]
        print("# " + log.replace("\n", "\n# "))
        for e in activity():
            if e.get("method", "").startswith("interface-change"):
                print("# activity: %s" % e)
    # The administrator's port in public no longer matters: no interface uses it.
    fwcmd("--permanent", "--zone=public", "--remove-port=%d/tcp" % PAGE)
    fwcmd("--reload")
    after = (probe(FIRST, PAGE), probe(SECOND, PAGE))
    check("with the backend on, the page is reachable on both interfaces over new connections",
          after == ("open", "open"), after)
    repairs = [e for e in activity() if e.get("method") == "interface-change/repair"]
    check("the start's repair is in the activity", bool(repairs), activity())

    # The port definitions are firewalld's, the administrator's among them.
    # firewalld loaded the test's own service file by a reload after its
    # start, so the administrator's folder changed since: no stock file can
    # be shown to be what it loaded, and every definition is asked of it.
    def port_info(when):
        start = time.time()
        ports = call("QIRO.Core.Service.PortInfo", "load")
        took = time.time() - start
        listed = {p["port_id"]: p for p in ports.get("data", {}).get("port_info", [])}
        check("the port-info listing shows firewalld's services (%s)" % when,
              listed.get("ssh", {}).get("dst_port") == ["22"] and
              listed.get("ssh", {}).get("protocol") == "tcp" and
              listed.get("qiro-test", {}).get("name") == "Test rsync", ports)
        print("# port-info listing %s: %d services in %.0f ms" % (when, len(listed), took * 1000))
        return ports.get("data", {}).get("port_info")

    def read_lines(since):
        out = inside("journalctl", "-u", "qiro-webapi", "--since", since, "-o", "cat")[1]
        return [line for line in out.splitlines() if "service definitions read from its files" in line]

    port_info("cold, firewalld's folder changed since it started")
    # firewalld started again loads every file after it was written: from
    # then on the definitions come from its files, at the server's start and
    # right after a reload.
    def now():
        # journalctl's --since counts whole seconds: nothing before is in it.
        time.sleep(1.1)
        return inside("date", "+%Y-%m-%d %H:%M:%S")[1].strip()

    inside("systemctl", "restart", "firewalld", check=True)
    since = now()
    restart_server()
    for when in ("cold", "after a reload", "after a reload, 3 s later", "again",
                 "after reload 2", "after reload 3", "after reload 4", "after reload 5"):
        if "reload" in when:
            fwcmd("--reload")
        if when.endswith("later"):
            time.sleep(3)
        from_files = port_info(when)
    lines = read_lines(since)
    for line in lines:
        print("# the server's read: " + line)
    check("after firewalld's start the definitions came from its files, none asked of it",
          bool(lines) and all(", 0 asked of it, in " in line and "files:" not in line
                              for line in lines), lines)
    # A service the administrator adds while the server runs, then a reload:
    # the server's fence (sent once the folder was quiet) came before the
    # reload, so the files still count, the new one among them.
    since = now()
    with open(ROOT + "/etc/firewalld/services/qiro-test2.xml", "w") as f:
        f.write('<?xml version="1.0" encoding="utf-8"?>\n<service><short>Test two</short>'
                '<port protocol="udp" port="%d"/></service>\n' % (PORT + 1))
    time.sleep(0.5)
    fwcmd("--reload")
    added = {p["port_id"]: p for p in port_info("right after a service was added and a reload")}
    lines = read_lines(since)
    for line in lines:
        print("# the server's read: " + line)
    check("a service added and a reload: the definitions still came from the files",
          added.get("qiro-test2", {}).get("name") == "Test two" and bool(lines) and
          all(", 0 asked of it, in " in line for line in lines), [lines, added.get("qiro-test2")])
    os.unlink(ROOT + "/etc/firewalld/services/qiro-test2.xml")
    time.sleep(0.5)
    fwcmd("--reload")
    from_files = port_info("after the added service was removed and a reload")

    # The same listing with every definition asked of firewalld: one call
    # hands the setting to the server's background reader, which reads at
    # the reload.
    write(BASE + "/etc/backends.conf", BACKENDS + 'firewall_service_files="off"\n')
    call("QIRO.Core.Service.PortInfo", "load")
    since = now()
    fwcmd("--reload")
    time.sleep(1)
    from_bus = port_info("every definition asked of firewalld")
    lines = read_lines(since)
    check("with firewall_service_files off every definition was asked of firewalld",
          bool(lines) and all(": 0 service definitions read" in line for line in lines), lines)
    for line in lines:
        print("# the server's read: " + line)
    check("the listing from firewalld's files equals the one asked of firewalld (%d services)" %
          len(from_bus or []), from_files == from_bus and bool(from_bus),
          [(a, b) for a, b in zip(from_files or [], from_bus or []) if a != b][:3])
    write(BASE + "/etc/backends.conf", BACKENDS)
    fwcmd("--reload")

    # As the service's user: firewalld's reads only.
    for name, args in (("direct passthrough", ["--direct", "--passthrough", "ipv4", "-t", "nat",
                                               "-I", "OUTPUT", "-p", "tcp", "--dport", "9",
                                               "-j", "REDIRECT", "--to-ports", "22"]),
                       ("lockdown", ["--lockdown-on"]), ("panic mode", ["--panic-on"]),
                       ("a service added to the zone",
                        ["--permanent", "--zone=" + ZONE, "--add-service=telnet"]),
                       ("the default zone", ["--set-default-zone=trusted"])):
        status, out = fwcmd(*args, user="_qiro-webapi")
        check("the service's user is refused %s" % name, status != 0, out)
    status, out = fwcmd("--get-default-zone", user="_qiro-webapi")
    check("the service's user may read firewalld", status == 0 and out == ZONE, out)
    fwcmd("--panic-off")
    fwcmd("--lockdown-off")

    # A copy of the package's rule in /etc replaces it whole: without the
    # firewall helper in the copy, the server's zone change is refused.
    with open(ROOT + "/usr/share/polkit-1/rules.d/60-qiro-webapi.rules") as f:
        rule = f.read()
    copy = ROOT + "/etc/polkit-1/rules.d/60-qiro-webapi.rules"
    loads = polkit_loads()
    with open(copy, "w") as f:
        f.write(rule.replace('unit == "qiro-webapi-firewall.service"', 'unit == "none.service"'))
    wait_polkit_load(loads)
    answer = control("rsyncd", "start")  # its port is not in the zone yet
    check("a copy of the polkit rule in /etc takes the package's place",
          answer.get("success") is False, answer)
    loads = polkit_loads()
    os.unlink(copy)
    wait_polkit_load(loads)
    answer = control("rsyncd", "start")
    check("without the copy the package's rule holds again",
          answer.get("success") is True and "qiro-test" in runtime_services(),
          (answer, runtime_services()))

    # The administrator's own service and port stay through start and stop.
    fwcmd("--permanent", "--zone=" + ZONE, "--add-service=cockpit")
    fwcmd("--permanent", "--zone=" + ZONE, "--add-port=9999/tcp")
    fwcmd("--reload")
    for action in ("start", "stop", "start"):
        answer = control("rsyncd", action)
        state = zone_state()
        check("the administrator's service and port stay through %s" % action,
              answer.get("success") is True and "cockpit" in state["runtime services"] and
              "9999/tcp" in state["runtime ports"] and
              ("qiro-test" in state["runtime services"]) == (action == "start"), (answer, state))

    # A start setting changed outside reaches the zone within a second.
    for verb, present in (("disable", False), ("enable", True)):
        systemctl(verb, "--now", "vsftpd")
        start = time.time()
        while time.time() - start < 3 and ("ftp" in runtime_services()) != present:
            time.sleep(0.02)
        took = time.time() - start
        check("systemctl %s --now vsftpd reaches the zone within a second" % verb,
              ("ftp" in runtime_services()) == present and took < 1.0,
              "%.2f s: %s" % (took, runtime_services()))
        print("# systemctl %s --now vsftpd: the zone followed %.0f ms after it returned" %
              (verb, took * 1000))
    said = [e for e in activity() if e.get("method") == "interface-change/repair" and
            (e.get("request") or {}).get("reason") == "system"]
    check("the outside changes are in the activity as the system's", len(said) >= 2, activity())

    answer = call("QIRO.Core.Service.Conf", "set", service_fw_target_interface="qs0")
    check("the target interface is set on firewalld", answer.get("success") is True, answer)
    answer = control("rsyncd", "start")
    check("a start with the start setting on opens the port to the client",
          answer.get("success") is True and probe(FIRST) == "open", (answer, probe(FIRST)))
    check("the port is not open on the other interface", probe(SECOND) == "blocked",
          probe(SECOND))
    answer = control("rsyncd", "stop")
    check("a stop closes the port to the client",
          answer.get("success") is True and probe(FIRST) == "blocked", (answer, probe(FIRST)))
    control("rsyncd", "start")

    # Keep-or-revert: the change not kept reopens the first interface at
    # its deadline, also when the server is killed during the window.
    for killed in (False, True):
        what = " after kill -9 of the server" if killed else ""
        recorded = zone_state()
        change = request("webapi/interface-change", {"interface": "qs1", "keep_seconds": 5})
        data = change.get("data") or {}
        moved = probe(FIRST) == "blocked" and probe(SECOND) == "open"
        check("moving the target interface closes the first%s" % what, moved,
              (change, probe(FIRST), probe(SECOND)))
        if killed:
            pid = systemctl("show", "-p", "MainPID", "--value", "qiro-webapi")
            inside("kill", "-9", pid)
        deadline = data.get("deadline_ms", 0) / 1000.0
        took = wait_probe(FIRST, "open", max(0, deadline - time.time()) + 10)
        reopened = time.time() if took is not None else None
        check("the change not kept reopens the first interface at the deadline%s" % what,
              reopened is not None and reopened >= deadline - 0.2,
              "reopened at %s, deadline %s" % (reopened, deadline))
        if reopened is not None:
            print("# reopened %.0f ms after the deadline%s" % ((reopened - deadline) * 1000, what))
        wait_for_server()
        time.sleep(0.5)
        back = zone_state()
        check("the set-back restores exactly the recorded zone and default zone%s" % what,
              back == recorded, {"recorded": recorded, "now": back})
        reverts = [e for e in activity() if e.get("method") == "interface-change/revert"]
        check("the revert records what the firewall held after it%s" % what,
              bool(reverts) and (reverts[-1].get("request") or {}).get("firewall"), reverts[-1:])

    # The time server: the switch, then chrony stopped.
    for action, want in (("start", "served"), ("stop", "silent")):
        answer = control("ntpd-server", action)
        got = in_client(NTP_QUERY, FIRST)
        check("the NTP switch %s: the client's query is %s" % (action, want),
              answer.get("success") is True and got == want, (answer, got))
    control("ntpd-server", "start")
    systemctl("stop", "chrony")
    got = in_client(NTP_QUERY, FIRST)
    check("with chrony stopped the client gets no time", got == "silent", got)
    systemctl("start", "chrony")

    # firewalld refusing, then stopped: error answers, nothing half-applied.
    work = firewalld("/org/fedoraproject/FirewallD1/config", "org.fedoraproject.FirewallD1.config",
                     "getZoneByName", "s", "work")[1].split('"')[1]
    firewalld(work, "org.fedoraproject.FirewallD1.config.zone", "addInterface", "s", "qs1")
    before = read(ZONE_FILE), read(BASE + "/etc/qiroinfo.conf")
    answer = call("QIRO.Core.Service.Conf", "set", service_fw_target_interface="qs1")
    check("firewalld refusing the interface is an error answer",
          answer.get("success") is False, answer)
    check("a refused change leaves the zone and the setting as they were",
          (read(ZONE_FILE), read(BASE + "/etc/qiroinfo.conf")) == before and
          probe(FIRST) == "open", (before, read(ZONE_FILE), probe(FIRST)))
    log = inside("journalctl", "-u", "qiro-webapi", "-u", "qiro-webapi-firewall", "-n", "40",
                 "-o", "cat")[1]
    said = [line for line in log.splitlines() if "firewalld" in line]
    check("the log names firewalld's error", any("ZONE_CONFLICT" in line for line in said), log)
    if said:
        print("# " + said[-1])
    firewalld(work, "org.fedoraproject.FirewallD1.config.zone", "removeInterface", "s", "qs1")
    systemctl("stop", "firewalld")
    answer = call("QIRO.Core.Service.Conf", "set", service_fw_target_interface="qs1")
    check("a change with firewalld stopped is an error answer and changes nothing",
          answer.get("success") is False and
          (read(ZONE_FILE), read(BASE + "/etc/qiroinfo.conf")) == before, answer)
    answer = control("rsyncd", "stop")
    check("a stop with firewalld stopped answers the failure", answer.get("success") is False,
          answer)
    systemctl("start", "firewalld")


DEFAULTS = ROOT + "/etc/default/qiro-webapi"
registry = read(BASE + "/usr/qiro/services.json")
defaults_before = read(DEFAULTS)
backends_before = read(BASE + "/etc/backends.conf")
try:
    main()
finally:
    if registry is not None:
        write(BASE + "/usr/qiro/services.json", registry)
    if defaults_before is not None:
        with open(DEFAULTS, "w") as f:
            f.write(defaults_before)
    subprocess.run(["ip", "netns", "del", CLIENT], stderr=subprocess.DEVNULL)
    for n in (0, 1):
        subprocess.run(["ip", "link", "del", "qs%d" % n], stderr=subprocess.DEVNULL)
    inside("systemctl", "stop", "qiro-test-listener")
    try:
        os.unlink(BASE + "/etc/backends.conf")
    except FileNotFoundError:
        pass
    if backends_before is not None:
        write(BASE + "/etc/backends.conf", backends_before)
    try:
        os.unlink(ROOT + "/etc/firewalld/services/qiro-test2.xml")  # when a check stopped early
    except FileNotFoundError:
        pass
    fwcmd("--set-default-zone=public")
    fwcmd("--permanent", "--zone=public", "--remove-port=%d/tcp" % PAGE)
    fwcmd("--reload")
    systemctl("enable", "--now", "vsftpd")
    restart_server()
finish()
