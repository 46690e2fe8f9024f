#!/usr/bin/env python3
"""Players against a balancer while PostgreSQL stalls: python3 stall.py URL SECONDS POSTMASTER OUT.

GET /info every 100 ms, and players who each create a request and poll it every 250 ms (a new one
every 2 s), for 3 s; then the postmaster POSTMASTER and its backends are stopped (SIGSTOP) for
SECONDS, then continued, and the players go on for 5 s. Writes OUT.summary (the figures),
OUT.created (the guids of creates answered 200) and OUT.refused (the names of creates answered
503)."""
import http.client
import json
import os
import signal
import sys
import threading
import time
import urllib.parse

url, stall, postmaster, out = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
host = urllib.parse.urlsplit(url)
records = []  # (kind, sent, latency, status, source)
lock = threading.Lock()
created, refused = [], []
running = True


def backends():
    pids = [postmaster]
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = open(f"/proc/{entry}/stat").read()
            except OSError:
                continue
            if int(stat[stat.rindex(")") + 2:].split()[1]) == postmaster:
                pids.append(int(entry))
    return pids


def call(conn, method, path, body=None):
    sent = time.monotonic()
    try:
        conn.request(method, path, body=body,
                     headers={"Content-Type": "application/json"} if body else {})
        answer = conn.getresponse()
        data = answer.read()
        status = answer.status
    except Exception:
        conn.close()
        data, status = b"", 0
    latency = time.monotonic() - sent
    # HAProxy's own 503 is HTML: no instance took the request.
    source = "haproxy" if status == 503 and not data.startswith(b"{") else "instance"
    return sent, latency, status, source, data


def connection():
    return http.client.HTTPConnection(host.hostname, host.port, timeout=15)


def prober():
    conn = connection()
    while running:
        sent, latency, status, source, _ = call(conn, "GET", "/info")
        with lock:
            records.append(("info", sent, latency, status, source))
        time.sleep(max(0.0, 0.1 - latency))


def player(n):
    conn = connection()
    guid, made, count = None, 0.0, 0
    while running:
        if guid is None or time.monotonic() - made > 2:
            count += 1
            name = f"stall {n}-{count}"
            body = json.dumps({"requestTTL": 30, "names": name, "numPlayers": 1,
                               "matchType": "doubles"})
            sent, latency, status, source, data = call(conn, "POST", "/match_requests", body)
            with lock:
                records.append(("create", sent, latency, status, source))
                if status == 200:
                    guid, made = json.loads(data)["guid"], time.monotonic()
                    created.append(guid)
                elif status == 503 and source == "instance":
                    refused.append(name)
        else:
            sent, latency, status, source, _ = call(conn, "GET", f"/match_requests/{guid}")
            with lock:
                records.append(("poll", sent, latency, status, source))
        time.sleep(0.25)


threads = [threading.Thread(target=prober)] + [threading.Thread(target=player, args=(i,))
                                               for i in range(20)]
for t in threads:
    t.start()
time.sleep(3)
stopped = backends()
t_stop = time.monotonic()
for pid in stopped:
    os.kill(pid, signal.SIGSTOP)
time.sleep(stall)
for pid in reversed(stopped):
    os.kill(pid, signal.SIGCONT)
t_cont = time.monotonic()
time.sleep(5)
running = False
for t in threads:
    t.join()


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p * (len(values) - 1)))] * 1000 if values else 0


with open(out + ".summary", "w") as summary:
    def say(line):
        summary.write(line + "\n")

    say(f"PostgreSQL stopped (SIGSTOP, {len(stopped)} processes) for {t_cont - t_stop:.1f} s")
    for phase, lo, hi in (("before", 0, t_stop), ("during the stall", t_stop, t_cont),
                          ("after", t_cont, float("inf"))):
        say(f"{phase}:")
        for kind in ("info", "poll", "create"):
            rows = [r for r in records if r[0] == kind and lo <= r[1] < hi]
            statuses = {}
            for r in rows:
                key = f"{r[3]}" + (" (HAProxy's)" if r[4] == "haproxy" else "")
                statuses[key] = statuses.get(key, 0) + 1
            latencies = [r[2] for r in rows]
            within = sum(1 for r in rows if r[3] in (200, 204) and r[2] <= 0.05)
            say(f"  {kind:6} {len(rows):5} sent; statuses {dict(sorted(statuses.items()))};"
                f" latency p50 {pct(latencies, 0.5):.1f} ms, p99 {pct(latencies, 0.99):.1f} ms,"
                f" max {pct(latencies, 1.0):.1f} ms; answered 2xx within 50 ms: {within}")
    # The first answer after SIGCONT that the database gave (a poll of a waiting request).
    first = min((r[1] + r[2] for r in records
                 if r[0] == "poll" and r[3] == 204 and r[1] + r[2] >= t_cont), default=None)
    if first is not None:
        say(f"first poll answered from the database after the stall: {first - t_cont:.2f} s"
            " after SIGCONT")
with open(out + ".created", "w") as f:
    f.write("".join(g + "\n" for g in created))
with open(out + ".refused", "w") as f:
    f.write("".join(n + "\n" for n in refused))
