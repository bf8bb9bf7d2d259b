#!/usr/bin/env python3
"""Whether the event printer prints every acknowledged write beside large
answers, and what printing costs small reads. Each run starts a fresh Release
twin on a free loopback port in a home of its own and stops it by its id at
the end; every client gives up after PATIENCE seconds (120).

  lines     a twin started with `--events=writes`, its standard output read
            as it comes through a pipe by a thread of this script (which
            counts its lines); 100 issues opened by the owner, each body
            65,536 U+1F600 sent as UTF-8 (GET .../issues?per_page=100 is
            26.4 MB). Then for SECONDS_LINES (8) s the owner reads that list over
            and over on one keep-alive connection (each with a query of its
            own, read whole) while 4 connections POST {"body":"c"} to
            /repos/tb-owner/tb-repo/issues/41/comments over and over, counting
            their 201s. Then up to 10 s for standard output to catch up, and
            the lines `REQ POST /repos/tb-owner/tb-repo/issues/41/comments ->
            201` are counted: printed against acknowledged, and the share
            missing. Then the same with `--events=all` and 16 writers.
  stranger  `--events=all`, no issues: 8 connections from `mallory` re-post
            the 339 KB document of 50,000 unknown fields to /graphql (a
            10.2 MB error answer each, read at once) beside 16 comment
            writers, for SECONDS_LINES: printed against acknowledged comments.
  rate      GET /repos/tb-owner/tb-repo/pulls/41 with wrk (-t4 -c64 -d5s after
            a 1 s warm-up with -t1 -c4) on a twin of each event scope:
            `--events=off`, no flag (the default scope) and `--events=all`,
            the twin on cores 0-3 (taskset) with its standard output in a
            file, wrk on cores 4-7; the scopes in turn, ROUNDS (3) times.
            Prints each scope's median requests/s (and every run's) and the
            default's and all's ratio to off, and the median bytes each
            scope printed in a run. Skipped without wrk or taskset.

Every writer, list reader and stranger connection is a process of its own,
so that none of them waits for another's interpreter lock.

    bench/event_lines.py BINARY [lines|stranger|rate ...]
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import threading
import time

from answer_room import open_issues, read_lists
from caller_turns import counted
from post_many import Twin, forked_senders, keep_posting, run_rows, summed
from slow_callers import unknown_fields

REPO = "/repos/tb-owner/tb-repo"
PATIENCE = float(os.environ.get("PATIENCE", "120"))
SECONDS = float(os.environ.get("SECONDS_LINES", "8"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))
CATCH_UP = 10
COMMENTS = REPO + "/issues/41/comments"
PRINTED = f"REQ POST {COMMENTS} -> 201".encode()
JSON = {"Content-Type": "application/json"}


def launch(twin, scope, stdout, cores=None):
    """Starts twin's binary on a free loopback port with `--events=SCOPE`
    (no flag when SCOPE is None) and its standard output to STDOUT, on CORES
    when given; standard error goes to its home's twin.err."""
    args = [twin.binary, "--addr", "127.0.0.1:0"] + ([f"--events={scope}"] if scope else [])
    if cores:
        args = ["taskset", "-c", cores] + args
    err = open(os.path.join(twin.home, "twin.err"), "w+")
    env = dict(os.environ, HOME=twin.home, XDG_CONFIG_HOME=os.path.join(twin.home, "config"))
    env.pop("VELMOR_EVENTS", None)
    twin.proc = subprocess.Popen(args, stdout=stdout, stderr=err, env=env)
    deadline = time.time() + 30
    while time.time() < deadline:
        err.seek(0)
        m = re.search(r"listening on 127\.0\.0\.1:(\d+) \(model", err.read())
        if m:
            twin.port = int(m.group(1))
            return
        time.sleep(0.05)
    twin.stop()
    raise SystemExit("event_lines: quayside did not start")


class Lines(threading.Thread):
    """Reads a pipe as it comes until its end, counting its lines and the
    acknowledged comments' lines among them."""

    def __init__(self, pipe):
        super().__init__(daemon=True)
        self.pipe = pipe
        self.lines = 0
        self.comments = 0
        self.start()

    def run(self):
        rest = b""
        while True:
            try:
                chunk = os.read(self.pipe.fileno(), 1 << 20)
            except (OSError, ValueError):
                return
            if not chunk:
                return
            whole = chunk.rfind(b"\n") + 1
            if not whole:
                rest += chunk
                continue
            done, rest = rest + chunk[:whole], chunk[whole:]
            self.comments += done.count(PRINTED)
            self.lines += done.count(b"\n")


def post_loop(port, path, body, headers, seconds, out):
    """In a process of its own: posts body to path on one keep-alive
    connection for SECONDS (keep_posting); puts {status: count} on out."""
    stop = threading.Event()
    statuses = {}

    def heard(status, data):
        statuses[status] = statuses.get(status, 0) + 1

    t = threading.Thread(target=keep_posting, args=(port, "POST", path, body, headers, stop, heard),
                         kwargs={"timeout": PATIENCE}, daemon=True)
    t.start()
    time.sleep(seconds)
    stop.set()
    t.join(timeout=PATIENCE + 10)
    out.put(dict(statuses))


def gathered(out, children):
    """The {status: count} every child put on out, summed (None: a
    connection that failed), and how many never reported."""
    total, missing = summed(out, children, SECONDS + PATIENCE + 30)
    return {("failed" if s is None else s): n for s, n in total.items()}, missing


