"""Sign-in with a Unix account on the installed package: the machine's own
users and groups, checked through PAM by the package's socket-activated
helper, with nothing done as root after installation but making the users.
alice is in sudo (an administrator), bob in qiro-webapi-viewers (a viewer),
carol in neither, dave is locked and erin's account has expired."""
import json
import threading
import time
import urllib.error
import urllib.request

from client import URL, check, finish, inside, systemctl, wait_for_server

PASSWORDS = {"alice": "alice-pw-1", "bob": "bob-pw-2", "carol": "carol-pw-3",
             "dave": "dave-pw-4", "erin": "erin-pw-5"}


def http(method, path, body=None, token=None, timeout=30):
    """(status, JSON answer) of one request, errors included."""
    data = None if body is None else json.dumps(body).encode()
    headers = {"Content-Type": "application/json"} if data is not None else {}
    if token:
        headers["Authorization"] = "Bearer " + token
    ask = urllib.request.Request(URL + path, data=data, headers=headers, method=method)
    try:
        with urllib.request.urlopen(ask, timeout=timeout) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")


def sign_in(user, password):
    return http("POST", "webapi/session", {"user": user, "password": password})


wait_for_server()
check("the sign-in helper's socket is listening",
      systemctl("is-active", "qiro-webapi-auth.socket") == "active",
      systemctl("status", "--no-pager", "qiro-webapi-auth.socket"))
inside("useradd", "-G", "sudo", "alice", check=True)
inside("useradd", "-G", "qiro-webapi-viewers", "bob", check=True)
inside("useradd", "carol", check=True)
inside("useradd", "-G", "sudo", "dave", check=True)
inside("useradd", "-G", "sudo", "erin", check=True)
for user, password in PASSWORDS.items():
    inside("sh", "-c", "echo '%s:%s' | chpasswd" % (user, password), check=True)
inside("usermod", "-L", "dave", check=True)
inside("chage", "-E", "1", "erin", check=True)

CASES = [
    ("alice", PASSWORDS["alice"], 200, "admin"),
    ("bob", PASSWORDS["bob"], 200, "viewer"),
    ("carol", PASSWORDS["carol"], 403, "carol may not use this server"),
    ("alice", "not-her-password", 401, "wrong user name or password"),
    ("nosuchuser", "x", 401, "wrong user name or password"),
    ("dave", PASSWORDS["dave"], 401, "wrong user name or password"),
    ("erin", PASSWORDS["erin"], 403, "the account erin cannot sign in"),
]
tokens = {}
for user, password, status, expected in CASES:
    started = time.monotonic()
    got, answer = sign_in(user, password)
    took = time.monotonic() - started
    if status == 200:
        data = answer.get("data") or {}
        ok = got == 200 and data.get("role") == expected and data.get("user") == user
        if ok:
            tokens[user] = data["token"]
    else:
        detail = ((answer or {}).get("error") or {}).get("detail") or ""
        ok = got == status and expected in detail
    check("%s signs in as %s" % (user, expected) if status == 200
          else "%s with %s is refused %d" % (user, "the right password" if password ==
                                              PASSWORDS.get(user) else "a wrong one", status),
          ok, "%d %s" % (got, answer))
    if status == 401:
        check("a refusal of %s's password takes its constant delay" % user, took >= 1.9,
              "%.2f s" % took)

journal = inside("journalctl", "--no-pager", "-o", "cat", "-b")[1]
check("no password reaches the journal",
      not any(p in journal for p in PASSWORDS.values()) and "not-her-password" not in journal,
      journal[-2000:])

# alice stops a service and the record names her; bob may look, not change.
stop = {"api": "QIRO.Core.Service", "version": 1, "method": "control",
        "params": {"service": [{"service_id": "ftpd", "action": "stop"}]}}
if "alice" in tokens and "bob" in tokens:
    got, answer = http("POST", "webapi", stop, tokens["bob"])
    check("bob's stop is refused", got == 403, "%d %s" % (got, answer))
    got, answer = http("POST", "webapi", stop, tokens["alice"])
    check("alice stops vsftpd", got == 200 and answer.get("success") is True, answer)
    inside("systemctl", "start", "vsftpd")
    got, answer = http("GET", "webapi/activity?limit=5", token=tokens["bob"])
    entries = (answer.get("data") or {}).get("entries") or []
    check("the activity record says alice stopped it",
          any(e.get("user") == "alice" and e.get("outcome") == "success" for e in entries), entries)
    check("and that bob tried",
          any(e.get("user") == "bob" and e.get("outcome") == "refused" for e in entries), entries)
    got, answer = http("GET", "webapi/sessions", token=tokens["alice"])
    users = sorted(s.get("user") or "" for s in (answer.get("data") or {}).get("sessions", []))
    check("alice lists the sessions of alice and bob", users == ["alice", "bob"], answer)

# Guessing is bounded per address: a burst of wrong passwords meets 429.
statuses = []
threads = [threading.Thread(target=lambda: statuses.append(sign_in("alice", "guess")[0]))
           for _ in range(14)]
for t in threads:
    t.start()
for t in threads:
    t.join()
check("a burst of guesses is refused by the rate limit, never signed in",
      429 in statuses and 200 not in statuses, statuses)

# Leaving the administrators' group ends alice's session at the next review.
if "alice" in tokens:
    inside("gpasswd", "-d", "alice", "sudo", check=True)
    ended = False
    deadline = time.monotonic() + 45
    while time.monotonic() < deadline and not ended:
        ended = http("GET", "webapi/session", token=tokens["alice"])[0] == 401
        time.sleep(1)
    check("alice's session ends once she has left the sudo group", ended)
finish()
