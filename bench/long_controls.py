#!/usr/bin/env python3
"""Listings and Conf gets while long starts run, against the built server.

    bench/long_controls.py [--server BUILD/bin/qiro-webapi] [--fake BUILD/bin/fake_systemd]
                           [--starts 8] [--start-ms 12000] [--cpu 0]

Makes a private bus (dbus-daemon) with the fake systemd on it, a root whose
registry entries are all systemd units of that fake (the fixture's, each
NAME.service; ftpd's start takes --start-ms, as a unit with
ExecStartPre=/bin/sleep 12 does), and runs `qiro-webapi serve` on it pinned
to one core (taskset), so that its worker pool is at its minimum. Then
--starts clients each POST a start of ftpd at once, each on its own
connection, while another client asks every 100 ms for a listing (get with
status) or a Conf get, alternately, until every start has answered. Prints
how each start ended and the probes' median and maximum times. Everything
it starts is stopped at its end; traffic stays on loopback.
"""
import argparse
import http.client
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def make_root(folder, start_unit):
    root = os.path.join(folder, "root")
    shutil.copytree(os.path.join(SOURCE, "tests", "fixtures", "root"), root)
    path = os.path.join(root, "usr", "qiro", "services.json")
    with open(path) as f:
        entries = json.load(f)
    units = []
    for entry in entries:
        for key in ("exec", "status", "run_key"):
            entry.pop(key, None)
        entry["unit"] = entry["id"] + ".service"
        units.append(entry["unit"])
    with open(path, "w") as f:
        json.dump(entries, f)
    return root, units


def ask(port, token, method, path, body=None, timeout=120):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    headers = {"Authorization": "Bearer " + token}
    if body is not None:
        headers["Content-Type"] = "application/json"
    started = time.monotonic()
    conn.request(method, path, body=body, headers=headers)
    answer = conn.getresponse().read()
    took = time.monotonic() - started
    conn.close()
    return took, answer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", default=os.path.join(SOURCE, "build", "bin", "qiro-webapi"))
    parser.add_argument("--fake", default=os.path.join(SOURCE, "build", "bin", "fake_systemd"))
    parser.add_argument("--starts", type=int, default=8)
    parser.add_argument("--start-ms", type=int, default=12000)
    parser.add_argument("--cpu", default="0")
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="qiro-long-controls.")
    processes = []
    try:
        address = "unix:path=" + os.path.join(folder, "bus")
        daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                   "--address=" + address, "--print-address"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        processes.append(daemon)
        daemon.stdout.readline()  # it listens once it prints its address
        root, units = make_root(folder, "ftpd.service")
        fake = subprocess.Popen([args.fake, address] +
                                [u + (":%d" % args.start_ms if u == "ftpd.service" else "")
                                 for u in units],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        processes.append(fake)
        if fake.stdout.readline().strip() != "ready":
            sys.exit("the fake systemd did not start")
        port = free_port()
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
        server = subprocess.Popen(["taskset", "-c", args.cpu, args.server, "serve", "--root", root,
                                   "--listen", "127.0.0.1:%d" % port],
                                  env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  text=True)
        processes.append(server)
        server.stdout.readline()  # "serving ROOT on ..."
        with open(os.path.join(root, "etc", "webapi.token")) as f:
            token = f.read().strip()

        listing = '/webapi?api=QIRO.Core.Service&version=1&method=get&additional=["status"]'
        conf = "/webapi?api=QIRO.Core.Service.Conf&version=1&method=get"
        ask(port, token, "GET", listing)  # the mirror filled, as in a steady state
        control = json.dumps({"api": "QIRO.Core.Service", "version": 1, "method": "control",
                              "params": {"service": [{"service_id": "ftpd",
                                                      "action": "start"}]}})
        results = [None] * args.starts

        def start(i):
            try:
                took, answer = ask(port, token, "POST", "/webapi", control)
                results[i] = (took, json.loads(answer))
            except Exception as e:  # the bench reports what it saw
                results[i] = (None, str(e))

        threads = [threading.Thread(target=start, args=(i,)) for i in range(args.starts)]
        began = time.monotonic()
        for t in threads:
            t.start()
        probes = {"listing": [], "conf": []}
        turn = 0
        time.sleep(0.2)
        while any(t.is_alive() for t in threads):
            name, path = ("listing", listing) if turn % 2 == 0 else ("conf", conf)
            turn += 1
            try:
                took, _ = ask(port, token, "GET", path, timeout=60)
            except Exception:
                took = float("inf")
            probes[name].append(took)
            time.sleep(0.1)
        for t in threads:
            t.join()
        total = time.monotonic() - began
        ok = sum(1 for r in results if r[0] is not None and r[1].get("success") is True and
                 not (r[1].get("data") or {}).get("failure"))
        print("server: %s, pinned to cpu %s; %d starts of a unit whose start takes %.1f s"
              % (args.server, args.cpu, args.starts, args.start_ms / 1000.0))
        print("starts: %d of %d succeeded; answered after %s s; all within %.2f s"
              % (ok, args.starts,
                 ", ".join("%.2f" % r[0] if r[0] is not None else "error" for r in results),
                 total))
        for name, times in probes.items():
            if times:
                print("%-8s %3d probes during the starts: median %.1f ms, max %.1f ms"
                      % (name, len(times), statistics.median(times) * 1000, max(times) * 1000))
        failures = [r[1] for r in results if r[0] is None or r[1].get("success") is not True or
                    (r[1].get("data") or {}).get("failure")]
        if failures:
            print("a failed start answered: %s" % json.dumps(failures[0])[:300])
    finally:
        for p in reversed(processes):
            if p.poll() is None:
                if p.stdin:
                    p.stdin.close()
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
