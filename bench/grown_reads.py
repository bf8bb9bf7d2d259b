#!/usr/bin/env python3
"""What the reads of lists, pages, counts and review summaries cost as one
pull request's comments and another's reviews grow.

    bench/grown_reads.py BINARY [SIZES]     (SIZES defaults to 0,8000,40000)

A fresh twin grows, size by size, to SIZE issue comments on #41 and SIZE
reviews on #42 (made through REST over a few keep-alive connections; the
reviews by three users in turn, commenting, approving and asking for changes).
At each size every read below is timed REPS times (default 11), each just
after a write (a comment on #43), so that no kept answer serves it. Prints a
line per read and size with the median and the slowest, in milliseconds of
one request and its answer on a keep-alive loopback connection as the client
sees it. REPS in the environment changes the count.
"""
import http.client
import json
import os
import statistics
import sys
import tempfile
import threading

from post_many import start_twin

REPO = "/repos/tb-owner/tb-repo"
ACTORS = ("tb-owner", "tb-maintainer", "tb-reviewer-login")
EVENTS = ("COMMENT", "APPROVE", "REQUEST_CHANGES")

PR_LIST = """{repository(owner:"tb-owner",name:"tb-repo"){pullRequests(first:20,states:OPEN){
totalCount nodes{number title state isDraft reviewDecision author{login}
commits(last:1){nodes{commit{oid statusCheckRollup{state}}}}}}}}"""
PR_COUNTS = """{repository(owner:"tb-owner",name:"tb-repo"){pullRequest(number:41){
comments(first:10){totalCount nodes{body}} reviews(first:10){totalCount}}}}"""

PR_SEARCH = """{search(query:"repo:tb-owner/tb-repo is:pr",type:ISSUE,first:10){nodes{... on PullRequest{
number comments(first:10){totalCount nodes{isMinimized reactionGroups{content users{totalCount}}}}}}}}"""

READS = (
    ("GET issues?per_page=30", "GET", REPO + "/issues?per_page=30", None),
    ("GET issues/41/comments?per_page=30", "GET", REPO + "/issues/41/comments?per_page=30", None),
    ("GET pulls/42/reviews?per_page=30", "GET", REPO + "/pulls/42/reviews?per_page=30", None),
    ("GraphQL pullRequests(first:20,states:OPEN) reviewDecision commits(last:1)", "POST", "/graphql",
     {"query": PR_LIST}),
    ("GraphQL pullRequest(41) comments/reviews totalCount", "POST", "/graphql", {"query": PR_COUNTS}),
    ("GET pulls?state=all", "GET", REPO + "/pulls?state=all", None),
    ("GET pulls/41", "GET", REPO + "/pulls/41", None),
    ("GET issues/41", "GET", REPO + "/issues/41", None),
    ("GET pulls/41/comments?per_page=30", "GET", REPO + "/pulls/41/comments?per_page=30", None),
    ("GET pulls/comments/8041001", "GET", REPO + "/pulls/comments/8041001", None),
    ("GET pulls/41/reviews/9041001/comments", "GET", REPO + "/pulls/41/reviews/9041001/comments", None),
    ("GraphQL search is:pr comments reactionGroups", "POST", "/graphql", {"query": PR_SEARCH}),
)


def send(conn, method, path, body=None, headers=None, want=200):
    hdrs = dict(headers or {})
    if body is not None:
        hdrs["Content-Type"] = "application/json"
    conn.request(method, path, None if body is None else json.dumps(body), hdrs)
    resp = conn.getresponse()
    data = resp.read()
    if resp.status != want:
        raise SystemExit(f"grown_reads: {method} {path}: {resp.status} {data[:200]!r}")
    return data


def timed(conn, method, path, body):
    import time
    t0 = time.perf_counter()
    data = send(conn, method, path, body)
    if path == "/graphql" and b'"errors"' in data:
        raise SystemExit(f"grown_reads: {data[:300]!r}")
    return (time.perf_counter() - t0) * 1000


def grow(port, start, end):
    """Comments on #41 and reviews on #42 numbered start..end-1, over
    four connections at once."""
    errors = []

    def worker(w):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        try:
            for i in range(start + w, end, 4):
                send(conn, "POST", REPO + "/issues/41/comments", {"body": f"comment {i}"}, want=201)
                actor = ACTORS[i % len(ACTORS)]
                event = EVENTS[(i // len(ACTORS)) % len(EVENTS)]
                if actor == "tb-reviewer-login" and event != "COMMENT":
                    event = "COMMENT"  # the pull request's author comments on it alone
                send(conn, "POST", REPO + "/pulls/42/reviews", {"body": f"review {i}", "event": event},
                     {"X-Velmor-Actor": actor}, want=200)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(w,)) for w in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    binary = sys.argv[1]
    sizes = [int(s) for s in (sys.argv[2] if len(sys.argv) > 2 else "0,8000,40000").split(",")]
    reps = int(os.environ.get("REPS", "11"))
    with tempfile.TemporaryDirectory(prefix="quayside-grown.") as home:
        proc, port = start_twin(binary, home, "grown_reads")
        try:
            made = 0
            for size in sizes:
                if size > made:
                    grow(port, made, size)
                    made = size
                # A connection of its own for each size: one left idle while the world grew may be closed.
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
                for name, method, path, body in READS:
                    xs = []
                    for i in range(reps):
                        send(conn, "POST", REPO + "/issues/43/comments", {"body": f"write {size} {i}"}, want=201)
                        xs.append(timed(conn, method, path, body))
                    print(f"{name}, {size} comments on #41 and reviews on #42: median {statistics.median(xs):.2f} ms,"
                          f" slowest {max(xs):.2f} ms ({reps} reads)", flush=True)
        finally:
            proc.terminate()
            proc.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
