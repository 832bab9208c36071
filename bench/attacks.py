#!/usr/bin/env python3
"""The attack run of the README's security notes, against one build.

    bench/attacks.py [BUILD_DIR] [ATTACK...]     (default build; all attacks)

Starts `qiro-webapi serve` on a fresh copy of the sample appliance for each
attack, on loopback, and prints one line of figures per attack:

  batch     16 viewers at once, each a batch of 64 listings of 1,024 services
            with every additional member: answer size, time, the server's
            resident memory idle, at its peak and 5 s after
  refusals  5 admin changes, then REFUSALS (default 10000) refused viewer
            calls of 1 MB each: admin entries still in /webapi/activity
  signin    5 s of pipelined sign-in guesses without a token on 8
            connections: answers a second by status, log bytes written
  streams   1,000 event streams that never read (16 from each of 63
            addresses), then 200 refused 1 MB viewer calls: resident memory,
            streams still open
  fifo      a FIFO in the page folder asked for 3 times: seconds to answer
  hold      one address opens 4,200 connections and 4,200 event streams;
            what another address's Conf get gets meanwhile
  logget    one Log get at a time, 100 of them: CPU of each (the connection
            lookup; TIME-WAIT sockets on the machine make it cost more)
  loggets   16 viewers at once, each a batch of 64 Log gets: how many ran,
            the server's CPU for all, another client's Conf get latency
  activity  full activity files (3 generations of 1 MiB, both files): CPU of
            a limit=500 read, resident memory with 16 readers at once
  networks  16 addresses of one /24 open 256 connections each; what a 17th
            address of that /24 and one of another /24 get for a Conf get
  signinall 5 s of pipelined sign-in guesses from 64 addresses, each on its
            own connection: guesses a second that reach the code's check
  follow    one address opens 32 followed logs; what another address's
            follow gets
  logsignout a signed-in page follows a log, signs out: is the stream still
            open 2 s after
  audit     a viewer's refused stop of sshd: what the refusals' record says
"""
import json
import os
import resource
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def rss_kib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


class Server:
    def __init__(self, build, extra=(), web=None):
        self.dir = tempfile.mkdtemp(prefix="qiro-attack-")
        self.root = os.path.join(self.dir, "root")
        shutil.copytree(os.path.join(SOURCE, "examples", "appliance"), self.root, symlinks=True)
        self.log_path = os.path.join(self.dir, "server.log")
        args = [os.path.join(build, "bin", "qiro-webapi"), "serve", "--root", self.root,
                "--listen", "127.0.0.1:0"] + list(extra)
        if web:
            args += ["--web-dir", web]
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.log)
        first = self.proc.stdout.readline().decode()
        m = re.search(r"http://127\.0\.0\.1:(\d+)/#code=([0-9a-f]+)", first)
        if not m:
            raise SystemExit("server did not start: " + first + open(self.log_path).read())
        self.port = int(m.group(1))
        self.code = m.group(2)
        self.admin = open(os.path.join(self.root, "etc/webapi.token")).read().strip()
        self.viewer = open(os.path.join(self.root, "etc/webapi-viewer.token")).read().strip()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port))

    def request(self, method, path, token=None, body=b"", timeout=60):
        """One request on a fresh connection: (status, body bytes)."""
        with self.connect() as s:
            s.settimeout(timeout)
            head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            if token:
                head += f"Authorization: Bearer {token}\r\n"
            if body:
                head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
            s.sendall(head.encode() + b"\r\n" + body)
            data = b""
            while True:
                try:
                    chunk = s.recv(1 << 20)
                except socket.timeout:
                    return -1, data
                if not chunk:
                    break
                data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        status = int(head[9:12]) if head.startswith(b"HTTP/1.1 ") else -1
        return status, rest


def set_interface(name):
    return json.dumps({"api": "QIRO.Core.Service.Conf", "version": 1, "method": "set",
                       "params": {"service_fw_target_interface": name}}).encode()


