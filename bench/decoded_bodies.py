#!/usr/bin/env python3
"""What bodies of many small values hold while they are decoded, each row on
a fresh twin:

rest     8 connections re-post a 16 MB issue body `{"title":"t","body":[0,0,…]}`
         (8 M numbers) to POST /repos/tb-owner/tb-repo/issues for SECONDS (15);
graphql  8 connections re-post a 16 MB GraphQL body whose variables are
         `{"v":[0,0,…]}` (8 M numbers) for SECONDS;
control  8 connections re-post a 16 MB network body whose profile's rejection
         body is 8 M numbers 600 levels deep for SECONDS_CONTROL (10);
delay    6 GraphQL bodies of 10 MB whose variables are `[{"a":0},…]`, sent at
         once on connections of their own under the network profile
         `{"default":{"in":{"base_ms":3000}}}`.

Each row: the twin's resident memory (VmRSS, sampled every 10 ms) before and
its peak rise, the large bodies' answers by status, and (but for delay) the
waits of a GET of pull request 41 sent over and over beside them on a
connection of its own (median, longest).

    bench/decoded_bodies.py BINARY [rest|graphql|control|delay ...]
"""
import json
import os
import statistics
import sys
import threading
import time

from hostile_bodies import status_kb
from post_many import Prober, Twin, at_once, keep_posting

SECONDS = float(os.environ.get("SECONDS", "15"))
SECONDS_CONTROL = float(os.environ.get("SECONDS_CONTROL", "10"))
SENDERS = 8
NUMBERS = 8_000_000
REPO = "/repos/tb-owner/tb-repo"


def numbers(n=NUMBERS):
    return "[" + ",".join(["0"] * n) + "]"


def deep_numbers(levels=600, n=NUMBERS):
    return "[" * (levels - 1) + numbers(n) + "]" * (levels - 1)


def bodies():
    return {
        "rest": ("POST", REPO + "/issues", ('{"title":"t","body":' + numbers() + "}").encode(), SECONDS),
        "graphql": ("POST", "/graphql",
                    ('{"query":"query($v: [Int]) { viewer { login } }","variables":{"v":' + numbers() + "}}").encode(),
                    SECONDS),
        "control": ("POST", "/_velmor/network",
                    ('{"enabled":false,"profile":{"id":"p","default":{"reject":{"rate":0,"status":500,"body":'
                     + deep_numbers() + "}}}}").encode(), SECONDS_CONTROL),
    }


class Peak(threading.Thread):
    """Samples the resident memory of PID every 10 ms until halt is set."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.before = status_kb(pid, "VmRSS")
        self.peak = self.before
        self.halt = threading.Event()

    def run(self):
        while not self.halt.is_set():
            self.peak = max(self.peak, status_kb(self.pid, "VmRSS"))
            time.sleep(0.01)

    def rise_mb(self):
        return (self.peak - self.before) // 1024


def statuses_text(statuses):
    counts = {s: statuses.count(s) for s in sorted(set(statuses), key=str)}
    return ", ".join(f"{s} x{n}" for s, n in counts.items()) or "none"


def repost_row(binary, name, method, path, body, seconds):
    twin = Twin(binary, "decoded_bodies")
    twin.start()
    try:
        time.sleep(0.5)
        peak = Peak(twin.proc.pid)
        prober = Prober(twin.port, REPO + "/pulls/41", 120)
        stop = threading.Event()
        statuses = []

        def sender():
            keep_posting(twin.port, method, path, body, {"Content-Type": "application/json"}, stop,
                         lambda status, _: statuses.append(status or "error"))

        threads = [threading.Thread(target=sender, daemon=True) for _ in range(SENDERS)]
        peak.start()
        prober.start()
        for t in threads:
            t.start()
        time.sleep(seconds)
        stop.set()
        for t in threads:
            t.join(timeout=130)
        prober.halt.set()
        prober.join(timeout=130)
        peak.halt.set()
        peak.join()
        alive = twin.proc.poll() is None
    finally:
        twin.stop()
    waits = sorted(prober.waits)
    print(f"{name}: {SENDERS} connections re-posting {len(body) / 1e6:.1f} MB for {seconds:.0f} s: "
          f"answers {statuses_text(statuses)}; resident before {peak.before // 1024} MB, "
          f"peak rise {peak.rise_mb()} MB{'' if alive else '; THE TWIN DIED'}")
    print(f"{name}: GET pulls/41 beside it: {len(waits)} answered, wait median "
          f"{statistics.median(waits) if waits else 0:.3f} s, longest {waits[-1] if waits else 0:.3f} s")


def delay_row(binary):
    objects = "[" + ",".join(['{"a":0}'] * 1_250_000) + "]"
    body = ('{"query":"query($v: [Int]) { viewer { login } }","variables":{"v":' + objects + "}}").encode()
    twin = Twin(binary, "decoded_bodies")
    twin.start()
    try:
        profile = {"enabled": True, "profile": {"id": "slow", "default": {"in": {"base_ms": 3000}}}}
        status, _ = twin.request("POST", "/_velmor/network", json.dumps(profile), {"Content-Type": "application/json"})
        if status != 204:
            print(f"delay: the profile was answered {status}")
            return
        time.sleep(0.5)
        peak = Peak(twin.proc.pid)

        def send(conn):
            conn.request("POST", "/graphql", body, {"Content-Type": "application/json"})
            resp = conn.getresponse()
            resp.read()
            return resp.status

        statuses, took = at_once(twin.port, 6, send, started=peak.start)
        peak.halt.set()
        peak.join()
    finally:
        twin.stop()
    print(f"delay: 6 GraphQL bodies of {len(body) / 1e6:.1f} MB under a 3 s in delay: answers "
          f"{statuses_text(statuses)} in {took:.1f} s; resident before {peak.before // 1024} MB, "
          f"peak rise {peak.rise_mb()} MB")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = sys.argv[1]
    rows = sys.argv[2:] or ["rest", "graphql", "control", "delay"]
    made = bodies()
    for row in rows:
        if row == "delay":
            delay_row(binary)
        else:
            method, path, body, seconds = made[row]
            repost_row(binary, row, method, path, body, seconds)


if __name__ == "__main__":
    main()
