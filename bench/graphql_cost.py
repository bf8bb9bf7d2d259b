#!/usr/bin/env python3
"""What one GraphQL document costs the twin, and what it costs everyone else:
each row POSTs one document to a quayside binary on the canonical world and
times its answer, while another client GETs pull request 41 over and over
and records how long each GET waited.

  graphql_cost.py BINARY [ROW...]

Rows (all by default):
  amplify      1,000 aliases of repository(owner: $o, name: "x") reading one
               1 MB variable, as an unknown actor
  comments4k   4,000 aliased addComment on pull request 41 asking only
               clientMutationId (and comments25k: 25,000)
  search24k    24,000 aliases of search(query: "repo:tb-owner/tb-repo")
               { issueCount }
  pulls12k     12,000 aliases of pullRequests(first: 4) { nodes { commits
               { totalCount } } } in one repository
  count3k      search ... { issueCount } without first on 3,000 issues with
               a comment each (made through REST first): the median of 5
               answers, each document new to the twin
  conflict     two pullRequest fields of different numbers under one key

Each row prints the answer's time, size and status, what the answer says
(how many fields answered, refusals), and the GETs during it: how many, p50
and the longest wait. A row whose answer takes longer than ROW_TIMEOUT
seconds (default 120) is cut: the twin is stopped and started afresh. The
mutation rows also say how many comments were acknowledged and how many the
pull request gained. The twin runs on a free loopback port with its own
home; it is stopped by its id at the end.
"""
import http.client
import json
import os
import statistics
import sys
import time

from post_many import Prober, Twin, graphql

ROW_TIMEOUT = float(os.environ.get("ROW_TIMEOUT", "120"))
PULL = "/repos/tb-owner/tb-repo/pulls/41"


def amplify():
    q = "query($o: String!) {" + " ".join(f'a{i}: repository(owner: $o, name: "x") {{ name }}' for i in range(1000)) + "}"
    return graphql(q, {"o": "A" * 1_000_000}), {"X-Velmor-Actor": "mallory"}


def comments(n):
    def make():
        q = "mutation {" + " ".join(
            f'c{i}: addComment(input: {{subjectId: "tb-pr-41-node-id", body: "note {i}", clientMutationId: "m{i}"}})'
            " { clientMutationId }" for i in range(n)) + "}"
        return graphql(q), {}
    return make


def search24k():
    q = "{" + " ".join(f's{i}: search(query: "repo:tb-owner/tb-repo", type: ISSUE) {{ issueCount }}'
                       for i in range(24000)) + "}"
    return graphql(q), {}


def pulls12k():
    q = '{ repository(owner: "tb-owner", name: "tb-repo") {' + " ".join(
        f"p{i}: pullRequests(first: 4) {{ nodes {{ commits {{ totalCount }} }} }}" for i in range(12000)) + "} }"
    return graphql(q), {}


def conflict():
    q = ('{ repository(owner: "tb-owner", name: "tb-repo") { a: pullRequest(number: 41) { title }'
         " a: pullRequest(number: 42) { number } } }")
    return graphql(q), {}


def summary(data):
    """What the answer says: fields answered at the top, errors by type."""
    try:
        doc = json.loads(data)
    except ValueError:
        return "not JSON"
    parts = []
    top = doc.get("data")
    if isinstance(top, dict):
        inner = top
        if len(top) == 1 and isinstance(next(iter(top.values())), dict):
            inner = next(iter(top.values()))
        answered = sum(1 for v in inner.values() if v is not None)
        parts.append(f"{answered} of {len(inner)} fields answered")
    errors = doc.get("errors") or []
    kinds = {}
    for e in errors:
        k = e.get("type") or (e.get("extensions") or {}).get("code") or "error"
        kinds[k] = kinds.get(k, 0) + 1
    if kinds:
        parts.append("errors: " + ", ".join(f"{v} {k}" for k, v in sorted(kinds.items())))
    return "; ".join(parts)


def comment_count(twin):
    status, data = twin.request("GET", "/repos/tb-owner/tb-repo/issues/41")
    return json.loads(data).get("comments", 0) if status == 200 else None


def acknowledged(data):
    try:
        doc = json.loads(data)
    except ValueError:
        return 0
    top = doc.get("data") or {}
    return sum(1 for v in top.values() if isinstance(v, dict) and v.get("clientMutationId"))


