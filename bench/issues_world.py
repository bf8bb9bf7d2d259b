#!/usr/bin/env python3
"""Fills a running quayside with issues for the GraphQL issue list row of
http_bench.sh: COUNT issues of tb-owner/tb-repo, opened through REST over one
keep-alive connection as the default acting user.

  issues_world.py PORT COUNT

Prints the id of the first issue. Exits 1 on the first answer that is not
201.
"""
import sys

from post_many import fill


def bodies(count):
    return ({"title": f"issue {i:04d}", "body": f"body of issue {i:04d}"} for i in range(count))


if __name__ == "__main__":
    sys.exit(fill("/repos/tb-owner/tb-repo/issues", bodies, "issues_world"))
