#!/usr/bin/env python3
"""What one caller's slow readers cost the others, each row on a fresh twin.
Every slow reader has a 4 KiB receive buffer, sends its request and reads
nothing; after SECONDS (20) the owner (the default actor) asks, both at once, each on a
fresh connection and timed as the client sees it:

  stranger  100 issues of 1,050-character bodies (the owner's
            GET .../issues?per_page=100 is about 326 KB); `mallory` opens 40
            connections, each POSTing to /graphql a 339 KB document of 50,000
            unknown fields (its error answer is 10.2 MB). The owner then GETs
            that list and POSTs an issue whose body is 65,000 characters (its
            answer is 67 KB).
  owner     100 issues of 65,536 U+1F600 each (the list is 26.4 MB); the owner
            opens the 40 slow readers of distinct lists (a query of its own
            each), then GETs another list and POSTs the same issue.

Prints the list's and the write's status, size and wait (a client gives up
after PATIENCE seconds, 120), and the twin's
resident memory (VmRSS, sampled every 10 ms) before the readers, its rise at
the moment the owner asks and its peak rise.

    bench/slow_callers.py BINARY [stranger|owner ...]
"""
import json
import os
import socket
import sys
import threading
import time

from hostile_bodies import status_kb
from post_many import Twin, post_many

REPO = "/repos/tb-owner/tb-repo"
READERS = int(os.environ.get("READERS", "40"))
SECONDS = float(os.environ.get("SECONDS_SLOW", "20"))
PATIENCE = float(os.environ.get("PATIENCE", "120"))
WRITE = json.dumps({"title": "written beside slow readers", "body": "y" * 65000}).encode()


def unknown_fields():
    return json.dumps({"query": "{" + " ".join(f"x{i}" for i in range(50000)) + "}"}).encode()


def hold(port, head, body=b""):
    """A connection that sends one request and reads nothing."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", port))
    sock.sendall(head + body)
    return sock


def timed(twin, method, path, body=None, headers=None):
    """The answer's status and size, and its wait; a client gives up after
    PATIENCE seconds (120)."""
    t0 = time.perf_counter()
    try:
        status, data = twin.request(method, path, body, headers, timeout=PATIENCE)
        return f"{status}, {len(data):,} B", time.perf_counter() - t0
    except (OSError, ValueError) as e:
        return f"no answer ({type(e).__name__})", time.perf_counter() - t0


def run(binary, row):
    twin = Twin(binary, "slow_callers", timeout=600)
    twin.start()
    socks = []
    try:
        chars, char = (1050, "x") if row == "stranger" else (65536, "\U0001F600")
        if post_many(twin.port, REPO + "/issues",
                     ({"title": f"wide {i}", "body": char * chars} for i in range(100)), "slow_callers") is None:
            return 1
        _, size = twin.request("GET", REPO + "/issues?per_page=100")
        pid = twin.proc.pid
        time.sleep(0.5)
        before = status_kb(pid, "VmRSS")
        peak = [before]
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                peak[0] = max(peak[0], status_kb(pid, "VmRSS"))
                time.sleep(0.01)

        sampler = threading.Thread(target=sample)
        sampler.start()
        if row == "stranger":
            doc = unknown_fields()
            head = (f"POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velmor-Actor: mallory\r\n"
                    f"Content-Type: application/json\r\nContent-Length: {len(doc)}\r\n\r\n").encode()
            socks = [hold(twin.port, head, doc) for _ in range(READERS)]
            what = f"{READERS} slow readers from mallory of a {len(doc) / 1e3:.0f} KB document's error answer"
        else:
            socks = [hold(twin.port, f"GET {REPO}/issues?per_page=100&reader={i} HTTP/1.1\r\n"
                                     "Host: 127.0.0.1\r\n\r\n".encode()) for i in range(READERS)]
            what = f"{READERS} slow readers from the owner of {len(size) / 1e6:.1f} MB lists"
        time.sleep(SECONDS)
        rise = status_kb(pid, "VmRSS") - before
        asked = {}
        both = [threading.Thread(target=lambda: asked.update(
                    list=timed(twin, "GET", REPO + "/issues?per_page=100&state=open"))),
                threading.Thread(target=lambda: asked.update(
                    write=timed(twin, "POST", REPO + "/issues", WRITE, {"Content-Type": "application/json"})))]
        for t in both:
            t.start()
        for t in both:
            t.join()
        (listed, list_wait), (written, write_wait) = asked["list"], asked["write"]
        stop.set()
        sampler.join()
    finally:
        for s in socks:
            s.close()
        twin.stop()
    print(f"{row}: {what}, after {SECONDS:.0f} s: the owner's list ({len(size) / 1e3:,.0f} KB) {listed} "
          f"in {list_wait:.2f} s; its write {written} in {write_wait:.2f} s; resident {before // 1024} MB before, "
          f"+{rise // 1024} MB then, peak +{(peak[0] - before) // 1024} MB", flush=True)
    return 0


def main():
    binary = sys.argv[1]
    rows = sys.argv[2:] or ["stranger", "owner"]
    status = 0
    for row in rows:
        if row not in ("stranger", "owner"):
            raise SystemExit(f"slow_callers: no row {row} (rows: stranger, owner)")
        status |= run(binary, row)
    return status


if __name__ == "__main__":
    sys.exit(main())
