"""What the service's user may do on the installed package, as README's
security notes list it: it writes only its state folder (no file or folder
that a root daemon reads), reads no password database, holds no
capability, and polkit gives it only the actions the package's rule names."""
import os

from client import ROOT, check, finish, inside, wait_for_server

USER = "_qiro-webapi"
# Trees a service may write as anyone may (or that are the kernel's).
SHARED = ("/proc", "/sys", "/dev", "/run", "/tmp", "/var/tmp")
# The server's own TLS key, which only the server reads.
OWN = ("/etc/qiro-webapi/tls/key.pem",)


def really_writable(lines):
    """The paths of find's output that the user may write for real: a link
    counts by its target, and one into a shared tree (a masked unit's link
    to /dev/null, /var/lock) is not the user's."""
    found = []
    for path in lines:
        if not path or path.startswith("find:") or path in OWN:
            continue
        if os.path.islink(ROOT + path):
            target = os.path.normpath(os.path.join(os.path.dirname(path), os.readlink(ROOT + path)))
            if any(target == t or target.startswith(t + "/") for t in SHARED):
                continue
        found.append(path)
    return found


wait_for_server()

# Every path outside the kernel's and the temporary file systems that the
# service's user may write: its state folder alone.
status, out = inside(
    "runuser", "-u", USER, "--", "find", "/", "-xdev",
    "(", "-path", "/proc", "-o", "-path", "/sys", "-o", "-path", "/dev", "-o", "-path", "/run",
    "-o", "-path", "/tmp", "-o", "-path", "/var/tmp", "-o", "-path", "/var/lib/qiro-webapi", ")",
    "-prune", "-o", "-writable", "-not", "-perm", "-1000", "-print", timeout=120)
writable = really_writable(out.splitlines())
check("the service's user may write nothing outside /var/lib/qiro-webapi but its own key",
      not writable, "\n".join(writable[:20]))
status, out = inside("runuser", "-u", USER, "--", "find", "/run", "-xdev", "-writable",
                     "-not", "-type", "s", "-not", "-perm", "-1000", "-print", timeout=60)
writable = really_writable(out.splitlines())
check("nor anything in /run but sockets it is given", not writable, "\n".join(writable[:20]))
status, _ = inside("runuser", "-u", USER, "--", "cat", "/etc/shadow")
check("the service's user cannot read /etc/shadow", status != 0)

# The running server holds no capability and cannot gain one.
_, pid = inside("systemctl", "show", "-P", "MainPID", "qiro-webapi")
_, status_text = inside("cat", "/proc/%s/status" % pid.strip())
caps = {line.split(":")[0]: line.split(":")[1].strip() for line in status_text.splitlines()
        if line.startswith("Cap")}
check("the server holds no capability",
      all(int(caps.get(k, "1"), 16) == 0 for k in ("CapEff", "CapPrm", "CapBnd", "CapAmb")), caps)
check("and runs with no new privileges", "NoNewPrivs:\t1" in status_text, status_text[-400:])

# polkit: the actions the package's rule grants, and a few it must not.
GRANTED = ["org.fedoraproject.FirewallD1.info", "org.fedoraproject.FirewallD1.config.info"]
REFUSED = ["org.fedoraproject.FirewallD1.all", "org.fedoraproject.FirewallD1.config",
           "org.fedoraproject.FirewallD1.direct", "org.fedoraproject.FirewallD1.policies",
           "org.freedesktop.systemd1.manage-unit-files", "org.freedesktop.systemd1.reload-daemon",
           "org.freedesktop.login1.power-off"]
for action in GRANTED + REFUSED:
    status, out = inside("pkcheck", "--action-id", action, "--process", pid.strip())
    if "does not exist" in out or "No action with" in out:
        continue  # not installed here (firewalld's actions come with firewalld)
    check("polkit %s %s to the server" % ("grants" if action in GRANTED else "refuses", action),
          (status == 0) == (action in GRANTED), out)
finish()
