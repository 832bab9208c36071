"""What an operator of several machines uses, against the package's server
on a booted system: a unit that failed and that the registry does not name
is listed at /host/failed-units (the page's notice), call --url reaches the
server and exits by the answer's class, and the metrics have the machine."""
import json
import os
import urllib.request

from client import APPLIANCE, ROOT, URL, check, finish, inside, request, token, wait_for_server

wait_for_server()

# A unit that fails, outside the registry.
UNIT = "qiro-test-broken.service"
with open(ROOT + "/etc/systemd/system/" + UNIT, "w") as f:
    f.write("[Service]\nType=oneshot\nExecStart=/bin/false\n")
inside("systemctl", "daemon-reload")
inside("systemctl", "start", UNIT)
try:
    answer = request("host/failed-units")
    units = (answer.get("data") or {}).get("units")
    check("a failed unit outside the registry is listed at /host/failed-units",
          answer.get("success") is True and UNIT in (units or []), answer)
    with open(ROOT + APPLIANCE + "/usr/qiro/services.json") as f:
        registry = {entry.get("unit") for entry in json.load(f)}
    check("the registry's own units are not", not registry.intersection(units or []), units)
finally:
    inside("systemctl", "reset-failed", UNIT)
    os.unlink(ROOT + "/etc/systemd/system/" + UNIT)
    inside("systemctl", "daemon-reload")

# The command line over HTTP, as root (who may read the token file).
token_file = APPLIANCE + "/etc/webapi.token"
status, out = inside("qiro-webapi", "call", "--url", "http://127.0.0.1:5080/", "--token-file",
                     token_file, "QIRO.Core.Service.Conf", "1", "get")
check("call --url answers as the local call", status == 0 and '"success":true' in out, (status, out))
status, out = inside("qiro-webapi", "call", "--url", "http://127.0.0.1:5080/", "--token-file",
                     token_file, "QIRO.Core.Service.Log", "1", "get", "service_id=nosuch")
check("a bad parameter exits 65 (EX_DATAERR)", status == 65, (status, out))
status, out = inside("qiro-webapi", "call", "--url", "http://127.0.0.1:1/", "--token-file",
                     token_file, "QIRO.Core.Service.Conf", "1", "get")
check("a server that cannot be reached exits 69 (EX_UNAVAILABLE)", status == 69, (status, out))

ask = urllib.request.Request(URL + "metrics", headers={"Authorization": "Bearer " + token()})
with urllib.request.urlopen(ask, timeout=30) as r:
    metrics = r.read().decode()
machine_id = open(ROOT + "/etc/machine-id").read().strip()
check("the metrics name the machine", 'qiro_machine_info{' in metrics and machine_id in metrics,
      [line for line in metrics.splitlines() if "machine_info" in line])
check("they list only services the API lists (no uninstalled smbd)",
      'qiro_service_up{service="samba"}' not in metrics and 'qiro_service_up{service="ssh-shell"}' in metrics,
      [line for line in metrics.splitlines() if line.startswith("qiro_service_up")])
finish()
