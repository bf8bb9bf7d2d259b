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
streams 256 connections from `mallory` each POST a 249 KB document of 7,545
       aliased `viewer{login}` selections (15,090 selections, a document the
       twin runs) over and over for SECONDS (15) on keep-alive connections,
       while the default caller POSTs `{viewer{login}}` over and over on a
       connection of its own: how many large documents were answered and the
       small document's waits (median, 90th percentile, longest).
The senders of `large` and `streams` run in processes of their own (8 for
`streams`), so the small document's client shares no interpreter lock with
them.

    bench/graphql_turns.py BINARY [delay|large|streams ...]
"""
import http.client
import json
import os
import statistics
import sys
import threading
import time

from hostile_bodies import status_kb
from post_many import Twin, at_once, forked_senders, keep_posting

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


def mid_document():
    return json.dumps({"query": "{" + " ".join(f"viewer_alias_{i:05d}:viewer{{login}}" for i in range(7545))
                       + "}"}).encode()


def send_for(port, body, senders, out):
    """In a process of its own (so that the client beside it shares no
    interpreter lock with them): `senders` connections re-post body as
    `mallory` for SECONDS, each on a keep-alive connection; puts how many
    were answered and how many of those were refused as too large on out."""
    stop = threading.Event()
    answered = []

    def sender():
        def heard(status, data):
            if status is not None:
                answered.append(status == 200 and b"too large" in data)

        keep_posting(port, "POST", "/graphql", body,
                     {"Content-Type": "application/json", "X-Velmor-Actor": "mallory"}, stop, heard)

    threads = [threading.Thread(target=sender, daemon=True) for _ in range(senders)]
    for t in threads:
        t.start()
    time.sleep(SECONDS)
    stop.set()
    for t in threads:
        t.join(timeout=130)
    out.put((len(answered), sum(answered)))


def large_row(binary, body=None, senders=LARGE_SENDERS, processes=1, label="large"):
    body = body or large_document()
    twin = Twin(binary, "graphql_turns")
    twin.start()
    try:
        pid = twin.proc.pid
        time.sleep(0.5)
        before = status_kb(pid, "VmRSS")
        peak = [before]
        stop = threading.Event()
        waits = []

        def sample():
            while not stop.is_set():
                peak[0] = max(peak[0], status_kb(pid, "VmRSS"))
                time.sleep(0.01)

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

        counts, children = forked_senders(send_for, (twin.port, body, senders // processes), processes)
        threads = [threading.Thread(target=sample, daemon=True), threading.Thread(target=small, daemon=True)]
        for t in threads:
            t.start()
        results = [counts.get(timeout=SECONDS + 260) for _ in children]
        stop.set()
        for t in threads:
            t.join(timeout=130)
        for c in children:
            c.join()
    finally:
        twin.stop()
    answered = sum(n for n, _ in results)
    refused = sum(r for _, r in results)
    waits.sort()
    p = lambda q: waits[min(len(waits) - 1, int(q * len(waits)))] if waits else 0.0
    print(f"{label}: {senders} connections re-posting {len(body) / 1e6:.3f} MB for {SECONDS:.0f} s: "
          f"{answered} answered ({refused} refused as too large); resident before {before // 1024} MB, "
          f"peak rise {(peak[0] - before) // 1024} MB")
    print(f"{label}: {{viewer{{login}}}} beside it: {len(waits)} answered, wait median "
          f"{statistics.median(waits) if waits else 0:.3f} s, p90 {p(0.9):.3f} s, longest {p(1.0):.3f} s")


def streams_row(binary):
    large_row(binary, mid_document(), 256, 8, "streams")


def main():
    binary = sys.argv[1]
    rows = sys.argv[2:] or ["delay", "large", "streams"]
    for row in rows:
        {"delay": delay_row, "large": large_row, "streams": streams_row}[row](binary)
    return 0


if __name__ == "__main__":
    sys.exit(main())
