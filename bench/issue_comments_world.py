#!/usr/bin/env python3
"""Fills a running quayside with issue comments for the issue-comment rows of
http_bench.sh: COUNT comments on issue 43, made over one keep-alive
connection as the default acting user.

  issue_comments_world.py PORT COUNT

Prints the id of the first comment. Exits 1 on the first answer that is not
201.
"""
import sys

from post_many import post_many


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    bodies = ({"body": f"comment {i:04d}"} for i in range(count))
    first = post_many(port, "/repos/tb-owner/tb-repo/issues/43/comments", bodies, "issue_comments_world")
    if first is None:
        return 1
    print(first)
    return 0


if __name__ == "__main__":
    sys.exit(main())
