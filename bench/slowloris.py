#!/usr/bin/env python3
"""One attacker holds HELD idle connections to the matchmaker and reopens each one the server
closes; meanwhile a normal client sends GET /info on a fresh connection every 100 ms. Prints the
connections held and the normal client's latencies. Loopback only; ends after SECONDS.

Usage: bench/slowloris.py PORT [HELD] [SECONDS] [PROBE_CORE]
Run it pinned (taskset) on cores other than the matchmaker's; the probe moves to PROBE_CORE."""
import os
import selectors
import socket
import sys
import threading
import time

port = int(sys.argv[1])
held = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 20
probe_core = int(sys.argv[4]) if len(sys.argv) > 4 else None
stop = time.monotonic() + seconds
stats = {"opened": 0, "closed_by_server": 0, "open": 0}


def attacker():
    sel = selectors.DefaultSelector()

    def open_one():
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect_ex(("127.0.0.1", port))
        except OSError:
            s.close()
            return False
        sel.register(s, selectors.EVENT_READ)
        stats["opened"] += 1
        stats["open"] += 1
        return True

    while stats["open"] < held and time.monotonic() < stop:
        if not open_one():
            time.sleep(0.01)
    while time.monotonic() < stop:
        for key, _ in sel.select(timeout=0.1):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:  # the server closed it: reopen at once
                sel.unregister(s)
                s.close()
                stats["open"] -= 1
                stats["closed_by_server"] += 1
        while stats["open"] < held and time.monotonic() < stop:
            if not open_one():
                break


def probe_once():
    start = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    try:
        s.sendall(b"GET /info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    finally:
        s.close()
    return (time.monotonic() - start) * 1000, answer.startswith(b"HTTP/1.1 200")


thread = threading.Thread(target=attacker, daemon=True)
thread.start()
while stats["open"] < held and time.monotonic() < stop:
    time.sleep(0.1)
filled = time.monotonic()
if probe_core is not None:
    os.sched_setaffinity(0, {probe_core})
latencies = []
failures = 0
while time.monotonic() < stop - 0.5:
    try:
        millis, ok = probe_once()
    except OSError:
        millis, ok = 5000.0, False
    latencies.append(millis)
    failures += not ok
    time.sleep(0.1)
thread.join()
latencies.sort()
n = len(latencies)
if n == 0:
    print("no probe ran: the attacker did not reach its connections in time")
    sys.exit(1)
print(f"attacker: {stats['open']} connections open at the end, {stats['opened']} opened, "
      f"{stats['closed_by_server']} closed by the server and reopened")
print(f"normal client: {n} probes, {n - failures} answered 200; latency ms: "
      f"min {latencies[0]:.1f}, median {latencies[n // 2]:.1f}, "
      f"p99 {latencies[min(n - 1, int(n * 0.99))]:.1f}, max {latencies[-1]:.1f}")
sys.exit(0 if failures == 0 else 1)
