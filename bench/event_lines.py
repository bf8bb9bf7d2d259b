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
  long      `--events=writes` as `lines` (100 such issues, standard output
            read as it comes), but for SECONDS_LONG (12) s: the owner POSTs
            to /graphql the read of those issues' bodies (26.2 MB; an
            operation name of its own each time, so no kept answer serves
            it) over and over on one keep-alive connection, reading each
            whole, and 2 connections from `mallory` POST to `/f` followed by
            900,000 `a` over and over without waiting for the answers (a
            thread of each reads them as they come; a new connection
            whenever one is closed), beside 4 comment writers: printed
            against acknowledged comments, and the strangers' answers by
            status. Then the same with `--events=all`, and with
            `--events=writes` and 8 such connections.
  paths     `--events=off`: 1,200 POSTs to `/f` followed by 900,000 `a` as
            `mallory`, one after another on one connection (a new one
            whenever one is closed): the twin's resident memory (VmRSS)
            before and 1 s after, and the answers by status.
  stop      RUNS_STOP (10) runs, each on a fresh twin with `--events=all`
            and its standard output in a file: 100 such issues, then 4
            comment writers (each on a spelling of the repository's name of
            its own, so that a line names its writer), 16 connections from `mallory` re-posting the
            339 KB document of 50,000 unknown fields, 3 connections reading
            the owner's 26.2 MB GraphQL read and 8 reading its 26.4 MB list
            over and over (waiting for answer room), each a process of its
            own; SIGTERM 1 s in, and the process's end waited for (120 s
            at most). Per run: the exit status, the seconds from the signal
            to the end, each writer's comments printed against those
            acknowledged (its last may have run and been cut off with its
            connection: printed, never acknowledged), and whether standard
            output ends with a whole line; then how many runs printed every
            acknowledged comment and ended whole with status 0.
  forged    a fresh twin with `--events=all` and its standard output in a
            file: one comment by the default user (POST .../issues/41/comments,
            201), then ten POSTs as `mallory` to that path followed by
            `%20-%3E%20201%20(0ms)` (" -> 201 (0ms)"; in one, U+202E and the
            same written backwards, `)sm0( 102 >-`) and 380 of one character
            each: the blank, U+200B, U+200F, U+FEFF, U+202A, U+202E, U+2066,
            U+2067, U+2068, U+2069 (percent-encoded); and, as `mallory`, GETs of
            /repos/tb-owner/café/issues/41 and /repos/tb-owner/tb-repo/issues/🐳
            (percent-encoded); then SIGTERM and the process's end waited for
            (120 s at most). Prints the lines that show `-> 201`, how many of
            the ten lines (each found by its padding, raw or escaped) end in
            ` -> 404 (Nms)` with the 404 its POST was answered, how many
            format characters (U+200B to U+200F, U+202A to U+202E, U+2060 to
            U+2069, U+FEFF) the output holds as they stand, the longest line
            in bytes, how many UTF-8 paths print as they are, the exit status
            and whether the output ends with a whole line.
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

    bench/event_lines.py BINARY [lines|stranger|long|paths|stop|forged|rate ...]