def timed_row(twin, name, make, mutation=False):
    body, headers = make()
    headers = dict(headers, **{"Content-Type": "application/json"})
    before = comment_count(twin) if mutation else None
    prober = Prober(twin.port, PULL, ROW_TIMEOUT + 30)
    prober.start()
    time.sleep(0.3)
    t0 = time.perf_counter()
    cut = False
    try:
        status, data = twin.request("POST", "/graphql", body, headers)
    except (OSError, http.client.HTTPException):
        status, data, cut = 0, b"", True
    took = time.perf_counter() - t0
    time.sleep(0.2)
    prober.halt.set()
    # A GET still waiting when the row ends has waited at least this long.
    pending = prober.inflight
    still = time.perf_counter() - pending if pending is not None else None
    if cut:
        # The twin is still working on the document: start afresh.
        twin.stop()
        prober.join(timeout=5)
        twin.start()
    else:
        prober.join(timeout=ROW_TIMEOUT + 30)
    waits = sorted(prober.waits)
    gets = f"{len(waits)} GETs, p50 {1000 * statistics.median(waits):.1f} ms, longest {1000 * waits[-1]:.1f} ms" \
        if waits else "no GET answered"
    if still is not None and still > 1:
        gets += f", one still waiting after {still:.1f} s"
    body_kb = len(body) / 1024
    if cut:
        line = f"{name}: body {body_kb:,.0f} KB: no answer within {ROW_TIMEOUT:.0f} s (cut); {gets}"
    else:
        line = (f"{name}: body {body_kb:,.0f} KB: {took:.3f} s, {status}, {len(data):,} B answer "
                f"({summary(data)}); {gets}")
    if mutation and not cut:
        after = comment_count(twin)
        line += f"; {acknowledged(data)} acknowledged, pull request 41 gained {after - before}"
    print(line, flush=True)
    twin.request("POST", "/_velmor/reset")


def count3k(twin):
    conn = http.client.HTTPConnection("127.0.0.1", twin.port, timeout=60)
    hdr = {"Content-Type": "application/json"}
    for i in range(3000):
        conn.request("POST", "/repos/tb-owner/tb-repo/issues", json.dumps({"title": f"issue {i}"}), hdr)
        r = conn.getresponse()
        issue = json.loads(r.read())
        conn.request("POST", f"/repos/tb-owner/tb-repo/issues/{issue['number']}/comments",
                     json.dumps({"body": f"c {i}"}), hdr)
        r = conn.getresponse()
        r.read()
        if r.status != 201:
            raise SystemExit("graphql_cost: the world could not be made")
    conn.close()
    times = []
    answer = b""
    for k in range(5):
        # A document new to the twin every time, so no kept answer serves it.
        body = graphql(f'{{ n{k}: search(query: "repo:tb-owner/tb-repo") {{ issueCount }} }}')
        t0 = time.perf_counter()
        status, answer = twin.request("POST", "/graphql", body, hdr)
        times.append(time.perf_counter() - t0)
    print(f"count3k: search issueCount, no first, 3,000 issues and 3,000 comments: median "
          f"{1000 * statistics.median(times):.1f} ms of 5 (fastest {1000 * min(times):.1f} ms), {status}, "
          f"{answer.decode(errors='replace')[:80]}", flush=True)
    twin.request("POST", "/_velmor/reset")


ROWS = {
    "amplify": lambda t: timed_row(t, "amplify", amplify),
    "comments4k": lambda t: timed_row(t, "comments4k", comments(4000), mutation=True),
    "comments25k": lambda t: timed_row(t, "comments25k", comments(25000), mutation=True),
    "search24k": lambda t: timed_row(t, "search24k", search24k),
    "pulls12k": lambda t: timed_row(t, "pulls12k", pulls12k),
    "count3k": count3k,
    "conflict": lambda t: timed_row(t, "conflict", conflict),
}


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    binary = sys.argv[1]
    rows = sys.argv[2:] or list(ROWS)
    twin = Twin(binary, "graphql_cost", timeout=ROW_TIMEOUT)
    twin.start()
    try:
        for row in rows:
            ROWS[row](twin)
    finally:
        twin.stop()


if __name__ == "__main__":
    main()
