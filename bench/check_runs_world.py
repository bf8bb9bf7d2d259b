#!/usr/bin/env python3
"""Fills a running quayside with check runs for the check-run rows of
http_bench.sh: COUNT runs of distinct names on the head of pull request 41
(tb-fix-pagination), the first of them with 31 annotations, reported over one
keep-alive connection as the default acting user.

  check_runs_world.py PORT COUNT

Prints the id of the first run. Bounded in count; exits 1 on the first
answer that is not 201.
"""
import sys

from post_many import fill

HEAD = "a764a92a780c462d2f9da21248a5bee287937d58"


def bodies(count):
    for i in range(count):
        body = {"name": f"check-{i:04d}", "head_sha": HEAD, "conclusion": "success"}
        if i == 0:
            body["output"] = {"title": "lint", "summary": "31 findings", "annotations": [
                {"path": "src/fetch.go", "start_line": n, "end_line": n, "annotation_level": "warning",
                 "message": f"finding {n}"} for n in range(1, 32)]}
        yield body


if __name__ == "__main__":
    sys.exit(fill("/repos/tb-owner/tb-repo/check-runs", bodies, "check_runs_world"))
