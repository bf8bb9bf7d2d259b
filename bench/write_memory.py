#!/usr/bin/env python3
"""Resident memory that writes leave behind: for each kind (review comment,
check run, issue, issue comment) a fresh twin is started, warmed with 200 of
them, and then COUNT more are made over one keep-alive connection without a
reset; the growth of the twin's resident set size (VmRSS) over those COUNT,
divided by COUNT, is the figure. Each kind gets a twin of its own, so one
kind's memory never counts against another's.

    bench/write_memory.py BINARY [COUNT]     (COUNT defaults to 10000)

KINDS (a comma list of the kind names) limits the run to those kinds.

Prints one line per kind: the kind, the count, the resident memory before and
after, and the bytes per item. Exits 1 when a twin does not start or an
answer is not 201.
"""
import os
import sys
import tempfile
import time

from post_many import post_many, start_twin

HEAD_41 = "a764a92a780c462d2f9da21248a5bee287937d58"
REPO = "/repos/tb-owner/tb-repo"
WARM = 200

KINDS = [
    ("review comment", REPO + "/pulls/41/comments",
     lambda i: {"body": "hello", "commit_id": HEAD_41, "path": "pkg/page/cursor.go", "line": 45 + i % 16}),
    ("check run", REPO + "/check-runs",
     lambda i: {"name": f"check-{i:05d}", "head_sha": HEAD_41, "conclusion": "success"}),
    ("issue", REPO + "/issues", lambda i: {"title": f"issue {i:05d}", "body": f"body of issue {i:05d}"}),
    ("issue comment", REPO + "/issues/43/comments", lambda i: {"body": f"comment {i:05d}"}),
]


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    binary = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    only = os.environ.get("KINDS")
    status = 0
    for name, path, body in KINDS:
        if only and name not in only.split(","):
            continue
        with tempfile.TemporaryDirectory(prefix="quayside-write-memory.") as home:
            proc, port = start_twin(binary, home, "write_memory")
            try:
                if post_many(port, path, (body(i) for i in range(WARM)), "write_memory") is None:
                    status = 1
                    continue
                time.sleep(0.2)
                before = rss_kb(proc.pid)
                if post_many(port, path, (body(i) for i in range(WARM, WARM + count)), "write_memory") is None:
                    status = 1
                    continue
                time.sleep(0.2)
                after = rss_kb(proc.pid)
                per = (after - before) * 1024 / count
                print(f"{name}: {count} made, resident {before // 1024} MB -> {after // 1024} MB, "
                      f"{per / 1024:.1f} KB each", flush=True)
            finally:
                proc.terminate()
                proc.wait()
    return status


if __name__ == "__main__":
    sys.exit(main())
