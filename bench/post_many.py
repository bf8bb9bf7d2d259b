"""Posting many bodies to a running quayside over one keep-alive connection,
for the benchmark worlds: each answer must be 201, and the id of the first
is handed back."""
import http.client
import json
import sys


def post_many(port, path, bodies, who):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    first = None
    for body in bodies:
        conn.request("POST", path, json.dumps(body), {"Content-Type": "application/json"})
        resp = conn.getresponse()
        data = resp.read()
        if resp.status != 201:
            print(f"{who}: {resp.status} {data[:200]!r}", file=sys.stderr)
            return None
        if first is None:
            first = json.loads(data)["id"]
    return first
