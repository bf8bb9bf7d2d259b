#!/usr/bin/env python3
"""Fills a running quayside with review comments for the review-comment rows
of http_bench.sh: COUNT comments on the lines of pkg/page/cursor.go of pull
request 41, made over one keep-alive connection as the default acting user.

  review_comments_world.py PORT COUNT

Prints the id of the first comment. Exits 1 on the first answer that is not
201.
"""
import sys

from post_many import post_many

HEAD_41 = "a764a92a780c462d2f9da21248a5bee287937d58"


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    bodies = ({"body": f"comment {i:04d}", "commit_id": HEAD_41, "path": "pkg/page/cursor.go",
               "line": 45 + i % 16} for i in range(count))
    first = post_many(port, "/repos/tb-owner/tb-repo/pulls/41/comments", bodies, "review_comments_world")
    if first is None:
        return 1
    print(first)
    return 0


if __name__ == "__main__":
    sys.exit(main())
