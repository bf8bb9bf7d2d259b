#!/usr/bin/env python3
"""Fills a running quayside with check runs for the check-run rows of
http_bench.sh: COUNT runs of distinct names on the head of pull request 41
(tb-fix-pagination), the first of them with 31 annotations, reported over one
keep-alive connection as the default acting user.

  check_runs_world.py PORT COUNT

Prints the id of the first run. Bounded in count; exits 1 on the first
answer that is not 201.
"""
import http.client
import json
import sys

HEAD = "a764a92a780c462d2f9da21248a5bee287937d58"


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    first = None
    for i in range(count):
        body = {"name": f"check-{i:04d}", "head_sha": HEAD, "conclusion": "success"}
        if i == 0:
            body["output"] = {"title": "lint", "summary": "31 findings", "annotations": [
                {"path": "src/fetch.go", "start_line": n, "end_line": n, "annotation_level": "warning",
                 "message": f"finding {n}"} for n in range(1, 32)]}
        conn.request("POST", "/repos/tb-owner/tb-repo/check-runs", json.dumps(body),
                     {"Content-Type": "application/json"})
        resp = conn.getresponse()
        data = resp.read()
        if resp.status != 201:
            print(f"check_runs_world: {resp.status} {data[:200]!r}", file=sys.stderr)
            return 1
        if first is None:
            first = json.loads(data)["id"]
    print(first)
    return 0


if __name__ == "__main__":
    sys.exit(main())
