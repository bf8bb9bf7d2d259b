#!/usr/bin/env python3
"""What small reads wait beside large answers held for their readers. Each
row starts a fresh Release twin on a free loopback port in a home of its own
and stops it by its id at the end. A held connection has a 4 KiB receive
buffer (slow_callers.hold), sends one request and reads nothing; every small
read is on a fresh connection, timed from sending to its last byte, and a
client gives up after PATIENCE seconds (120).

  strangers  14 held connections each POST to /graphql the 339 KB document
             of 50,000 unknown fields (slow_callers.unknown_fields; a 10.2 MB
             error answer), alternating `X-Velmor-Actor: mallory0` and
             `mallory1`. 3 s later, 12 small reads one after another: for
             each of `tb-maintainer` and `tb-reviewer-login`, twice,
             GET /repos/tb-owner/tb-repo/pulls/43, GET .../issues?per_page=1
             and POST /graphql {"query":"{viewer{login}}"}. Prints what the
             held connections had begun to receive (status lines), the small
             reads' statuses with their counts, their longest and median
             wait, and the twin's resident memory (VmRSS, sampled every
             10 ms) before the held connections and its peak rise until the
             last small read.
  names      the same with 40 held connections, each from an actor of its
             own (`mallory0` .. `mallory39`).
  own        100 issues opened by the owner (the default actor), each body
             65,536 U+1F600 sent as UTF-8 (GET .../issues?per_page=100 is
             26.4 MB; its size is printed). (a) Three of the owner's held
             connections each GET that list with a query of its own and are
             read at 300 KB/s (30,000 bytes every 0.1 s, a thread each); 1 s
             after they start, the owner's GET .../pulls/43,
             POST /graphql {"query":"{viewer{login}}"} and
             GET /tb-owner/tb-repo.git/info/refs, 4 rounds: their statuses
             with counts, longest and median wait, and what each slow reader
             had read. (b) On a fresh twin with the same issues: a dumb-HTTP
             `git clone` of tb-owner/tb-repo on the idle twin, then for
             SECONDS_OWN (10) s 8 of the owner's connections (a process each)
             read the list as fast as they can, each request with a query of
             its own, read whole, while the owner GETs .../pulls/43 over and
             over on one keep-alive connection, and 2 s in the same clone
             runs once more (git is given 120 s): the lists read by status,
             the GETs' count, statuses, median and longest wait, and each
             clone's time and exit status.
  mutation   100 such issues, then 40 of the owner's held connections each
             POST /graphql {"query": "query Q{repository(owner:\\"tb-owner\\",
             name:\\"tb-repo\\"){issues(first:100){nodes{body}}}} mutation
             M{__typename}", "operationName": "Q"} (a 26.2 MB answer); VmRSS
             before and its peak rise over 15 s, and, 5 s in, 5 GET
             .../pulls/41 as `tb-maintainer`: statuses, longest and median
             wait, and what the held connections had begun to receive. Then
             the same on a fresh twin with the bare query (no mutation, no
             operationName), and with the same selection spelled as
             `subscription S{...}`.
  burst      100 such issues, then, per size of burst (BURSTS, "40 60
             100"), on a fresh twin: a prober reads as `tb-maintainer` and
             `tb-reviewer-login` in turn, one after another on fresh
             connections, GET .../pulls/43 and GET .../issues?per_page=1,
             from 0.5 s before the burst until 6 s after it begins; the burst
             is that many of the owner's held connections, opened at once,
             each POSTing the bare query (a 26.2 MB answer). Prints the small
             reads' statuses with counts, their longest and median wait (and
             the longest of those sent in the burst's first second), VmRSS
             before and its peak rise, and what the held connections had
             begun to receive.

  wait       100 such issues; 3 of the owner's connections read the list
             at 300 KB/s as in `own`, and 1 s in the owner GETs the list
             once more (a query of its own) on a fresh connection, read at
             once: its status and how long it took, and what the slow
             readers had read.

  bodies     100 such issues; 3 of the owner's held connections POST the
             bare query (filling its part), then 64 more of its connections
             each POST the same query padded with blanks to 16 MiB, then
             for 6 s `tb-maintainer` POSTs {viewer{login}} padded to 512 KiB,
             one every 0.1 s: the 64's statuses with counts, the POSTs'
             statuses and waits and when the last was refused, and VmRSS.

    bench/answer_room.py BINARY [strangers|names|own|mutation|burst|wait|bodies ...]
"""
import http.client
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from caller_turns import counted, mb
from hostile_bodies import status_kb
from decoded_bodies import Peak
from post_many import Prober, Twin, forked_senders, run_rows, summed
from push_cost import git_env
from slow_callers import hold, unknown_fields

