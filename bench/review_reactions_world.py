#!/usr/bin/env python3
"""Fills a running quayside with reactions for the reaction-list row of
http_bench.sh: one "+1" on each of COUNT review comments from FIRST on, then
the other seven contents on FIRST, made over one keep-alive connection as the
default acting user. So the register holds COUNT + 7 reactions and the list
of FIRST chooses its 8 among them.

  review_reactions_world.py PORT FIRST COUNT

Exits 1 on the first answer that is not 201.
"""
import http.client
import json
import sys

CONTENTS = ["-1", "laugh", "confused", "heart", "hooray", "rocket", "eyes"]


def main():
    port, first, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    posts = [(first + i, "+1") for i in range(count)] + [(first, c) for c in CONTENTS]
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    for comment, content in posts:
        conn.request("POST", f"/repos/tb-owner/tb-repo/pulls/comments/{comment}/reactions",
                     json.dumps({"content": content}), {"Content-Type": "application/json"})
        resp = conn.getresponse()
        data = resp.read()
        if resp.status != 201:
            print(f"review_reactions_world: {resp.status} {data[:200]!r}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