def printed_row(binary, row, scope, writers):
    twin = Twin(binary, "event_lines", timeout=PATIENCE)
    lines = None
    try:
        launch(twin, scope, subprocess.PIPE)
        lines = Lines(twin.proc.stdout)
        if row == "stranger":
            doc = unknown_fields()
            beside = f"8 connections from mallory re-posting {len(doc) / 1e3:.0f} KB of unknown fields"
            kind = "documents"
            out, children = forked_senders(post_loop, (twin.port, "/graphql", doc,
                                                       dict(JSON, **{"X-Velmor-Actor": "mallory"}), SECONDS), 8)
        else:
            beside = f"the owner reading the {open_issues(twin) / 1e6:.1f} MB list"
            kind = "lists"
            out, children = forked_senders(read_lists, (twin.port, SECONDS), 1)
        w_out, w_children = forked_senders(post_loop, (twin.port, COMMENTS, b'{"body":"c"}', JSON, SECONDS), writers)
        others, o_missing = gathered(out, children)
        written, w_missing = gathered(w_out, w_children)
        acked = written.get(201, 0)
        t0 = time.monotonic()
        while lines.comments < acked and time.monotonic() - t0 < CATCH_UP:
            time.sleep(0.05)
        caught = time.monotonic() - t0
        printed, in_all = lines.comments, lines.lines
    finally:
        twin.stop()
        if lines:
            lines.join(timeout=10)
            lines.pipe.close()
        shutil.rmtree(twin.home, ignore_errors=True)
    missing = (f"{(acked - printed) / acked:.2%} missing" if acked and printed <= acked
               else f"{printed - acked} more printed than acknowledged" if acked else "nothing acknowledged")
    late = (f"caught up {caught:.1f} s after the writers stopped" if printed >= acked
            else f"still short {CATCH_UP} s after the writers stopped")
    gone = (f"; {w_missing + o_missing} processes never reported" if w_missing + o_missing else "")
    print(f"{row}: --events={scope}, {writers} comment writers beside {beside}, {SECONDS:.0f} s: "
          f"{kind} {counted(others)}; comments {counted(written)}"
          f"{gone}", flush=True)
    print(f"{row}: printed {printed:,} of {acked:,} acknowledged comments ({missing}; {late}); "
          f"{in_all:,} lines in all", flush=True)


def wrk(args, url):
    """wrk ARGS URL on cores 4-7: its requests/s (None when it printed none
    or ran past 60 s) and a note of non-2xx answers or socket errors."""
    try:
        r = subprocess.run(["taskset", "-c", "4-7", "wrk"] + args + [url], capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        return None, " (cut after 60 s)"
    rps = re.search(r"^Requests/sec:\s*([\d.]+)", r.stdout, re.M)
    note = "".join(f" ({m.group(1).strip()})" for m in re.finditer(r"^\s*(Non-2xx.*|Socket errors.*)$", r.stdout, re.M))
    return (float(rps.group(1)) if rps else None), note


def rate_row(binary):
    missing = [tool for tool in ("wrk", "taskset") if shutil.which(tool) is None]
    if missing:
        print(f"rate: {' and '.join(missing)} not installed; row skipped", flush=True)
        return
    scopes = (("off", "off"), ("default", None), ("all", "all"))
    rates = {name: [] for name, _ in scopes}
    printed = {name: [] for name, _ in scopes}
    notes = []
    for _ in range(ROUNDS):
        for name, scope in scopes:
            twin = Twin(binary, "event_lines", timeout=PATIENCE)
            with open(os.path.join(twin.home, "events.out"), "wb") as events:
                launch(twin, scope, events, cores="0-3")
            try:
                url = f"http://127.0.0.1:{twin.port}{REPO}/pulls/41"
                wrk(["-t1", "-c4", "-d1s"], url)
                rps, note = wrk(["-t4", "-c64", "-d5s"], url)
                printed[name].append(os.path.getsize(os.path.join(twin.home, "events.out")))
            finally:
                twin.end()
            if rps is not None:
                rates[name].append(rps)
            if note or rps is None:
                notes.append(f"{name}{note or ' (no figure)'}")
    median = {name: statistics.median(r) if r else None for name, r in rates.items()}
    shown = "; ".join(f"{name} {median[name]:,.0f} ({', '.join(f'{r:,.0f}' for r in rates[name])}; "
                      f"{statistics.median(printed[name]) / 1e6:,.1f} MB printed)"
                      if median[name] else f"{name} no figure" for name, _ in scopes)
    ratios = ", ".join(f"{name} {median[name] / median['off']:.3f}" for name in ("default", "all")
                       if median[name] and median["off"])
    print(f"rate: GET pulls/41, wrk -t4 -c64 -d5s, median requests/s of {ROUNDS}: {shown}; to off: {ratios}"
          + (f"; {', '.join(notes)}" if notes else ""), flush=True)


ROWS = ["lines", "stranger", "rate"]


def run(binary, row):
    if row == "lines":
        printed_row(binary, row, "writes", 4)
        printed_row(binary, row, "all", 16)
    elif row == "stranger":
        printed_row(binary, row, "all", 16)
    else:
        rate_row(binary)


if __name__ == "__main__":
    sys.exit(run_rows("event_lines", __doc__, ROWS, run))
