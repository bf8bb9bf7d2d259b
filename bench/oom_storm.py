#!/usr/bin/env python3
"""Storms of mixed requests against a twin whose address space is capped
low, so that allocations fail on every thread: the twin must stay alive,
keep every write it acknowledged and keep its counts and indexes right.

  oom_storm.py BINARY [CAP_MB,...] [CONNECTIONS,...]

Defaults: caps 250,300,350 MB and 16,24,40 connections, STORM_SECONDS (15)
each. Every connection loops GET pulls/41 or 42, a small POST
issues/{41,42}/comments as tb-maintainer, and a GraphQL read of the last 50
comments of the pull request; every fourth connection also sends PATCH
issues/43 with a body of 4 to 8 MB. After each storm it checks, on the same
twin:
  - the process is alive and GET pulls/41 answers 200;
  - every comment answered 201 is in the comment list of its issue;
  - for #41 and #42 the REST `comments` count, GraphQL totalCount and the
    paged list agree;
  - the next issue created gets the highest number + 1.
One line per storm; the exit status is 1 when any check failed.

  oom_storm.py BINARY held [CAP_KB]

The held-connection case instead, on one twin whose address space is capped
at CAP_KB KiB (250000, as `ulimit -v 250000`): one client opens a keep-alive
connection, GETs pulls/41 and stays idle beside a STORM_SECONDS storm of 16
connections that loop the GET, the small comment and the GraphQL read above
(no large PATCH); then GET issues/42/comments?per_page=100 three times, the
checks above, and POST /_velmor/reset: their statuses, on one line.
"""
import http.client
import json
import os
import resource
import sys
import threading
import time

from post_many import Twin, graphql

SECONDS = float(os.environ.get("STORM_SECONDS", "15"))
REPO = "/repos/tb-owner/tb-repo"
READ = ('{repository(owner:"tb-owner",name:"tb-repo"){pullRequest(number:%d)'
        '{comments(last:50){totalCount nodes{body}}}}}')
COUNT = ('{repository(owner:"tb-owner",name:"tb-repo"){pullRequest(number:%d)'
         '{comments{totalCount}}}}')


class Storm:
    def __init__(self, port, connections, large=True):
        self.port = port
        self.connections = connections
        self.large = large  # every fourth connection also sends a large PATCH
        self.halt = threading.Event()
        self.lock = threading.Lock()
        self.acked = {41: [], 42: []}
        self.statuses = {}

    def note(self, status):
        with self.lock:
            self.statuses[status] = self.statuses.get(status, 0) + 1

    def worker(self, i):
        n = 41 + i % 2
        big = None
        if self.large and i % 4 == 3:
            size = (4 + i % 5) << 20
            big = json.dumps({"body": "x" * size}).encode()
        conn = None
        turn = 0
        while not self.halt.is_set():
            turn += 1
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
                steps = [("GET", f"{REPO}/pulls/{n}", None, {}),
                         ("POST", f"{REPO}/issues/{n}/comments",
                          json.dumps({"body": f"storm {i}.{turn}"}).encode(),
                          {"X-Velmor-Actor": "tb-maintainer", "Content-Type": "application/json"}),
                         ("POST", "/graphql", graphql(READ % n), {"Content-Type": "application/json"})]
                if big is not None:
                    steps.append(("PATCH", f"{REPO}/issues/43", big,
                                  {"X-Velmor-Actor": "tb-maintainer", "Content-Type": "application/json"}))
                for method, path, body, headers in steps:
                    conn.request(method, path, body, headers)
                    resp = conn.getresponse()
                    data = resp.read()
                    self.note(resp.status)
                    if method == "POST" and path.endswith("/comments") and resp.status == 201:
                        with self.lock:
                            self.acked[n].append(json.loads(data)["id"])
                    if resp.getheader("Connection", "").lower() == "close":
                        conn.close()
                        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
            except (OSError, http.client.HTTPException, ValueError):
                self.note("conn")
                if conn is not None:
                    conn.close()
                conn = None
                time.sleep(0.01)

    def run(self):
        threads = [threading.Thread(target=self.worker, args=(i,), daemon=True)
                   for i in range(self.connections)]
        for t in threads:
            t.start()
        time.sleep(SECONDS)
        self.halt.set()
        for t in threads:
            t.join(60)


def get_json(twin, path, headers=None):
    status, body = twin.request("GET", path, headers=headers)
    return status, (json.loads(body) if status == 200 else None)


