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


def fill(path, bodies, who):
    """The whole of a world script run as `script.py PORT COUNT`: posts
    bodies(COUNT) to path, prints the id of the first answer and gives the exit
    status (1 on the first answer that is not 201)."""
    port, count = int(sys.argv[1]), int(sys.argv[2])
    first = post_many(port, path, bodies(count), who)
    if first is None:
        return 1
    print(first)
    return 0