REPO = "/repos/tb-owner/tb-repo"
PATIENCE = float(os.environ.get("PATIENCE", "120"))
SECONDS_OWN = float(os.environ.get("SECONDS_OWN", "10"))
GIT_LIMIT = 120
VIEWER = json.dumps({"query": "{viewer{login}}"}).encode()
JSON = {"Content-Type": "application/json"}
ISSUES_Q = 'repository(owner:"tb-owner",name:"tb-repo"){issues(first:100){nodes{body}}}'


class Resident(Peak):
    """Samples a process's VmRSS every 10 ms from the moment it is made until
    it is stopped."""

    def __init__(self, pid):
        super().__init__(pid)
        self.start()

    def stop(self):
        self.halt.set()
        self.join()
        return f"resident {mb(self.before)} before, peak +{mb(self.peak - self.before)}"


def fresh_twin(binary):
    twin = Twin(binary, "answer_room", timeout=PATIENCE)
    twin.start()
    return twin


def open_issues(twin):
    """The owner's 100 issues of 65,536 U+1F600 over one keep-alive
    connection (the body as UTF-8, not escaped); gives back the list's size."""
    conn = http.client.HTTPConnection("127.0.0.1", twin.port, timeout=PATIENCE)
    for i in range(100):
        body = json.dumps({"title": f"wide {i}", "body": "\U0001F600" * 65536}, ensure_ascii=False).encode()
        conn.request("POST", REPO + "/issues", body, JSON)
        resp = conn.getresponse()
        data = resp.read()
        if resp.status != 201:
            raise SystemExit(f"answer_room: an issue was answered {resp.status} {data[:200]!r}")
    conn.close()
    status, data = twin.request("GET", REPO + "/issues?per_page=100")
    if status != 200:
        raise SystemExit(f"answer_room: the list was answered {status}")
    return len(data)


def small(twin, reads):
    """Sends each (method, path, body, headers) in turn on a fresh
    connection; gives back [(status, seconds, what)]."""
    out = []
    for method, path, body, headers in reads:
        t0 = time.perf_counter()
        try:
            status, _ = twin.request(method, path, body, headers, timeout=PATIENCE)
        except (OSError, http.client.HTTPException) as e:
            status = f"no answer ({type(e).__name__})"
        out.append((status, time.perf_counter() - t0, f"{method} {path}" + (
            f" as {headers['X-Velmor-Actor']}" if "X-Velmor-Actor" in headers else "")))
    return out


def waited(results):
    statuses = {}
    for s, _, _ in results:
        statuses[s] = statuses.get(s, 0) + 1
    longest = max(results, key=lambda r: r[1])
    which = f" ({longest[2]})" if len({w for _, _, w in results}) > 1 else ""
    return (f"{counted(statuses)}, longest {longest[1] * 1000:,.0f} ms{which}, "
            f"median {statistics.median(t for _, t, _ in results) * 1000:,.1f} ms")


def status_of(head):
    m = re.match(rb"HTTP/1\.[01] (\d{3})", head)
    return m.group(1).decode() if m else "nothing"


def begun(socks):
    """What the held connections had begun to receive: the status of each
    answer whose first bytes had come, or `nothing`."""
    seen = {}
    for s in socks:
        try:
            head = s.recv(16, socket.MSG_DONTWAIT)
        except OSError:
            head = b""
        key = status_of(head)
        seen[key] = seen.get(key, 0) + 1
    return counted(seen)


def others_reads():
    reads = []
    for actor in ("tb-maintainer", "tb-reviewer-login"):
        h = {"X-Velmor-Actor": actor}
        for _ in range(2):
            reads += [("GET", REPO + "/pulls/43", None, h), ("GET", REPO + "/issues?per_page=1", None, h),
                      ("POST", "/graphql", VIEWER, dict(h, **JSON))]
    return reads


def strangers_row(binary, row, actors):
    twin = fresh_twin(binary)
    socks = []
    try:
        doc = unknown_fields()
        time.sleep(0.5)
        memory = Resident(twin.proc.pid)
        for i in range(len(actors)):
            head = (f"POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velmor-Actor: {actors[i]}\r\n"
                    f"Content-Type: application/json\r\nContent-Length: {len(doc)}\r\n\r\n").encode()
            socks.append(hold(twin.port, head, doc))
        time.sleep(3)
        results = small(twin, others_reads())
        held = begun(socks)
        memory_line = memory.stop()
    finally:
        for s in socks:
            s.close()
        twin.end()
    who = " and ".join(sorted(set(actors))) if len(set(actors)) <= 2 else f"{actors[0]}..{actors[-1]}"
    print(f"{row}: {len(actors)} held connections from {who} each POST a {len(doc) / 1e3:.0f} KB document of "
          f"50,000 unknown fields (begun: {held}); 3 s later 12 small reads by tb-maintainer and "
          f"tb-reviewer-login: {waited(results)}; {memory_line}", flush=True)


