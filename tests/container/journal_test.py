"""Under systemd the server's lines reach the journal once each, with their
priority and without a time stamp of the server's own: its access lines
through standard error with a "<N>" prefix, the modules' lines through the
system log alone."""
import json
import re
import time

from client import call, check, finish, inside, wait_for_server

wait_for_server()
# Only what is logged from here on: other tests use the server too.
status, out = inside("journalctl", "-u", "qiro-webapi", "-n", "1", "--show-cursor", "--no-pager")
cursor = out.rsplit("-- cursor: ", 1)[-1].strip() if "-- cursor: " in out else ""
answer = call("QIRO.Core.Service.Conf", "set", service_fw_target_interface="nosuch9")
check("the refused interface is answered 2502", answer.get("error", {}).get("code") == 2502, answer)


def entries():
    after = ["--after-cursor=" + cursor] if cursor else []
    status, out = inside("journalctl", "-u", "qiro-webapi", "-o", "json", "--no-pager", *after)
    found = []
    for line in out.splitlines():
        try:
            found.append(json.loads(line))
        except ValueError:
            pass
    return found


# journald may take a moment to write what it was sent.
module, access = [], []
deadline = time.time() + 10
while time.time() < deadline:
    logged = entries()
    module = [e for e in logged if "interface not found [nosuch9]" in str(e.get("MESSAGE"))]
    access = [e for e in logged if str(e.get("MESSAGE", "")).startswith("access ") and
              'method="set"' in str(e.get("MESSAGE"))]
    if module and access:
        break
    time.sleep(0.2)

check("the module's line is in the journal once", len(module) == 1,
      [e.get("MESSAGE") for e in module])
check("the module's line has its priority (notice) and the program's name",
      len(module) == 1 and module[0].get("PRIORITY") == "5" and
      module[0].get("SYSLOG_IDENTIFIER") == "qiro-webapi",
      [(e.get("PRIORITY"), e.get("SYSLOG_IDENTIFIER")) for e in module])
check("the access line is in the journal once, as information", len(access) == 1 and
      access[0].get("PRIORITY") == "6", [(e.get("MESSAGE"), e.get("PRIORITY")) for e in access])
stamped = [e.get("MESSAGE") for e in entries()
           if re.match(r"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z ", str(e.get("MESSAGE", "")))]
check("no line carries a time stamp of the server's own", not stamped, stamped[:3])
finish()
