#!/usr/bin/env python3
"""Large answers asked now and then rather than back to back, and the memory
large answers and bodies leave behind. Each row starts a fresh Release twin on
a free loopback port in a home of its own, on two cores (taskset -c 0,1,
where taskset is found), and stops it by its id at the end. Every document is
sent under an alias of its own, so that no kept answer serves another.

  spaced8   the eight-level chain of graphql_chain.py (pullRequests(first: 4)
            through each row's repository, 3.1 MB of answer) asked 10 times
            back to back, then 12 times SPACED8 (0.6) s apart, on one
            keep-alive connection; then 12 more as far apart while
            tb-maintainer GETs /repos/tb-owner/tb-repo/pulls/41 over and over
            on a connection of its own. The twin prints its event lines
            (--events=all) into a file: each chain's time inside the twin is
            its line's. Prints, for the back-to-back chains and the first
            spaced ones, those times (median, range, the spaced ones against
            1.5 times the back-to-back median plus 10 ms) and the twin's
            processor time a chain (/proc/PID/stat); the GETs' 99th
            percentile beside the last spaced ones; and whether every answer
            was whole (200, one size, no errors).
  spaced9   the same with nine levels (12.7 MB), 4 back to back and 6 SPACED9
            (1.6) s apart.
  list      100 issues opened by the owner, each body 65,536 U+1F600 (GET
            .../issues?per_page=100 is 26.4 MB), the list read 5 times back
            to back and 8 times SPACED_LIST (1) s apart on one connection:
            the twin's time (its lines) and processor time a list.
  stream    the burst of chain_memory.py's `four` row (four callers, source
            addresses 127.0.0.2 to 127.0.0.5, each sending the nine-level
            chain twice at once), then the six-level chain (199 KB) every
            0.4 s from 127.0.0.1 for 10 s: resident memory (VmRSS) above boot
            5 and 10 s after the burst's last answer. RUNS (3) runs.
  lists4    the 100 issues as in `list`; four callers (127.0.0.2 to
            127.0.0.5) each read the list twice at once: VmRSS above what the
            twin held before, 10 s after the last answer. RUNS runs.
  bodies    three rounds of eight connections each POSTing a 15 MB body
            `{"title":"t","body":"aaa..."}` to /repos/tb-owner/tb-repo/issues
            at once (each answered 422, its body too long): their statuses,
            and VmRSS above what the twin held before, 5 s after the last
            round.

BUSY (0) busy loops run on the twin's two cores for the whole of each row, as
other work would.

The four callers' chains alone (VmRSS 5 s after) are chain_memory.py's `four`
row.

    bench/spaced_answers.py BINARY [spaced8|spaced9|list|stream|lists4|bodies ...]
"""
import http.client
import os
import re
import shutil
import statistics
import subprocess
import time

from chain_memory import CALLERS, described, send_all
from event_lines import launch
from graphql_chain import chain
from hostile_bodies import status_kb
from post_many import Prober, Twin, at_once, graphql, post_many, run_rows

REPO = "/repos/tb-owner/tb-repo"
RUNS = int(os.environ.get("RUNS", "3"))
SPACED8 = float(os.environ.get("SPACED8", "0.6"))
SPACED9 = float(os.environ.get("SPACED9", "1.6"))
SPACED_LIST = float(os.environ.get("SPACED_LIST", "1"))
JSON = {"Content-Type": "application/json"}
LINE_MS = re.compile(rb"-> (\d+) \((\d+)ms\)")


def cpu_seconds(pid):
    """The processor time the process has used (user and system)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def started(binary, events):
    """A twin on two cores, its events (`--events=all` when EVENTS) in
    HOME/twin.out."""
    twin = Twin(binary, "spaced_answers", timeout=300)
    out = open(os.path.join(twin.home, "twin.out"), "wb")
    launch(twin, "all" if events else "off", out, "0,1" if shutil.which("taskset") else None)
    out.close()
    return twin


def lines_ms(twin, marker):
    """The times of the event lines that hold MARKER, in order."""
    with open(os.path.join(twin.home, "twin.out"), "rb") as f:
        return [int(m.group(2)) for line in f if marker in line for m in [LINE_MS.search(line)] if m]


def p99(waits):
    if not waits:
        return float("nan")
    s = sorted(waits)
    return s[min(len(s) - 1, int(len(s) * 0.99))] * 1000


def open_issues(twin):
    bodies = ({"title": f"wide {i}", "body": "\U0001F600" * 65536} for i in range(100))
    if post_many(twin.port, REPO + "/issues", bodies, "spaced_answers") is None:
        raise SystemExit("spaced_answers: the issues could not be opened")


def asked(conn, method, path, body, answers):
    conn.request(method, path, body, JSON if body else {})
    resp = conn.getresponse()
    data = resp.read()
    answers.append((resp.status, len(data), b'"errors"' in data[:64] or b'"errors":' in data[-4096:]))


def ask_chains(twin, conn, levels, count, gap, first):
    """Asks COUNT chains, GAP seconds apart from one start to the next; gives
    back their answers and the twin's processor time a chain."""
    answers = []
    cpu0 = cpu_seconds(twin.proc.pid)
    for i in range(count):
        t0 = time.monotonic()
        asked(conn, "POST", "/graphql", graphql(chain(levels, f"q{first + i:03d}")), answers)
        if gap:
            time.sleep(max(0.0, gap - (time.monotonic() - t0)))
    return answers, (cpu_seconds(twin.proc.pid) - cpu0) / count