# ---- own ---------------------------------------------------------------------------------

def paced(sock, stop, seen):
    """Reads sock at 30,000 bytes every 0.1 s until stop or its end; puts
    [bytes, first bytes] in seen."""
    sock.settimeout(0.05)
    tick = time.monotonic()
    while not stop.is_set():
        tick += 0.1
        want = 30000
        while want > 0 and time.monotonic() < tick and not stop.is_set():
            try:
                data = sock.recv(want)
            except socket.timeout:
                continue
            except OSError:
                return
            if not data:
                return
            if seen[0] == 0:
                seen[1] = data[:16]
            seen[0] += len(data)
            want -= len(data)
        stop.wait(max(0.0, tick - time.monotonic()))


def paced_readers(twin, stop, count=3):
    """count of the owner's connections, each GETting the list with a query
    of its own and reading it at 300 KB/s (paced, a thread each)."""
    socks, seen, threads = [], [], []
    for i in range(count):
        socks.append(hold(twin.port, f"GET {REPO}/issues?per_page=100&paced={i} HTTP/1.1\r\n"
                                     "Host: 127.0.0.1\r\n\r\n".encode()))
        seen.append([0, b""])
        threads.append(threading.Thread(target=paced, args=(socks[-1], stop, seen[-1]), daemon=True))
        threads[-1].start()
    return socks, seen, threads


def beside_paced(twin, reads):
    """3 paced readers; 1 s in, the reads (small's) one after another;
    gives back their results and what the readers had read."""
    stop = threading.Event()
    socks, seen, threads = paced_readers(twin, stop)
    try:
        time.sleep(1)
        results = small(twin, reads)
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=5)
        for s in socks:
            s.close()
    return results, ", ".join(f"{status_of(h)} {n / 1e6:.1f} MB" for n, h in seen)


def own_wait(twin, size):
    """The longest a large read waits beside its own caller's slow answers:
    3 paced readers, and 1 s in the owner's own GET of the list (a query of
    its own) on a fresh connection, read at once."""
    results, readers = beside_paced(twin, [("GET", REPO + "/issues?per_page=100&waits=1", None, {})])
    status, seconds, _ = results[0]
    print(f"wait: 3 of the owner's connections reading the {size / 1e6:.1f} MB list at 300 KB/s; 1 s in, the owner's "
          f"own GET of the list: {status} after {seconds:.1f} s; the slow readers had read {readers}", flush=True)


def own_paced(twin, size):
    reads = [("GET", REPO + "/pulls/43", None, {}), ("POST", "/graphql", VIEWER, JSON),
             ("GET", "/tb-owner/tb-repo.git/info/refs", None, {})] * 4
    results, readers = beside_paced(twin, reads)
    print(f"own: 3 of the owner's connections reading the {size / 1e6:.1f} MB list at 300 KB/s; 1 s in, the owner's "
          f"GET pulls/43, POST /graphql {{viewer{{login}}}} and GET info/refs, 4 rounds: {waited(results)}; "
          f"the slow readers had read {readers}", flush=True)


def read_again(port, seconds, out, request):
    """In a process of its own: sends request(n), a (method, path, body,
    headers), for n = 1, 2, ... over and over on one keep-alive connection
    (a new one after a failure), reading each answer whole, for SECONDS;
    puts {status: count} on out."""
    statuses = {}
    conn = None
    end = time.monotonic() + seconds
    n = 0
    while time.monotonic() < end:
        n += 1
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=PATIENCE)
            conn.request(*request(n))
            resp = conn.getresponse()
            resp.read()
            statuses[resp.status] = statuses.get(resp.status, 0) + 1
        except (OSError, http.client.HTTPException) as e:
            statuses[f"no answer ({type(e).__name__})"] = statuses.get(f"no answer ({type(e).__name__})", 0) + 1
            conn = None
    out.put(statuses)


def read_lists(port, seconds, out):
    """In a process of its own: GETs the list over and over (read_again),
    each with a query of its own."""
    read_again(port, seconds, out, lambda n: ("GET", f"{REPO}/issues?per_page=100&fast={os.getpid()}-{n}", None, {}))


