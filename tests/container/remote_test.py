"""The README's steps for reaching the server from another machine, as an
administrator follows them on the installed package: HTTPS on every address
with the certificate the installation made, the port opened in the machine's
firewall, the page opened by the machine's name from a client in a network
namespace of its own (joined to the container by a veth pair); then
`systemctl reload`, which reads the files again and never stops the server.
The package's settings are put back at the end."""
import json
import os
import re
import subprocess
import time

from client import APPLIANCE, ROOT, check, finish, inside, systemctl, wait_for_server

TLS = "/etc/qiro-webapi/tls"
DEFAULTS = "/etc/default/qiro-webapi"
HOSTS = APPLIANCE + "/etc/webapi-allowed-hosts"
PORT = 5443
CLIENT = "qiro-remote-client-%d" % os.getpid()
OURS, THEIRS = "203.0.113.1", "203.0.113.2"  # the container's end, the client's


def sh(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def curl(name, path, *extra, remote=False):
    """curl over HTTPS to `name`, resolved to loopback or (`remote`) from the
    client's namespace to the container's end of the veth pair, trusting the
    installation's certificate by the README's --cacert; (status, head, body)."""
    where = ["ip", "netns", "exec", CLIENT] if remote else []
    done = subprocess.run(
        where + ["curl", "-s", "--max-time", "5", "-D", "-", "--cacert", ROOT + TLS + "/cert.pem",
                 "--resolve", "%s:%d:%s" % (name, PORT, OURS if remote else "127.0.0.1"), *extra,
                 "https://%s:%d%s" % (name, PORT, path)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    text = done.stdout.decode(errors="replace")
    head, _, body = text.partition("\r\n\r\n")
    match = re.match(r"HTTP/[0-9.]+ ([0-9]+)", head)
    return (int(match.group(1)) if match else done.returncode), head, body


def journal_since(cursor):
    after = ["--after-cursor=" + cursor] if cursor else []
    return inside("journalctl", "-u", "qiro-webapi", "-o", "cat", "--no-pager", *after)[1]


def cursor_now():
    out = inside("journalctl", "-u", "qiro-webapi", "-n", "1", "--show-cursor", "--no-pager")[1]
    return out.rsplit("-- cursor: ", 1)[-1].strip() if "-- cursor: " in out else ""


def wait_journal(cursor, pattern, seconds=10):
    deadline = time.time() + seconds
    while True:
        found = re.search(pattern, journal_since(cursor))
        if found or time.time() > deadline:
            return found
        time.sleep(0.2)


wait_for_server()
name = inside("hostname")[1]
key_mode = inside("stat", "-c", "%a %U", TLS + "/key.pem")[1]
check("the key is the service's user's alone", key_mode == "600 _qiro-webapi", key_mode)
san = subprocess.run(["openssl", "x509", "-in", ROOT + TLS + "/cert.pem", "-noout", "-ext",
                      "subjectAltName"], stdout=subprocess.PIPE).stdout.decode()
check("the certificate names the machine", "DNS:" + name in san, san)

with open(ROOT + DEFAULTS) as f:
    package_defaults = f.read()
options = ('--listen 0.0.0.0:%d --allow-host %s --tls-cert %s/cert.pem --tls-key %s/key.pem'
           % (PORT, name, TLS, TLS))
firewalld = inside("systemctl", "is-active", "firewalld")[1] == "active"
try:
    sh("ip", "netns", "add", CLIENT)
    sh("ip", "link", "add", "qr0", "type", "veth", "peer", "name", "qrc0", "netns", CLIENT)
    sh("ip", "addr", "add", OURS + "/24", "dev", "qr0")
    sh("ip", "link", "set", "qr0", "up")
    sh("ip", "-n", CLIENT, "addr", "add", THEIRS + "/24", "dev", "qrc0")
    sh("ip", "-n", CLIENT, "link", "set", "qrc0", "up")
    # The README's port step, on the machine's firewall.
    if firewalld:
        inside("firewall-cmd", "--permanent", "--add-port=%d/tcp" % PORT, check=True)
        inside("firewall-cmd", "--reload", check=True)
    with open(ROOT + DEFAULTS, "a") as f:
        f.write('QIRO_WEBAPI_OPTIONS="%s"\n' % options)
    cursor = cursor_now()
    systemctl("restart", "qiro-webapi")
    started = wait_journal(cursor, r"on (https://[^/]+)/#code=([0-9a-f]+)")
    check("the sign-in address names the machine",
          started is not None and started.group(1) == "https://%s:%d" % (name, PORT),
          started.group(0) if started else journal_since(cursor))
    if started:
        status, _, body = curl(name, "/", remote=True)
        check("another machine opens the page by the machine's name over HTTPS",
              status == 200 and "<html" in body, (status, body[:200]))
        status, head, body = curl(name, "/webapi/session", "-H", "Content-Type: application/json",
                                  "--data", json.dumps({"code": started.group(2)}), remote=True)
        check("its code signs in from there, the certificate trusted by --cacert",
              status == 200 and '"success":true' in body, (status, body))
        check("the answer tells the browser to keep to HTTPS",
              "\r\nStrict-Transport-Security: max-age=" in head, head)

    # A reload reads the files again and serves on.
    pid = systemctl("show", "-p", "MainPID", "--value", "qiro-webapi")
    status, _, _ = curl("other.example.test", "/", "-k")
    check("a name not allowed is answered 421", status == 421, status)
    with open(ROOT + HOSTS, "w") as f:
        f.write("other.example.test\n")
    cursor = cursor_now()
    systemctl("reload", "qiro-webapi")
    said = wait_journal(cursor, r"reload: changed allowed host names of .*other\.example\.test")
    check("systemctl reload reads the allowed host names and says so", said is not None,
          journal_since(cursor))
    status, _, _ = curl("other.example.test", "/", "-k")
    check("the name added is answered", status == 200, status)
    inside("chmod", "0640", TLS + "/key.pem")
    cursor = cursor_now()
    systemctl("reload", "qiro-webapi")
    said = wait_journal(cursor, r"reload: .*key.pem is readable by group or others \(mode 0640\)")
    check("a key a group may read is refused on reload, naming it", said is not None,
          journal_since(cursor))
    inside("chmod", "0600", TLS + "/key.pem")
    status, _, _ = curl(name, "/")
    check("the server serves on, with the same process, after each reload",
          status == 200 and systemctl("is-active", "qiro-webapi") == "active" and
          systemctl("show", "-p", "MainPID", "--value", "qiro-webapi") == pid,
          (status, pid, systemctl("status", "--no-pager", "qiro-webapi")))
finally:
    subprocess.run(["ip", "netns", "delete", CLIENT], stderr=subprocess.DEVNULL)
    if firewalld:
        inside("firewall-cmd", "--permanent", "--remove-port=%d/tcp" % PORT)
        inside("firewall-cmd", "--reload")
    with open(ROOT + DEFAULTS, "w") as f:
        f.write(package_defaults)
    inside("rm", "-f", HOSTS)
    inside("chmod", "0600", TLS + "/key.pem")
    systemctl("restart", "qiro-webapi")
    wait_for_server()
finish()