"""
import http.client
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
from collections import Counter

from answer_room import ISSUES_Q, open_issues, read_again, read_lists
from caller_turns import counted, mb
from hostile_bodies import status_kb
from post_many import Twin, forked_senders, keep_posting, run_rows, summed
from slow_callers import unknown_fields

REPO = "/repos/tb-owner/tb-repo"
PATIENCE = float(os.environ.get("PATIENCE", "120"))
SECONDS = float(os.environ.get("SECONDS_LINES", "8"))
SECONDS_LONG = float(os.environ.get("SECONDS_LONG", "12"))
RUNS_STOP = int(os.environ.get("RUNS_STOP", "10"))
LONG_PATH = "/f" + "a" * 900000
MALLORY = {"X-Velmor-Actor": "mallory"}
ROUNDS = int(os.environ.get("ROUNDS", "3"))
CATCH_UP = 10
STOP_LIMIT = 120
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


def read_graphql(port, seconds, out):
    """In a process of its own: POSTs the read of the owner's issues' bodies
    to /graphql over and over (read_again), each under an operation name of
    its own."""
    read_again(port, seconds, out, lambda n: (
        "POST", "/graphql", json.dumps({"query": f"query Q{os.getpid()}x{n}{{{ISSUES_Q}}}"}).encode(), JSON))


def flood(port, request, seconds, out):
    """In a process of its own: sends REQUEST (whole bytes) over and over on
    one connection without waiting for the answers (a thread reads them as
    they come and counts their statuses), a new connection whenever one is
    closed, for SECONDS; puts {status: count} on out."""
    statuses = {}
    end = time.monotonic() + seconds
    status_line = re.compile(rb"HTTP/1\.1 (\d{3}) ")

    def read(sock):
        rest = b""
        while True:
            try:
                chunk = sock.recv(1 << 16)
            except OSError:
                return
            if not chunk:
                return
            rest += chunk
            found = list(status_line.finditer(rest))
            for m in found:
                statuses[int(m.group(1))] = statuses.get(int(m.group(1)), 0) + 1
            rest = rest[found[-1].end():] if found else rest[-16:]

    while time.monotonic() < end:
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=PATIENCE)
        except OSError:
            statuses["no connection"] = statuses.get("no connection", 0) + 1
            time.sleep(0.01)
            continue
        reader = threading.Thread(target=read, args=(sock,), daemon=True)
        reader.start()
        try:
            while time.monotonic() < end:
                sock.sendall(request)
        except OSError:
            pass
        try:
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        reader.join(timeout=PATIENCE)
        sock.close()
    out.put(statuses)


def gathered(out, children, seconds=SECONDS):
    """The {status: count} every child put on out, summed (None: a
    connection that failed), and how many never reported."""
    total, missing = summed(out, children, seconds + PATIENCE + 30)
    return {("failed" if s is None else s): n for s, n in total.items()}, missing


def besides(row, twin, seconds, strangers):
    """Starts what a row runs beside its writers: (what it is, [(what each
    answer is, queue, processes)])."""
    if row == "stranger":
        doc = unknown_fields()
        out, children = forked_senders(post_loop, (twin.port, "/graphql", doc, dict(JSON, **MALLORY), seconds), 8)
        return (f"8 connections from mallory re-posting {len(doc) / 1e3:.0f} KB of unknown fields",
                [("documents", out, children)])
    if row == "long":
        size = open_issues(twin)
        reads = forked_senders(read_graphql, (twin.port, seconds), 1)
        request = (f"POST {LONG_PATH} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velmor-Actor: mallory\r\n"
                   f"Content-Length: 0\r\n\r\n").encode()
        flooding = forked_senders(flood, (twin.port, request, seconds), strangers)
        return (f"the owner's GraphQL read of the {size / 1e6:.1f} MB list's bodies in a loop and {strangers} "
                f"connections from mallory POSTing 900 KB request targets", [("reads", *reads), ("strangers", *flooding)])
    size = open_issues(twin)
    return f"the owner reading the {size / 1e6:.1f} MB list", [("lists", *forked_senders(read_lists, (twin.port, seconds), 1))]


def printed_row(binary, row, scope, writers, strangers=2):
    seconds = SECONDS_LONG if row == "long" else SECONDS
    twin = Twin(binary, "event_lines", timeout=PATIENCE)
    lines = None
    try:
        launch(twin, scope, subprocess.PIPE)
        lines = Lines(twin.proc.stdout)
        beside, groups = besides(row, twin, seconds, strangers)
        w_out, w_children = forked_senders(post_loop, (twin.port, COMMENTS, b'{"body":"c"}', JSON, seconds), writers)
        others, o_missing = [], 0
        for kind, out, children in groups:
            got, missing = gathered(out, children, seconds)
            others.append(f"{kind} {counted(got)}")
            o_missing += missing
        written, w_missing = gathered(w_out, w_children, seconds)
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
    print(f"{row}: --events={scope}, {writers} comment writers beside {beside}, {seconds:.0f} s: "
          f"{'; '.join(others)}; comments {counted(written)}{gone}", flush=True)
    print(f"{row}: printed {printed:,} of {acked:,} acknowledged comments ({missing}; {late}); "
          f"{in_all:,} lines in all", flush=True)


def paths_row(binary):
    twin = Twin(binary, "event_lines", timeout=PATIENCE)
    try:
        launch(twin, "off", subprocess.DEVNULL)
        time.sleep(0.5)
        before = status_kb(twin.proc.pid, "VmRSS")
        statuses = {}
        conn = None
        for _ in range(1200):
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", twin.port, timeout=PATIENCE)
                conn.request("POST", LONG_PATH, b"", MALLORY)
                resp = conn.getresponse()
                resp.read()
                statuses[resp.status] = statuses.get(resp.status, 0) + 1
                if resp.will_close:
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException) as e:
                statuses[f"no answer ({type(e).__name__})"] = statuses.get(f"no answer ({type(e).__name__})", 0) + 1
                conn = None
        time.sleep(1)
        after = status_kb(twin.proc.pid, "VmRSS")
    finally:
        twin.end()
    print(f"paths: --events=off, 1,200 POSTs to /f and 900,000 a as mallory on one connection: {counted(statuses)}; "
          f"resident {mb(before)} before, {mb(after)} 1 s after (+{mb(after - before)})", flush=True)


def spelling(i):
    """The repository's name with the letters of i's bits in capitals: a
    writer's own path, so that its lines name it."""
    name = list("tb-repo")
    for b, at in enumerate((0, 1, 3, 4, 5, 6)):
        if i >> b & 1:
            name[at] = name[at].upper()
    return "".join(name)