def clone(twin, work, name):
    """A git clone of tb-owner/tb-repo from the twin into work/name; gives
    back its time and how it ended."""
    t0 = time.monotonic()
    try:
        r = subprocess.run(["git", "clone", "-q", f"http://127.0.0.1:{twin.port}/tb-owner/tb-repo.git",
                            os.path.join(work, name)], env=git_env(work), capture_output=True, timeout=GIT_LIMIT)
        ended = f"exit {r.returncode}"
    except subprocess.TimeoutExpired:
        ended = f"cut after {GIT_LIMIT} s"
    return f"{time.monotonic() - t0:.2f} s ({ended})"


def own_fast(twin, work):
    idle = clone(twin, work, "idle")
    busy = []
    cloner = threading.Timer(2, lambda: busy.append(clone(twin, work, "busy")))
    prober = Prober(twin.port, REPO + "/pulls/43", PATIENCE)
    out, children = forked_senders(read_lists, (twin.port, SECONDS_OWN), 8)
    prober.start()
    cloner.start()
    lists, missing = summed(out, children, SECONDS_OWN + PATIENCE + 30)
    prober.halt.set()
    pending = prober.inflight
    prober.join(timeout=PATIENCE + 10)
    cloner.join(timeout=GIT_LIMIT + 10)
    waits = sorted(prober.waits)
    gets = (f"{len(waits):,} GETs ({counted(prober.statuses)}), median {statistics.median(waits) * 1000:.1f} ms, "
            f"longest {waits[-1] * 1000:,.0f} ms" if waits else "no GET answered")
    if pending is not None and time.perf_counter() - pending > 1:
        gets += f", one still waiting after {time.perf_counter() - pending:.1f} s"
    print(f"own: 8 of the owner's connections reading the list as fast as they can for {SECONDS_OWN:.0f} s: "
          f"{counted(lists)}" + (f", {missing} readers never reported" if missing else "")
          + f"; the owner's GET pulls/43 beside them: {gets}; git clone 2 s in "
          f"{busy[0] if busy else 'still running'}, on the idle twin {idle}", flush=True)


def own_row(binary):
    work = tempfile.mkdtemp(prefix="quayside-answer_room.")
    try:
        for half in ("paced", "fast"):
            twin = fresh_twin(binary)
            try:
                size = open_issues(twin)
                if half == "paced":
                    own_paced(twin, size)
                else:
                    own_fast(twin, work)
            finally:
                twin.end()
    finally:
        shutil.rmtree(work, ignore_errors=True)


# ---- mutation ----------------------------------------------------------------------------

