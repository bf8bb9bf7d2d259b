#!/usr/bin/env python3
"""What a GET waits beside large reads: 100 issues whose bodies are 65,536
characters of U+0001 (each written as \\u0001, so the list of them is about
39.5 MB), then READERS (default 1 and 8) concurrent
`GET /repos/tb-owner/tb-repo/issues?per_page=100` (each with a query of its
own, so none is answered from another), ROUNDS (3) times, while a client
GETs pull request 43 over and over on one keep-alive connection. Prints the
lists' sizes, statuses and times and the GETs' median and longest wait. A read is
turned into bytes after the server lock is released, so the GET beside it
waits for the lock only while each list is gathered.

  lock_reads.py BINARY [READERS...]
"""
import json
import os
import statistics
import sys
import threading
import time

from post_many import Prober, Twin, post_many

REPO = "/repos/tb-owner/tb-repo"
ISSUES = 100
ROUNDS = int(os.environ.get("ROUNDS", "3"))


def main():
    binary = sys.argv[1]
    counts = [int(a) for a in sys.argv[2:]] or [1, 8]
    twin = Twin(binary, "lock_reads")
    twin.start()
    try:
        bodies = ({"title": f"wide {i}", "body": "\u0001" * 65536} for i in range(ISSUES))
        if post_many(twin.port, REPO + "/issues", bodies, "lock_reads") is None:
            return 1
        for readers in counts:
            prober = Prober(twin.port, REPO + "/pulls/43", 120)
            prober.start()
            time.sleep(0.3)
            sizes, times, statuses = [], [], {}
            lock = threading.Lock()

            def read(i):
                t0 = time.perf_counter()
                status, body = twin.request("GET", f"{REPO}/issues?per_page=100&state=all&r={i}")
                with lock:
                    times.append(time.perf_counter() - t0)
                    sizes.append(len(body) if status == 200 else -status)
                    statuses[status] = statuses.get(status, 0) + 1

            for r in range(ROUNDS):
                threads = [threading.Thread(target=read, args=(r * 1000 + i,)) for i in range(readers)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
            prober.halt.set()
            prober.join()
            waits = prober.waits or [0.0]
            print(f"{readers} concurrent lists x {ROUNDS}: {max(sizes) / 1e6:.1f} MB each ("
                  + ", ".join(f"{s} x{n}" for s, n in sorted(statuses.items()))
                  + f"), list time median {statistics.median(times):.2f} s; GET pulls/43 beside them: "
                  f"{len(waits)} GETs, median {statistics.median(waits) * 1000:.0f} ms, "
                  f"longest {max(waits) * 1000:.0f} ms")
    finally:
        twin.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