def listed_ids(twin, n):
    ids, page = [], 1
    while True:
        status, rows = get_json(twin, f"{REPO}/issues/{n}/comments?per_page=100&page={page}")
        if status != 200:
            return None
        ids += [r["id"] for r in rows]
        if len(rows) < 100:
            return ids
        page += 1


def highest_number(twin):
    top, page = 0, 1
    while True:
        status, rows = get_json(twin, f"{REPO}/issues?state=all&per_page=100&page={page}")
        if status != 200:
            return None
        top = max([top] + [r["number"] for r in rows])
        if len(rows) < 100:
            return top
        page += 1


def check(twin, storm):
    faults = []
    if twin.proc.poll() is not None:
        return [f"died (exit {twin.proc.returncode})"]
    status, _ = twin.request("GET", f"{REPO}/pulls/41")
    if status != 200:
        faults.append(f"GET pulls/41 {status}")
    for n in (41, 42):
        ids = listed_ids(twin, n)
        if ids is None:
            faults.append(f"#{n} list unreadable")
            continue
        lost = set(storm.acked[n]) - set(ids)
        if lost:
            faults.append(f"#{n} lost {len(lost)} acknowledged comments")
        _, pull = get_json(twin, f"{REPO}/pulls/{n}")
        _, issue = get_json(twin, f"{REPO}/issues/{n}")
        status, body = twin.request("POST", "/graphql", graphql(COUNT % n))
        total = json.loads(body)["data"]["repository"]["pullRequest"]["comments"]["totalCount"] \
            if status == 200 else None
        counts = {"list": len(ids), "issue": issue and issue["comments"],
                  "pull": pull and pull["comments"], "graphql": total}
        if len(set(counts.values())) != 1:
            faults.append(f"#{n} counts differ {counts}")
    top = highest_number(twin)
    status, body = twin.request("POST", f"{REPO}/issues", json.dumps({"title": "after the storm"}).encode(),
                                {"Content-Type": "application/json"})
    if status != 201 or top is None or json.loads(body)["number"] != top + 1:
        faults.append(f"next issue {status} {body[:80]!r} after highest {top}")
    return faults


def held_row(binary, cap_kb):
    limit = cap_kb << 10

    def capped():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    twin = Twin(binary, "oom_storm", preexec=capped, timeout=60)
    twin.start()
    try:
        idle = http.client.HTTPConnection("127.0.0.1", twin.port, timeout=60)
        idle.request("GET", f"{REPO}/pulls/41")
        idle.getresponse().read()
        storm = Storm(twin.port, 16, large=False)
        storm.run()
        pages = [twin.request("GET", f"{REPO}/issues/42/comments?per_page=100")[0] for _ in range(3)]
        faults = check(twin, storm)
        reset, _ = twin.request("POST", "/_velmor/reset")
        idle.close()
    finally:
        twin.stop()
    acked = len(storm.acked[41]) + len(storm.acked[42])
    codes = " ".join(f"{k}:{v}" for k, v in sorted(storm.statuses.items(), key=str))
    ok = not faults and pages == [200, 200, 200] and reset == 204
    print(f"held: cap {cap_kb} KiB, 16 connections and an idle one: {acked} comments acknowledged; answers "
          f"{codes}; then a page of 100 comments {', '.join(map(str, pages))}, reset {reset}; "
          + ("ok" if ok else "FAILED" + (": " + "; ".join(faults) if faults else "")), flush=True)
    return 0 if ok else 1


def main():
    binary = sys.argv[1]
    if len(sys.argv) > 2 and sys.argv[2] == "held":
        return held_row(binary, int(sys.argv[3]) if len(sys.argv) > 3 else 250000)
    caps = [int(c) for c in (sys.argv[2] if len(sys.argv) > 2 else "250,300,350").split(",")]
    conns = [int(c) for c in (sys.argv[3] if len(sys.argv) > 3 else "16,24,40").split(",")]
    failed = False
    for cap in caps:
        for count in conns:
            limit = cap << 20

            def capped(limit=limit):
                resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

            twin = Twin(binary, "oom_storm", preexec=capped, timeout=60)
            twin.start()
            try:
                storm = Storm(twin.port, count)
                storm.run()
                faults = check(twin, storm)
            finally:
                twin.stop()
            acked = len(storm.acked[41]) + len(storm.acked[42])
            codes = " ".join(f"{k}:{v}" for k, v in sorted(storm.statuses.items(), key=str))
            print(f"cap {cap} MB, {count} connections: {acked} comments acknowledged; answers {codes}; "
                  + ("ok" if not faults else "FAILED: " + "; ".join(faults)), flush=True)
            failed = failed or bool(faults)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