def mutation_row(binary):
    named = {"query": f"query Q{{{ISSUES_Q}}} mutation M{{__typename}}", "operationName": "Q"}
    for what, doc in (("query Q beside mutation M, operationName Q", named), ("the bare query", {"query": f"{{{ISSUES_Q}}}"}),
                      ("subscription S", {"query": f"subscription S{{{ISSUES_Q}}}"})):
        twin = fresh_twin(binary)
        socks = []
        try:
            open_issues(twin)
            body = json.dumps(doc).encode()
            time.sleep(0.5)
            memory = Resident(twin.proc.pid)
            t0 = time.monotonic()
            head = (f"POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    f"Content-Length: {len(body)}\r\n\r\n").encode()
            socks = [hold(twin.port, head, body) for _ in range(40)]
            time.sleep(max(0.0, t0 + 5 - time.monotonic()))
            results = small(twin, [("GET", REPO + "/pulls/41", None, {"X-Velmor-Actor": "tb-maintainer"})] * 5)
            time.sleep(max(0.0, t0 + 15 - time.monotonic()))
            held = begun(socks)
            memory_line = memory.stop()
        finally:
            for s in socks:
                s.close()
            twin.end()
        print(f"mutation: 40 of the owner's held connections POSTing the 100 issues' bodies ({what}; begun: {held}); "
              f"5 s in, 5 GET pulls/41 as tb-maintainer: {waited(results)}; over 15 s {memory_line}", flush=True)


def probe(twin, stop, out):
    reads = []
    for actor in ("tb-maintainer", "tb-reviewer-login"):
        h = {"X-Velmor-Actor": actor}
        reads += [("GET", REPO + "/pulls/43", None, h), ("GET", REPO + "/issues?per_page=1", None, h)]
    i = 0
    while not stop.is_set():
        t = time.monotonic()
        out.append((t, small(twin, [reads[i % len(reads)]])[0]))
        i += 1


def burst_row(binary):
    body = json.dumps({"query": f"{{{ISSUES_Q}}}"}).encode()
    head = (f"POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    for n in (int(x) for x in os.environ.get("BURSTS", "40 60 100").split()):
        twin = fresh_twin(binary)
        socks = []
        try:
            open_issues(twin)
            time.sleep(0.5)
            memory = Resident(twin.proc.pid)
            stop, seen = threading.Event(), []
            prober = threading.Thread(target=probe, args=(twin, stop, seen))
            prober.start()
            time.sleep(0.5)
            t0 = time.monotonic()
            socks = [hold(twin.port, head, body) for _ in range(n)]
            time.sleep(max(0.0, t0 + 6 - time.monotonic()))
            stop.set()
            prober.join()
            held = begun(socks)
            memory_line = memory.stop()
        finally:
            for s in socks:
                s.close()
            twin.end()
        during = [r for t, r in seen if t0 - 0.05 <= t < t0 + 1]
        first = f", longest of those sent in its first second {max(r[1] for r in during) * 1000:,.0f} ms" if during else ""
        print(f"burst: {n} of the owner's held connections each POST the bare query (26.2 MB answers; begun: {held}); "
              f"tb-maintainer's and tb-reviewer-login's small reads from 0.5 s before to 6 s in: "
              f"{waited([r for _, r in seen])}{first}; {memory_line}", flush=True)


def bodies_row(binary):
    """64 of the owner's reads waiting with 16 MiB bodies beside another
    user's large body."""
    twin = fresh_twin(binary)
    socks, senders = [], []
    try:
        open_issues(twin)
        query = json.dumps({"query": f"{{{ISSUES_Q}}}"}).encode()
        head = (f"POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(query)}\r\n\r\n").encode()
        socks = [hold(twin.port, head, query) for _ in range(3)]
        time.sleep(1)
        pad = (16 << 20) - 4096
        big = json.dumps({"query": f"{{{ISSUES_Q}}}" + " " * (pad - len(query))}).encode()
        big_head = (f"POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    f"Content-Length: {len(big)}\r\n\r\n").encode()
        memory = Resident(twin.proc.pid)
        waiting = []

        def send():
            s = socket.create_connection(("127.0.0.1", twin.port))
            s.sendall(big_head + big)
            waiting.append(s)

        t0 = time.monotonic()
        senders = [threading.Thread(target=send) for _ in range(64)]
        for t in senders:
            t.start()
        for t in senders:
            t.join(timeout=PATIENCE)
        sent = time.monotonic() - t0
        other = json.dumps({"query": "{viewer{login}}" + " " * (512 << 10)}).encode()
        results, end = [], time.monotonic() + 6
        while time.monotonic() < end:
            results.append((time.monotonic() - t0, small(twin, [("POST", "/graphql", other,
                                                                 dict(JSON, **{"X-Velmor-Actor": "tb-maintainer"}))])[0]))
            time.sleep(0.1)
        refused = [t for t, r in results if r[0] != 200]
        last_refused = f"; the last refused {refused[-1]:.1f} s after the 64 began" if refused else ""
        statuses = {}
        for s in waiting:
            s.settimeout(PATIENCE)
            try:
                key = status_of(s.recv(16))
            except OSError:
                key = "nothing"
            statuses[key] = statuses.get(key, 0) + 1
        memory_line = memory.stop()
    finally:
        for s in socks:
            s.close()
        twin.end()
    print(f"bodies: the owner's part held by 3 unread 26 MB answers, then 64 of its connections each POST the query "
          f"padded to 16 MiB (sent in {sent:.1f} s; answered {counted(statuses)}); then for 6 s tb-maintainer's POSTs "
          f"of a 512 KiB {{viewer{{login}}}}, one every 0.1 s: {waited([r for _, r in results])}{last_refused}; "
          f"{memory_line}", flush=True)


def wait_row(binary):
    twin = fresh_twin(binary)
    try:
        own_wait(twin, open_issues(twin))
    finally:
        twin.end()


ROWS = ["strangers", "names", "own", "mutation", "burst", "wait", "bodies"]


def run(binary, row):
    if row == "strangers":
        strangers_row(binary, row, [f"mallory{i % 2}" for i in range(14)])
    elif row == "names":
        strangers_row(binary, row, [f"mallory{i}" for i in range(40)])
    elif row == "own":
        own_row(binary)
    elif row == "burst":
        burst_row(binary)
    elif row == "wait":
        wait_row(binary)
    elif row == "bodies":
        bodies_row(binary)
    else:
        mutation_row(binary)


if __name__ == "__main__":
    sys.exit(run_rows("answer_room", __doc__, ROWS, run))