def refused_body():
    return json.dumps({"api": "QIRO.Core.Service", "version": 1, "method": "control",
                       "params": {"service": [{"service_id": "ftpd", "action": "start"}],
                                  "pad": "x" * 1000000}}).encode()


def attack_batch(build):
    server = Server(build)
    try:
        time.sleep(1)
        idle = rss_kib(server.proc.pid)
        ids = ["ftpd" if i % 2 else "sshd" for i in range(1024)]
        call = {"api": "QIRO.Core.Service", "version": 1, "method": "get",
                "params": {"service_id": ids, "additional": ["status", "allow_control", "port_info"]}}
        body = json.dumps([call] * 64).encode()
        sizes, peak = [], [idle]
        done = threading.Event()

        def watch():
            while not done.is_set():
                peak.append(rss_kib(server.proc.pid))
                time.sleep(0.02)

        def one():
            status, answer = server.request("POST", "/webapi", server.viewer, body, timeout=120)
            sizes.append(len(answer))

        watcher = threading.Thread(target=watch)
        watcher.start()
        started = time.time()
        clients = [threading.Thread(target=one) for _ in range(16)]
        for c in clients:
            c.start()
        for c in clients:
            c.join()
        took = time.time() - started
        done.set()
        watcher.join()
        time.sleep(5)
        after = rss_kib(server.proc.pid)
        print(f"batch: asked {len(body)} B x16; answer {max(sizes)} B; {took:.1f} s for all 16; "
              f"resident idle {idle // 1024} MiB, peak {max(peak) // 1024} MiB, "
              f"5 s after {after // 1024} MiB ({after / idle:.1f}x idle)")
    finally:
        server.stop()