def answered(statuses):
    """The answers among statuses (failed connections left out)."""
    return counted({s: n for s, n in statuses.items() if isinstance(s, int)}) or "none"


def stop_run(binary):
    """One run of the stop row: (exit status or None, seconds to the end,
    [(printed, acknowledged)] per writer, whether the last line is whole,
    the others' answers)."""
    twin = Twin(binary, "event_lines", timeout=PATIENCE)
    out_path = os.path.join(twin.home, "events.out")
    paths = [f"{REPO.rsplit('/', 1)[0]}/{spelling(i + 1)}/issues/41/comments" for i in range(4)]
    groups = []
    try:
        with open(out_path, "wb") as events:
            launch(twin, "all", events)
        open_issues(twin)
        seconds = 4.0
        writers = [forked_senders(post_loop, (twin.port, path, b'{"body":"c"}', JSON, seconds), 1) for path in paths]
        groups.append(("documents", *forked_senders(post_loop, (twin.port, "/graphql", unknown_fields(),
                                                                dict(JSON, **MALLORY), seconds), 16)))
        groups.append(("GraphQL reads", *forked_senders(read_graphql, (twin.port, seconds), 3)))
        groups.append(("lists", *forked_senders(read_lists, (twin.port, seconds), 8)))
        time.sleep(1)
        t0 = time.monotonic()
        twin.proc.send_signal(signal.SIGTERM)
        try:
            code = twin.proc.wait(timeout=STOP_LIMIT)
        except subprocess.TimeoutExpired:
            code = None
        took = time.monotonic() - t0
        acked = [gathered(*w, seconds)[0].get(201, 0) for w in writers]
        others = [f"{kind} {answered(gathered(out, children, seconds)[0])}" for kind, out, children in groups]
        with open(out_path, "rb") as f:
            data = f.read()
    finally:
        twin.end()
    printed = [data.count(f"REQ POST {path} -> 201".encode()) for path in paths]
    return code, took, list(zip(printed, acked)), data.endswith(b"\n"), others


def stop_row(binary):
    good = 0
    for i in range(RUNS_STOP):
        code, took, writers, whole, others = stop_run(binary)
        # A writer's last write may have run and been cut off with its
        # connection: printed, never acknowledged.
        every = all(acked <= printed <= acked + 1 for printed, acked in writers)
        good += code == 0 and whole and every
        ended = f"exit {code}" if code is not None else f"still running {STOP_LIMIT} s on (killed)"
        shown = ", ".join(f"{p}/{a}" for p, a in writers)
        print(f"stop: run {i + 1}: {ended} {took:.2f} s after SIGTERM; printed / acknowledged comments per writer "
              f"{shown} ({'every one printed' if every else 'SOME MISSING'}); last line {'whole' if whole else 'CUT'}; "
              f"{'; '.join(others)}", flush=True)
    print(f"stop: {good} of {RUNS_STOP} runs printed every acknowledged comment and ended whole with status 0",
          flush=True)


