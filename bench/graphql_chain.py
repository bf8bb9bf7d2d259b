#!/usr/bin/env python3
"""What a GraphQL document that reaches the same lists again through their
rows' repository costs, beside the same rows asked side by side: each row
POSTs one document to a fresh twin on the canonical world (with four
issues added over REST for the issue rows) and times its answer, ROUNDS
times (default 7), each time under an alias of its own so that no kept
answer serves it; the chains are timed while a second client GETs
/repos/tb-owner/tb-repo/pulls/43 as tb-maintainer over and over on a
keep-alive connection and records each wait. The twin runs on two cores
(taskset -c 0,1, where taskset is found).

  graphql_chain.py BINARY [ROW...]

Rows (all by default):
  chain5   repository { pullRequests(first: 4) { nodes { repository {
           pullRequests(first: 4) ... } } } } five levels deep, the last
           repository asking its name: 1,364 pull request nodes
  side     256 aliases of repository { pullRequests(first: 4) { nodes {
           repository { name } } } }: 1,024 pull request nodes
  chain6   six levels: 5,460 nodes
  chain8   eight levels: 87,380 nodes
  issues8  the same eight levels through issues(first: 4)

Each row prints the median and the slowest answer in milliseconds, the
answer's size, status and errors, and for the chains the GETs beside it:
how many, and the longest wait (the median and the slowest of the rounds).
"""
import http.client
import json
import os
import shutil
import statistics
import sys
import threading
import time

from post_many import Twin, graphql

ROUNDS = int(os.environ.get("ROUNDS", "7"))
REPO = 'repository(owner: "tb-owner", name: "tb-repo")'


def chain(levels, alias, lst="pullRequests(first: 4)"):
    inner = "name"
    for _ in range(levels):
        inner = lst + " { nodes { repository { " + inner + " } } }"
    return "{ " + alias + ": " + REPO + " { " + inner + " } }"


def side(alias):
    return "{ " + " ".join(f"{alias}{i}: {REPO} {{ pullRequests(first: 4) {{ nodes {{ repository {{ name }} }} }} }}"
                           for i in range(256)) + " }"


ROWS = {
    "chain5": ("pull requests 5 levels deep (1,364 nodes)", lambda a: chain(5, a), True),
    "side": ("256 aliases side by side (1,024 nodes)", side, False),
    "chain6": ("pull requests 6 levels deep (5,460 nodes)", lambda a: chain(6, a), True),
    "chain8": ("pull requests 8 levels deep (87,380 nodes)", lambda a: chain(8, a), True),
    "issues8": ("issues 8 levels deep (87,380 nodes)", lambda a: chain(8, a, "issues(first: 4)"), True),
}


class Prober(threading.Thread):
    """GETs pull request 43 as tb-maintainer until halted, recording waits."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.waits = []
        self.halt = threading.Event()

    def run(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        while not self.halt.is_set():
            t0 = time.perf_counter()
            conn.request("GET", "/repos/tb-owner/tb-repo/pulls/43", headers={"X-Velmor-Actor": "tb-maintainer"})
            r = conn.getresponse()
            r.read()
            self.waits.append(time.perf_counter() - t0)


def errors_of(data):
    try:
        errors = json.loads(data).get("errors") or []
    except ValueError:
        return "not JSON"
    kinds = {}
    for e in errors:
        k = e.get("type") or "error"
        kinds[k] = kinds.get(k, 0) + 1
    return ", ".join(f"{v} {k}" for k, v in sorted(kinds.items())) or "no errors"


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    names = sys.argv[2:] or list(ROWS)
    twin = Twin(sys.argv[1], "graphql_chain")
    twin.start()
    try:
        if shutil.which("taskset"):
            os.system(f"taskset -a -p -c 0,1 {twin.proc.pid} > /dev/null")
        hdr = {"Content-Type": "application/json"}
        for i in range(4):
            status, _ = twin.request("POST", "/repos/tb-owner/tb-repo/issues", json.dumps({"title": f"issue {i}"}), hdr)
            if status != 201:
                raise SystemExit("graphql_chain: the world could not be made")
        serial = 0
        for name in names:
            label, make, probe = ROWS[name]
            times, waits, gets = [], [], 0
            status, data = 0, b""
            for _ in range(ROUNDS):
                serial += 1
                prober = Prober(twin.port) if probe else None
                if prober:
                    prober.start()
                    time.sleep(0.2)
                t0 = time.perf_counter()
                status, data = twin.request("POST", "/graphql", graphql(make(f"q{serial}")), hdr)
                times.append(time.perf_counter() - t0)
                if prober:
                    time.sleep(0.1)
                    prober.halt.set()
                    prober.join(timeout=60)
                    gets += len(prober.waits)
                    waits.append(max(prober.waits))
            line = (f"{name}: {label}: median {1000 * statistics.median(times):.1f} ms, slowest "
                    f"{1000 * max(times):.1f} ms, {status}, {len(data):,} B ({errors_of(data)})")
            if probe:
                line += (f"; {gets} GETs beside it, longest wait median {1000 * statistics.median(waits):.1f} ms, "
                         f"slowest {1000 * max(waits):.1f} ms")
            print(line, flush=True)
    finally:
        twin.end()


if __name__ == "__main__":
    main()