def spaced_row(binary, name, levels, together, apart, spacing):
    twin = started(binary, True)
    try:
        time.sleep(1)
        conn = http.client.HTTPConnection("127.0.0.1", twin.port, timeout=300)
        b2b, b2b_cpu = ask_chains(twin, conn, levels, together, 0.0, 0)
        spaced, spaced_cpu = ask_chains(twin, conn, levels, apart, spacing, together)
        # Then the spaced ones again, beside another caller's GETs.
        prober = Prober(twin.port, REPO + "/pulls/41", 60)
        prober.start()
        beside, _ = ask_chains(twin, conn, levels, apart, spacing, together + apart)
        prober.halt.set()
        time.sleep(0.5)
        ms = lines_ms(twin, b"REQ POST /graphql")
        b2b_ms, spaced_ms = ms[:together], ms[together:together + apart]
        median = statistics.median(b2b_ms)
        bound = 1.5 * median + 10
        whole = {a for a in b2b + spaced + beside}
        if os.environ.get("SHOW"):
            print(f"{name}: each: {b2b_ms} {spaced_ms}", flush=True)
        print(f"{name}: {together} back to back: {described(b2b)}; in the twin median {median:.0f} ms "
              f"({min(b2b_ms)}-{max(b2b_ms)}); {b2b_cpu * 1000:.0f} ms of CPU a chain", flush=True)
        print(f"{name}: {apart} every {spacing:g} s: in the twin median {statistics.median(spaced_ms):.0f} ms "
              f"({min(spaced_ms)}-{max(spaced_ms)}); bound 1.5 x {median:.0f} + 10 = {bound:.0f} ms: median "
              f"{'within' if statistics.median(spaced_ms) <= bound else 'PAST'}, "
              f"{sum(1 for t in spaced_ms if t > bound)} of {apart} past; {spaced_cpu * 1000:.0f} ms of CPU a "
              f"chain; {apart} more beside tb-maintainer's GET #41: its 99th percentile {p99(prober.waits):.1f} ms "
              f"({len(prober.waits)} GETs); every answer "
              f"{'whole' if len(whole) == 1 and next(iter(whole))[0] == 200 else 'NOT WHOLE: ' + repr(whole)}",
              flush=True)
    finally:
        twin.end()


def list_row(binary):
    twin = started(binary, True)
    try:
        open_issues(twin)
        time.sleep(2)
        conn = http.client.HTTPConnection("127.0.0.1", twin.port, timeout=300)
        n = 0
        for count, gap in ((5, 0.0), (8, SPACED_LIST)):
            answers = []
            cpu0 = cpu_seconds(twin.proc.pid)
            for _ in range(count):
                t0 = time.monotonic()
                asked(conn, "GET", f"{REPO}/issues?per_page=100&r={n}", None, answers)
                n += 1
                if gap:
                    time.sleep(max(0.0, gap - (time.monotonic() - t0)))
            cpu = cpu_seconds(twin.proc.pid) - cpu0
            time.sleep(0.3)
            ms = lines_ms(twin, b"REQ GET /repos/tb-owner/tb-repo/issues")[-count:]
            print(f"list: {count} {'back to back' if not gap else f'every {gap:g} s'}: {described(answers)}; in the "
                  f"twin median {statistics.median(ms):.0f} ms ({min(ms)}-{max(ms)}); {cpu * 1000 / count:.0f} ms "
                  f"of CPU a list", flush=True)
    finally:
        twin.end()


