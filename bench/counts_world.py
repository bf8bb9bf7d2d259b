#!/usr/bin/env python3
"""What one pull request's or issue's read costs as the world's comments
grow, and what creating an issue costs as the issues grow.

    bench/counts_world.py BINARY [READS]     (READS defaults to 300)

Reads: a fresh twin gets 0, then 10,000, then 40,000 issue comments on #42
(made through REST over one keep-alive connection); at each size READS
`GET /repos/tb-owner/tb-repo/pulls/41` and as many `GET .../issues/41` are
timed one by one, each with a query of its own (`?n=i`) so that no kept
answer is reused, and then READS reads of pulls/41 that each follow a new
comment on #42 (the world changes between every two reads). Creation: a
second fresh twin opens 10,000 issues one by one; the time of each is taken.

Times are wall-clock milliseconds of one request and its answer on a
keep-alive loopback connection, as the client sees them. Prints one line per
row: the median and the 90th percentile (p90), and for creation the median
of the first and of the last 100 as well. SIZES (a comma list) replaces the
comment counts; ISSUES the number of issues to open.
"""
import http.client
import json
import os
import statistics
import sys
import tempfile
import time

from post_many import post_many, start_twin

REPO = "/repos/tb-owner/tb-repo"


def timed(conn, method, path, body=None, want=200):
    headers = {"Content-Type": "application/json"} if body is not None else {}
    start = time.perf_counter()
    conn.request(method, path, None if body is None else json.dumps(body), headers)
    resp = conn.getresponse()
    data = resp.read()
    took = (time.perf_counter() - start) * 1000
    if resp.status != want:
        raise SystemExit(f"counts_world: {method} {path}: {resp.status} {data[:200]!r}")
    return took


def p90(xs):
    return sorted(xs)[int(len(xs) * 0.9)]


def row(name, xs):
    print(f"{name}: median {statistics.median(xs):.3f} ms, p90 {p90(xs):.3f} ms ({len(xs)} requests)", flush=True)


def reads(binary, count, sizes):
    with tempfile.TemporaryDirectory(prefix="quayside-counts.") as home:
        proc, port = start_twin(binary, home, "counts_world")
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            made = 0
            for size in sizes:
                if size > made:
                    bodies = ({"body": f"comment {i:05d}"} for i in range(made, size))
                    if post_many(port, REPO + "/issues/42/comments", bodies, "counts_world") is None:
                        return 1
                    made = size
                for what in ("pulls", "issues"):
                    row(f"GET {what}/41, {size} comments on #42",
                        [timed(conn, "GET", f"{REPO}/{what}/41?n={i}") for i in range(count)])
                after = []
                for i in range(count):
                    timed(conn, "POST", REPO + "/issues/42/comments", {"body": f"between {i}"}, 201)
                    after.append(timed(conn, "GET", REPO + "/pulls/41"))
                made += count
                row(f"GET pulls/41 after a new comment, {size} comments on #42", after)
        finally:
            proc.terminate()
            proc.wait()
    return 0


def creation(binary, count):
    with tempfile.TemporaryDirectory(prefix="quayside-counts.") as home:
        proc, port = start_twin(binary, home, "counts_world")
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            xs = [timed(conn, "POST", REPO + "/issues", {"title": f"issue {i:05d}"}, 201) for i in range(count)]
            print(f"POST issues, {count} made: median {statistics.median(xs):.3f} ms, p90 {p90(xs):.3f} ms, "
                  f"first 100 median {statistics.median(xs[:100]):.3f} ms, "
                  f"last 100 median {statistics.median(xs[-100:]):.3f} ms", flush=True)
        finally:
            proc.terminate()
            proc.wait()
    return 0


def main():
    binary = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    sizes = [int(s) for s in os.environ.get("SIZES", "0,10000,40000").split(",")]
    issues = int(os.environ.get("ISSUES", "10000"))
    return reads(binary, count, sizes) or creation(binary, issues)


if __name__ == "__main__":
    sys.exit(main())