def attack_refusals(build):
    count = int(os.environ.get("REFUSALS", "10000"))
    server = Server(build)
    try:
        for i in range(5):
            server.request("POST", "/webapi", server.admin, set_interface("eth0" if i % 2 else "eth1"))
        body = refused_body()
        lock = threading.Lock()
        left = [count]

        def worker():
            with server.connect() as s:
                head = (f"POST /webapi HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer "
                        f"{server.viewer}\r\nContent-Type: application/json\r\n"
                        f"Content-Length: {len(body)}\r\n\r\n").encode()
                reader = s.makefile("rb")
                while True:
                    with lock:
                        if left[0] == 0:
                            return
                        left[0] -= 1
                    s.sendall(head + body)
                    length = 0
                    while True:
                        line = reader.readline()
                        if line.lower().startswith(b"content-length:"):
                            length = int(line.split(b":")[1])
                        if line in (b"\r\n", b""):
                            break
                    reader.read(length)

        started = time.time()
        threads = [threading.Thread(target=worker) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.time() - started
        # Every entry of every file, whatever a reader's limit shows.
        admin = 0
        for name in os.listdir(os.path.join(server.root, "var/log")):
            if name.startswith("webapi-activity") and not name.endswith(".lock"):
                with open(os.path.join(server.root, "var/log", name), "rb") as f:
                    admin += sum(1 for line in f if b'"role":"admin"' in line)
        sizes = sum(os.path.getsize(os.path.join(server.root, "var/log", f))
                    for f in os.listdir(os.path.join(server.root, "var/log"))
                    if f.startswith("webapi-activity"))
        status, answer = server.request("GET", "/webapi/activity?limit=500", server.admin)
        shown = sum(1 for e in json.loads(answer)["data"]["entries"] if e.get("role") == "admin")
        print(f"refusals: {count} refused 1 MB calls in {took:.1f} s; admin entries in the files "
              f"5 -> {admin}, among the newest 500 read {shown}; activity files {sizes // 1024} KiB")
    finally:
        server.stop()


def attack_signin(build):
    server = Server(build)
    try:
        body = b'{"code":"00"}'
        one = (f"POST /webapi/session HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json"
               f"\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body
        counts = {}
        lock = threading.Lock()
        stop_at = time.time() + 5

        def worker():
            mine = {}
            with server.connect() as s:
                buffer = b""
                while time.time() < stop_at:
                    s.sendall(one * 64)
                    got = 0
                    while got < 64:
                        chunk = s.recv(1 << 16)
                        if not chunk:
                            return
                        buffer += chunk
                        while True:
                            end = buffer.find(b"\r\n\r\n")
                            if end < 0:
                                break
                            head = buffer[:end]
                            m = re.search(rb"(?i)content-length: *(\d+)", head)
                            length = int(m.group(1)) if m else 0
                            if len(buffer) < end + 4 + length:
                                break
                            status = int(head[9:12])
                            mine[status] = mine.get(status, 0) + 1
                            buffer = buffer[end + 4 + length:]
                            got += 1
            with lock:
                for k, v in mine.items():
                    counts[k] = counts.get(k, 0) + v

        before = os.path.getsize(server.log_path)
        threads = [threading.Thread(target=worker) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        time.sleep(1.5)
        logged = os.path.getsize(server.log_path) - before
        total = sum(counts.values())
        shown = ", ".join(f"{k}: {v // 5}/s" for k, v in sorted(counts.items()))
        print(f"signin: {total // 5} guesses/s answered ({shown}); log {logged // 1024} KiB in 5 s")
    finally:
        server.stop()


def attack_streams(build):
    server = Server(build)
    try:
        streams = []
        for i in range(1000):
            # 16 from each of 63 loopback addresses: an address's bound.
            s = socket.socket()
            s.bind((f"127.0.1.{i // 16 + 1}", 0))
            s.connect(("127.0.0.1", server.port))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(f"GET /webapi/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer "
                      f"{server.viewer}\r\n\r\n".encode())
            streams.append(s)
        time.sleep(1)
        # Those the server refused (503, or closed at once) are let go.
        kept = []
        for s in streams:
            try:
                head = s.recv(12, socket.MSG_DONTWAIT)
            except BlockingIOError:
                head = b""
            if head.startswith(b"HTTP/1.1 200"):
                kept.append(s)
            else:
                s.close()
        streams = kept
        idle = rss_kib(server.proc.pid)
        body = refused_body()
        for _ in range(200):
            server.request("POST", "/webapi", server.viewer, body)
        time.sleep(2)
        after = rss_kib(server.proc.pid)
        status, metrics = server.request("GET", "/metrics", server.admin)
        m = re.search(rb"\nqiro_http_event_streams (\d+)", metrics)
        open_now = int(m.group(1)) if m else -1
        print(f"streams: 1000 streams asked, {len(streams)} opened, never read; 200 refused 1 MB "
              f"calls: resident {idle // 1024} MiB -> {after // 1024} MiB; streams open {open_now}")
        for s in streams:
            s.close()
    finally:
        server.stop()


def attack_fifo(build):
    web = tempfile.mkdtemp(prefix="qiro-attack-web-")
    shutil.rmtree(web)
    shutil.copytree(os.path.join(SOURCE, "web"), web)
    os.mkfifo(os.path.join(web, "stuck.html"))
    server = Server(build, web=web)
    try:
        times = []
        for _ in range(3):
            started = time.time()
            status, _ = server.request("GET", "/stuck.html", timeout=3)
            times.append(f"{status} in {time.time() - started:.2f} s" if status > 0 else "no answer in 3 s")
        status, _ = server.request("GET", "/", timeout=3)
        print(f"fifo: {'; '.join(times)}; the page then: {status if status > 0 else 'no answer'}")
    finally:
        server.stop()
        shutil.rmtree(web, ignore_errors=True)


def attack_hold(build):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    server = Server(build)
    conf = (b"GET /webapi?api=QIRO.Core.Service.Conf&version=1&method=get HTTP/1.1\r\n"
            b"Host: 127.0.0.1\r\nAuthorization: Bearer " + server.admin.encode() + b"\r\n\r\n")

    def other_address():
        s = socket.socket()
        s.bind(("127.0.0.2", 0))
        s.settimeout(5)
        s.connect(("127.0.0.1", server.port))
        s.sendall(conf)
        try:
            return s.recv(64).split(b" ")[1].decode()
        except (socket.timeout, IndexError):
            return "no answer"
        finally:
            s.close()

    try:
        results = []
        for kind in ("connections", "streams"):
            held = []
            for _ in range(4200):
                try:
                    s = server.connect()
                except OSError:
                    break
                if kind == "streams":
                    s.sendall(f"GET /webapi/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: "
                              f"Bearer {server.viewer}\r\n\r\n".encode())
                held.append(s)
            time.sleep(1)
            results.append(f"{len(held)} {kind} held, another address's Conf get: {other_address()}")
            for s in held:
                s.close()
            time.sleep(1)
        print("hold: " + "; ".join(results))
    finally:
        server.stop()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def median(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 2] if ordered else float("nan")


def attack_logget(build):
    server = Server(build)
    try:
        call = {"api": "QIRO.Core.Service.Log", "version": 1, "method": "get",
                "params": {"service_id": "rsyncd", "lines": 500}}
        body = json.dumps(call).encode()
        time.sleep(0.5)
        before = cpu_seconds(server.proc.pid)
        for _ in range(100):
            server.request("POST", "/webapi", server.viewer, body)
        tcp = subprocess.run(["ss", "-s"], capture_output=True, text=True).stdout.splitlines()
        print(f"logget: {(cpu_seconds(server.proc.pid) - before) * 10:.1f} ms of CPU a Log get "
              f"(mean of 100; {next((l for l in tcp if l.startswith('TCP:')), '').strip()})")
    finally:
        server.stop()


def attack_loggets(build):
    server = Server(build)
    try:
        call = {"api": "QIRO.Core.Service.Log", "version": 1, "method": "get",
                "params": {"service_id": "rsyncd", "lines": 500}}
        body = json.dumps([call] * 64).encode()
        conf = "/webapi?api=QIRO.Core.Service.Conf&version=1&method=get"
        time.sleep(1)
        quiet = []
        for _ in range(20):
            started = time.time()
            server.request("GET", conf, server.admin)
            quiet.append((time.time() - started) * 1000)
        ran = []
        done = threading.Event()
        busy = []

        def other():
            while not done.is_set():
                started = time.time()
                server.request("GET", conf, server.admin)
                busy.append((time.time() - started) * 1000)

        def one():
            for _ in range(4):
                status, answer = server.request("POST", "/webapi", server.viewer, body, timeout=120)
                try:
                    ran.append(sum(1 for a in json.loads(answer) if a.get("success")))
                except ValueError:
                    ran.append(-1)

        before = cpu_seconds(server.proc.pid)
        watcher = threading.Thread(target=other)
        watcher.start()
        started = time.time()
        clients = [threading.Thread(target=one) for _ in range(16)]
        for c in clients:
            c.start()
        for c in clients:
            c.join()
        took = time.time() - started
        done.set()
        watcher.join()
        cpu = cpu_seconds(server.proc.pid) - before
        print(f"loggets: 64 batches of 64 Log gets (16 viewers x 4): {min(ran)}-{max(ran)} calls "
              f"ran a batch; server CPU {cpu:.2f} s in {took:.2f} s ({cpu / len(ran) * 1000:.0f} ms "
              f"a batch, {cpu / took:.1f} cores); another client's Conf get median "
              f"{median(quiet):.1f} ms quiet, {median(busy):.1f} ms meanwhile (max {max(busy):.0f})")
    finally:
        server.stop()


def fill_activity(root):
    log = os.path.join(root, "var", "log")
    os.makedirs(log, exist_ok=True)
    n = 0
    for name in ("webapi-activity.jsonl", "webapi-activity-refused.jsonl"):
        for suffix in ("", ".1", ".2"):
            lines = []
            size = 0
            while size < 1000000:
                entry = {"time": "2027-01-01T00:00:%02d.%03dZ" % (n // 1000 % 60, n % 1000),
                         "client": "127.0.0.1", "role": "admin", "api": "QIRO.Core.Service",
                         "version": 1, "method": "control", "failed": [], "outcome": "success",
                         "code": None, "request": {"service": [{"service_id": "ftpd",
                                                                "action": "start"}]}}
                line = json.dumps(entry, separators=(",", ":")) + "\n"
                lines.append(line)
                size += len(line)
                n += 1
            with open(os.path.join(log, name + suffix), "w") as f:
                f.write("".join(reversed(lines)))


def attack_activity(build):
    # The files are made before the server starts; it only reads them.
    server = Server(build)
    try:
        fill_activity(server.root)
        time.sleep(1)
        path = "/webapi/activity?limit=500"
        rounds = []
        for _ in range(5):
            before = cpu_seconds(server.proc.pid)
            for _ in range(20):
                server.request("GET", path, server.viewer)
            rounds.append((cpu_seconds(server.proc.pid) - before) / 20 * 1000)
        idle = rss_kib(server.proc.pid)
        peak = [idle]
        done = threading.Event()

        def watch():
            while not done.is_set():
                peak.append(rss_kib(server.proc.pid))
                time.sleep(0.01)

        def reader():
            for _ in range(10):
                server.request("GET", path, server.viewer)

        watcher = threading.Thread(target=watch)
        watcher.start()
        readers = [threading.Thread(target=reader) for _ in range(16)]
        for r in readers:
            r.start()
        for r in readers:
            r.join()
        done.set()
        watcher.join()
        print(f"activity: limit=500 costs {min(rounds):.1f}-{max(rounds):.1f} ms of CPU (mean of "
              f"20, 5 rounds); 16 readers: resident {idle // 1024} MiB idle, peak "
              f"{max(peak) // 1024} MiB")
    finally:
        server.stop()


def connect_from(server, source):
    s = socket.socket()
    s.bind((source, 0))
    s.connect(("127.0.0.1", server.port))
    return s


def read_status(s, timeout=5):
    s.settimeout(timeout)
    try:
        data = s.recv(4096)
        return data.split(b" ")[1].decode() if data.startswith(b"HTTP/1.1 ") else "closed"
    except (socket.timeout, OSError):
        return "no answer"


def attack_networks(build):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    server = Server(build)
    conf = (b"GET /webapi?api=QIRO.Core.Service.Conf&version=1&method=get HTTP/1.1\r\n"
            b"Host: 127.0.0.1\r\nAuthorization: Bearer " + server.admin.encode() + b"\r\n\r\n")
    held = []
    try:
        for a in range(1, 17):
            for _ in range(256):
                try:
                    held.append(connect_from(server, f"127.0.0.{a}"))
                except OSError:
                    break
        time.sleep(1)
        # Held connections that were refused have a 503 waiting; count the rest.
        refused = 0
        for s in held:
            s.setblocking(False)
            try:
                if s.recv(16, socket.MSG_PEEK):
                    refused += 1
            except BlockingIOError:
                pass
        results = []
        for source in ("127.0.0.17", "127.0.1.1"):
            s = connect_from(server, source)
            s.sendall(conf)
            results.append(f"{source}: {read_status(s)}")
            s.close()
        print(f"networks: 16 addresses of 127.0.0.0/24 x 256: {len(held) - refused} held, "
              f"{refused} refused; Conf get from " + ", ".join(results))
    finally:
        for s in held:
            s.close()
        server.stop()


def attack_signinall(build):
    server = Server(build)
    try:
        body = b'{"code":"00"}'
        one = (f"POST /webapi/session HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json"
               f"\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body
        counts = {}
        lock = threading.Lock()
        stop_at = time.time() + 5

        def worker(source):
            mine = {}
            with connect_from(server, source) as s:
                buffer = b""
                while time.time() < stop_at:
                    s.sendall(one * 16)
                    got = 0
                    while got < 16:
                        chunk = s.recv(1 << 16)
                        if not chunk:
                            return
                        buffer += chunk
                        while True:
                            end = buffer.find(b"\r\n\r\n")
                            if end < 0:
                                break
                            m = re.search(rb"(?i)content-length: *(\d+)", buffer[:end])
                            length = int(m.group(1)) if m else 0
                            if len(buffer) < end + 4 + length:
                                break
                            status = int(buffer[9:12])
                            mine[status] = mine.get(status, 0) + 1
                            buffer = buffer[end + 4 + length:]
                            got += 1
            with lock:
                for k, v in mine.items():
                    counts[k] = counts.get(k, 0) + v

        threads = [threading.Thread(target=worker, args=(f"127.0.3.{a}",)) for a in range(1, 65)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        shown = ", ".join(f"{k}: {v / 5:.0f}/s" for k, v in sorted(counts.items()))
        print(f"signinall: 64 addresses, 5 s: {counts.get(401, 0) / 5:.0f} guesses/s reach the "
              f"check ({shown})")
    finally:
        server.stop()


def open_follow(server, source, token):
    s = connect_from(server, source)
    s.sendall(f"GET /webapi/service-log?service_id=rsyncd HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              f"Authorization: Bearer {token}\r\n\r\n".encode())
    s.settimeout(5)
    text = b""
    while b"event: tail" not in text and b"event: error" not in text:
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        text += chunk
    return s, ("tail" if b"event: tail" in text else "error" if b"event: error" in text
               else "nothing")


def attack_follow(build):
    server = Server(build)
    held = []
    try:
        got = []
        for _ in range(32):
            s, first = open_follow(server, "127.0.0.1", server.viewer)
            held.append(s)
            got.append(first)
        s, other = open_follow(server, "127.0.0.2", server.viewer)
        held.append(s)
        print(f"follow: one address asks for 32: {got.count('tail')} followed, "
              f"{got.count('error')} refused; another address: {other}")
    finally:
        for s in held:
            s.close()
        server.stop()


def attack_logsignout(build):
    server = Server(build)
    try:
        status, answer = server.request("POST", "/webapi/session", None,
                                        json.dumps({"code": server.code}).encode())
        token = json.loads(answer)["data"]["token"]
        s, first = open_follow(server, "127.0.0.1", token)
        server.request("DELETE", "/webapi/session", token)
        s.settimeout(2)
        ended = False
        deadline = time.time() + 2
        while time.time() < deadline:
            try:
                if not s.recv(65536):
                    ended = True
                    break
            except socket.timeout:
                break
        print(f"logsignout: followed log ({first}) after DELETE /webapi/session: "
              f"{'closed' if ended else 'still open after 2 s'}")
        s.close()
    finally:
        server.stop()


def attack_audit(build):
    server = Server(build)
    try:
        call = {"api": "QIRO.Core.Service", "version": 1, "method": "control",
                "params": {"service": [{"service_id": "sshd", "action": "stop"}]}}
        status, _ = server.request("POST", "/webapi", server.viewer, json.dumps(call).encode())
        _, answer = server.request("GET", "/webapi/activity?kind=refusals&limit=1", server.admin)
        entry = json.loads(answer)["data"]["entries"][0]
        kept = {k: entry[k] for k in ("request", "params") if k in entry}
        print(f"audit: a viewer's stop of sshd answered {status}; the record keeps "
              f"{json.dumps(kept, separators=(',', ':'))}")
    finally:
        server.stop()


ATTACKS = {"batch": attack_batch, "refusals": attack_refusals, "signin": attack_signin,
           "streams": attack_streams, "fifo": attack_fifo,
           "hold": attack_hold, "logget": attack_logget, "loggets": attack_loggets, "activity": attack_activity,
           "networks": attack_networks, "signinall": attack_signinall, "follow": attack_follow,
           "logsignout": attack_logsignout, "audit": attack_audit}


def main():
    args = sys.argv[1:]
    build = args.pop(0) if args and args[0] not in ATTACKS else "build"
    for name in args or list(ATTACKS):
        ATTACKS[name](os.path.abspath(build))


if __name__ == "__main__":
    main()