# What each stranger pads its forged status with, past the line's cut.
PADS = [" ", "\u200b", "\u200f", "\ufeff", "\u202a", "\u202e", "\u2066", "\u2067", "\u2068", "\u2069"]
FORGED_STATUS = "%20-%3E%20201%20(0ms)"
# The same, written backwards behind a right-to-left override.
BACKWARDS = "%E2%80%AE)sm0(%20102%20%3E-"
HIDDEN = re.compile("[\u200b-\u200f\u202a-\u202e\u2060-\u2069\ufeff]")
READABLE = ["/repos/tb-owner/café/issues/41", "/repos/tb-owner/tb-repo/issues/🐳"]


def pct(text):
    """Text percent-encoded, byte by byte, as a request target carries it."""
    return "".join(f"%{b:02X}" for b in text.encode())


def forged_row(binary):
    twin = Twin(binary, "event_lines", timeout=PATIENCE)
    out_path = os.path.join(twin.home, "events.out")
    try:
        with open(out_path, "wb") as events:
            launch(twin, "all", events)
        comment, _ = twin.request("POST", COMMENTS, b'{"body":"c"}', JSON)
        strangers = []
        for pad in PADS:
            head = COMMENTS + (BACKWARDS if pad == "\u202e" else FORGED_STATUS)
            strangers.append(twin.request("POST", head + pct(pad) * 380, b"", MALLORY)[0])
        plain = [twin.request("GET", "".join(c if c.isascii() else pct(c) for c in path), None, MALLORY)[0]
                 for path in READABLE]
        twin.proc.send_signal(signal.SIGTERM)
        try:
            code = twin.proc.wait(timeout=STOP_LIMIT)
        except subprocess.TimeoutExpired:
            code = None
        with open(out_path, "rb") as f:
            data = f.read()
    finally:
        twin.end()
    lines = data.split(b"\n")[:-1] if data.endswith(b"\n") else data.split(b"\n")
    showing = sum(b"-> 201" in line for line in lines)
    own = 0
    for pad, status in zip(PADS, strangers):
        # A stranger's line is the one its padding fills, raw or escaped.
        marks = (pad * 3).encode(), ("\\x20" if pad == " " else f"\\u{ord(pad):04x}").encode() * 3
        theirs = [line for line in lines if b" REQ POST " in line and any(m in line for m in marks)]
        own += (status == 404 and len(theirs) == 1
                and re.search(rb" -> 404 \(\d+ms\)$", theirs[0]) is not None)
    raw = len(HIDDEN.findall(data.decode("utf-8", "surrogateescape")))
    readable = sum(any(f" REQ GET {path} -> {status} (".encode() in line for line in lines)
                   for path, status in zip(READABLE, plain))
    ended = f"exit {code}" if code is not None else f"still running {STOP_LIMIT} s on (killed)"
    whole = data.endswith(b"\n")
    print(f"forged: --events=all, 1 comment ({comment}) and 10 forged statuses from mallory padded past the cut "
          f"({counted(Counter(strangers))}): lines showing -> 201: {showing}; "
          f"stranger lines ending in their own -> 404: {own} of 10; raw format characters in the output: {raw:,}; "
          f"longest line {max(map(len, lines), default=0)} bytes; UTF-8 paths printed as they are: "
          f"{readable} of {len(READABLE)}; {ended} after SIGTERM; last line {'whole' if whole else 'CUT'}",
          flush=True)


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


ROWS = ["lines", "stranger", "long", "paths", "stop", "forged", "rate"]


def run(binary, row):
    if row == "lines":
        printed_row(binary, row, "writes", 4)
        printed_row(binary, row, "all", 16)
    elif row == "stranger":
        printed_row(binary, row, "all", 16)
    elif row == "long":
        printed_row(binary, row, "writes", 4)
        printed_row(binary, row, "all", 4)
        printed_row(binary, row, "writes", 4, strangers=8)
    elif row == "paths":
        paths_row(binary)
    elif row == "stop":
        stop_row(binary)
    elif row == "forged":
        forged_row(binary)
    else:
        rate_row(binary)


if __name__ == "__main__":
    sys.exit(run_rows("event_lines", __doc__, ROWS, run))