def callers_bound():
    for source in CALLERS:
        try:
            import socket
            socket.socket().bind((source, 0))
        except OSError:
            return False
    return True


def stream_row(binary):
    for run in range(RUNS):
        twin = started(binary, False)
        try:
            time.sleep(1)
            boot = status_kb(twin.proc.pid, "VmRSS")
            answers, took = send_all(twin.port, [s for s in CALLERS for _ in range(2)])
            end = time.monotonic()
            conn = http.client.HTTPConnection("127.0.0.1", twin.port, timeout=300)
            small, at = [], {}
            i = 0
            while time.monotonic() - end < 10.05:
                t0 = time.monotonic()
                asked(conn, "POST", "/graphql", graphql(chain(6, f"s{i:03d}")), small)
                i += 1
                for mark in (5, 10):
                    if mark not in at and time.monotonic() - end >= mark:
                        at[mark] = status_kb(twin.proc.pid, "VmRSS")
                time.sleep(max(0.0, 0.4 - (time.monotonic() - t0)))
            for mark in (5, 10):
                at.setdefault(mark, status_kb(twin.proc.pid, "VmRSS"))
            print(f"stream: run {run + 1}: burst {described(answers)} in {took:.2f} s, then {described(small)}; "
                  f"resident {boot / 1024:.0f} MB at boot, {(at[5] - boot) / 1024:+.0f} MB 5 s after the burst, "
                  f"{(at[10] - boot) / 1024:+.0f} MB 10 s after", flush=True)
        finally:
            twin.end()


def lists4_row(binary):
    for run in range(RUNS):
        twin = started(binary, False)
        try:
            open_issues(twin)
            time.sleep(2)
            before = status_kb(twin.proc.pid, "VmRSS")
            answers, took = send_all(twin.port, [s for s in CALLERS for _ in range(2)],
                                     lambda i: ("GET", f"{REPO}/issues?per_page=100&r={run}-{i}", None))
            time.sleep(10)
            after = status_kb(twin.proc.pid, "VmRSS")
            print(f"lists4: run {run + 1}: {described(answers)} in {took:.2f} s; resident {before / 1024:.0f} MB "
                  f"before, {(after - before) / 1024:+.0f} MB 10 s after", flush=True)
        finally:
            twin.end()


def bodies_row(binary):
    twin = started(binary, False)
    try:
        time.sleep(1)
        before = status_kb(twin.proc.pid, "VmRSS")
        body = ('{"title":"t","body":"' + "a" * 15_000_000 + '"}').encode()
        statuses = []
        for _ in range(3):
            def send(conn):
                conn.request("POST", REPO + "/issues", body, JSON)
                resp = conn.getresponse()
                resp.read()
                return resp.status
            got, _ = at_once(twin.port, 8, send, timeout=300)
            statuses += got
        time.sleep(5)
        after = status_kb(twin.proc.pid, "VmRSS")
        counts = {s: statuses.count(s) for s in sorted(set(statuses))}
        print(f"bodies: 3 rounds of 8 bodies of {len(body) / 1e6:.1f} MB: "
              f"{', '.join(f'{s} x{n}' for s, n in counts.items())}; resident {before / 1024:.0f} MB before, "
              f"{(after - before) / 1024:+.0f} MB 5 s after", flush=True)
    finally:
        twin.end()


def busy_loops():
    """BUSY processes that spin on the twin's cores until they are ended."""
    count = int(os.environ.get("BUSY", "0"))
    if not count or not shutil.which("taskset"):
        return []
    return [subprocess.Popen(["taskset", "-c", "0,1", "sh", "-c", "while :; do :; done"]) for _ in range(count)]


def row(binary, name):
    if name in ("stream", "lists4") and not callers_bound():
        print(f"{name}: skipped, {CALLERS} cannot be bound here", flush=True)
        return
    loops = busy_loops()
    try:
        run_row(binary, name)
    finally:
        for p in loops:
            p.kill()
            p.wait()


def run_row(binary, name):
    if name == "spaced8":
        spaced_row(binary, name, 8, 10, 12, SPACED8)
    elif name == "spaced9":
        spaced_row(binary, name, 9, 4, 6, SPACED9)
    elif name == "list":
        list_row(binary)
    elif name == "stream":
        stream_row(binary)
    elif name == "lists4":
        lists4_row(binary)
    elif name == "bodies":
        bodies_row(binary)


if __name__ == "__main__":
    raise SystemExit(run_rows("spaced_answers", __doc__, ["spaced8", "spaced9", "list", "stream", "lists4", "bodies"],
                              row))
