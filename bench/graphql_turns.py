#!/usr/bin/env python3
"""What GraphQL documents wait for before they run, each row on a fresh twin:

delay  64 documents `{viewer{login}}` sent at once on connections of their
       own under the network profile `{"default":{"in":{"base_ms":1000}}}`,
       then under the same with an `out` delay: the time until the last one
       is answered (one delay is 1 s).
large  8 connections from `mallory` each POST a 16 MB document of 1,000,000
       `a:viewer{login}` selections (past the 50,000-selection limit) over and
       over for SECONDS (15) on keep-alive connections, while the default
       caller POSTs `{viewer{login}}` over and over on a connection of its
       own: the twin's resident memory (VmRSS, sampled every 10 ms) before
       and its peak rise, how many large documents were answered, and the
       small document's waits (median, 90th percentile, longest).

    bench/graphql_turns.py BINARY [delay|large ...]
"""
import http.client
import json
import os
import statistics
import sys
import threading
import time

from hostile_bodies import status_kb
from post_many import Twin, at_once, keep_posting

DOCUMENTS = 64
SECONDS = float(os.environ.get("SECONDS_LARGE", "15"))
LARGE_SENDERS = 8
SMALL = json.dumps({"query": "{viewer{login}}"}).encode()


def post(conn, body, headers=None):
    conn.request("POST", "/graphql", body, dict({"Content-Type": "application/json"}, **(headers or {})))
    resp = conn.getresponse()
    data = resp.read()
    return resp.status, data


def delay_row(binary):
    for way in ("in", "out"):
        twin = Twin(binary, "graphql_turns")
        twin.start()
        try:
            profile = {"enabled": True, "profile": {"id": "slow", "default": {way: {"base_ms": 1000}}}}
            status, _ = twin.request("POST", "/_velmor/network", json.dumps(profile),
                                     {"Content-Type": "application/json"})
            if status not in (200, 204):
                print(f"delay {way}: the profile was answered {status}")
                continue
            statuses, took = at_once(twin.port, DOCUMENTS, lambda conn: post(conn, SMALL)[0])
        finally:
            twin.stop()
        counts = {s: statuses.count(s) for s in sorted(set(statuses))}
        print(f"delay {way} 1 s: {DOCUMENTS} documents answered in {took:.2f} s; statuses "
              + ", ".join(f"{s} x{n}" for s, n in counts.items()))


def large_document():
    return json.dumps({"query": "{" + " a:viewer{login}" * 1_000_000 + " }"}).encode()


def large_row(binary):
    body = large_document()
    twin = Twin(binary, "graphql_turns")
    twin.start()
    try:
        pid = twin.proc.pid
        time.sleep(0.5)
        before = status_kb(pid, "VmRSS")
        peak = [before]
        stop = threading.Event()
        answered = []
        waits = []

        def sample():
            while not stop.is_set():
                peak[0] = max(peak[0], status_kb(pid, "VmRSS"))
                time.sleep(0.01)

        def sender():
            def heard(status, data):
                if status is not None:
                    answered.append((status, b"too large" in data))

            keep_posting(twin.port, "POST", "/graphql", body,
                         {"Content-Type": "application/json", "X-Velmor-Actor": "mallory"}, stop, heard)

        def small():
            conn = http.client.HTTPConnection("127.0.0.1", twin.port, timeout=120)
            while not stop.is_set():
                t0 = time.perf_counter()
                try:
                    status, _ = post(conn, SMALL)
                except (OSError, http.client.HTTPException):
                    conn = http.client.HTTPConnection("127.0.0.1", twin.port, timeout=120)
                    continue
                if status == 200:
                    waits.append(time.perf_counter() - t0)
                time.sleep(0.05)

        threads = [threading.Thread(target=sample, daemon=True)]
        threads += [threading.Thread(target=sender, daemon=True) for _ in range(LARGE_SENDERS)]
        threads.append(threading.Thread(target=small, daemon=True))
        for t in threads:
            t.start()
        time.sleep(SECONDS)
        stop.set()
        for t in threads:
            t.join(timeout=130)
    finally:
        twin.stop()
    refused = sum(1 for status, too_large in answered if status == 200 and too_large)
    waits.sort()
    p = lambda q: waits[min(len(waits) - 1, int(q * len(waits)))] if waits else 0.0
    print(f"large: {LARGE_SENDERS} connections re-posting {len(body) / 1e6:.1f} MB for {SECONDS:.0f} s: "
          f"{len(answered)} answered ({refused} refused as too large); resident before {before // 1024} MB, "
          f"peak rise {(peak[0] - before) // 1024} MB")
    print(f"large: {{viewer{{login}}}} beside it: {len(waits)} answered, wait median "
          f"{statistics.median(waits) if waits else 0:.3f} s, p90 {p(0.9):.3f} s, longest {p(1.0):.3f} s")


def main():
    binary = sys.argv[1]
    rows = sys.argv[2:] or ["delay", "large"]
    for row in rows:
        {"delay": delay_row, "large": large_row}[row](binary)
    return 0


if __name__ == "__main__":
    sys.exit(main())
