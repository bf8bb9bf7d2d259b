#!/usr/bin/env python3
"""What a review comment's reads cost beside many reactions on other
comments: a fresh twin's review comment 8041001 gets a "heart"; the reads
below are timed 11 times each, each just after a write (a comment on #43)
so that no kept answer serves it; then the twin gets COUNT review comments
on #41 with a "+1" each (review_comments_world.py, review_reactions_world.py)
and the reads are timed again. Prints the median and the slowest in
milliseconds of one request and its answer on a keep-alive loopback
connection, as the client sees it.

    bench/review_reaction_reads.py BINARY [COUNT]     (COUNT defaults to 4000)
"""
import http.client
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

from post_many import post_many, start_twin

if len(sys.argv) < 2:
    sys.exit(__doc__)
binary = sys.argv[1]
count = int(sys.argv[2]) if len(sys.argv) > 2 else 4000
here = os.path.dirname(os.path.abspath(__file__))
REPO = "/repos/tb-owner/tb-repo"
with tempfile.TemporaryDirectory() as tmp:
    proc, port = start_twin(binary, tmp, "review_reaction_reads")
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        def timed(method, path, body=None):
            h = {"Content-Type": "application/json"} if body is not None else {}
            t = time.perf_counter()
            conn.request(method, path, None if body is None else json.dumps(body), h)
            r = conn.getresponse(); data = r.read()
            return (time.perf_counter() - t) * 1000, r.status
        reads = [("GET pulls/41/comments?per_page=30", REPO + "/pulls/41/comments?per_page=30"),
                 ("GET pulls/comments/8041001", REPO + "/pulls/comments/8041001"),
                 ("GET pulls/comments/8041001/reactions", REPO + "/pulls/comments/8041001/reactions")]
        def measure(label):
            for name, path in reads:
                ts = []
                for i in range(11):
                    timed("POST", REPO + "/issues/43/comments", {"body": "x"})
                    ms, st = timed("GET", path + ("&" if "?" in path else "?") + f"n={i}")
                    if st != 200:
                        sys.exit(f"review_reaction_reads: {path}: {st}")
                    ts.append(ms)
                print(f"{name}, {label}: median {statistics.median(ts):.2f} ms, slowest {max(ts):.2f} ms")
        timed("POST", REPO + "/pulls/comments/8041001/reactions", {"content": "heart"})
        measure("boot world")
        bodies = ({"body": f"c{i}", "commit_id": "a764a92a780c462d2f9da21248a5bee287937d58",
                   "path": "pkg/page/cursor.go", "line": 45 + i % 16} for i in range(count))
        first = post_many(port, REPO + "/pulls/41/comments", bodies, "review_reaction_reads")
        subprocess.run([sys.executable, os.path.join(here, "review_reactions_world.py"), str(port), str(first), str(count)], check=True)
        measure(f"{count} review comments with a reaction each")
    finally:
        proc.terminate(); proc.wait()
