#!/usr/bin/env python3
"""Fills a running quayside with issue comments for the issue-comment rows of
http_bench.sh: COUNT comments on issue 43, made over one keep-alive
connection as the default acting user.

  issue_comments_world.py PORT COUNT

Prints the id of the first comment. Exits 1 on the first answer that is not
201.
"""
import sys

from post_many import fill


def bodies(count):
    return ({"body": f"comment {i:04d}"} for i in range(count))


if __name__ == "__main__":
    sys.exit(fill("/repos/tb-owner/tb-repo/issues/43/comments", bodies, "issue_comments_world"))
