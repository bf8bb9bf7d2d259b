#!/usr/bin/env python3
"""What callers who stop listening leave the others. Each row starts a fresh
Release twin on a free loopback port in a home of its own and stops it by its
id at the end. In giving_up and two_spellings the owner (the default actor)
first opens 100 issues whose bodies are 65,536 U+1F600 each, sent as UTF-8
(GET /repos/tb-owner/tb-repo/issues?per_page=100 is about 26.4 MB; its size
is printed). The other user is `tb-maintainer`, a collaborator (the
repository is private: `tb-contributor` and `mallory` are answered 404
there). Every small read is on a fresh connection, timed from its sending to
its last byte; a 503 is printed with the reason it gives.

  giving_up        for SECONDS_GIVING_UP (20) s the owner's client opens a
                   new connection every 0.0125 s (80 a second) and sends a
                   large read on it, in turn GET .../issues?per_page=100&r=N
                   and POST /graphql {rN: repository(owner:"tb-owner",
                   name:"tb-repo"){issues(first:100){nodes{body}}}} (N of its
                   own each time, so no kept answer serves another), and 3 s
                   after opening it gives it up: closes it without reading,
                   as a client with a 3-second timeout does. It runs in a
                   process of its own, every socket non-blocking under one
                   selector. Meanwhile tb-maintainer reads GET .../pulls/41
                   and GET .../issues?per_page=5 in turn, one begun every
                   0.1 s (at once after one that took longer), each with a
                   10 s timeout. Prints how many large reads were opened and
                   sent (and how late the latest was opened), what those
                   given up had begun to receive (status lines),
                   tb-maintainer's statuses with their counts, its longest
                   and median time and when the first not answered 200 was
                   sent; then the twin's open descriptors (/proc/PID/fd) and
                   resident memory (VmRSS) before, at the end of the
                   SECONDS_GIVING_UP s, and SECONDS_AFTER ("10"; "10 60" for
                   the longer wait as well) after the last large read was
                   given up, each with one more GET pulls/41 by tb-maintainer.
  two_spellings    six of the owner's connections with 4 KiB receive
                   buffers (slow_callers.hold) each GET the list of 100 with
                   a query of its own and read nothing: three with no
                   X-Velmor-Actor header, three as `X-Velmor-Actor: TB-Owner`
                   (the owner's login in other letter case). Once all six
                   have begun to receive their answers (their status lines
                   peeked at, 10 s at most: a caller's large answers are
                   admitted one after another, which took 0.7-1.9 s on a
                   busy 8-core machine) and 0.5 s more, tb-maintainer GETs
                   .../issues?per_page=1&r=N (one issue, about 264 KB, past
                   64 KiB; timeout 30 s). Prints its status, size and time,
                   that read's on the idle twin just before, when the six had
                   begun and what they had begun to receive. Three times,
                   each on a fresh twin.
  heavy_documents  no issues. 14 connections as `X-Velmor-Actor: mallory`
                   (4 KiB receive buffers) each POST to /graphql the 339 KB
                   document of 50,000 unknown fields (slow_callers.
                   unknown_fields; a 10.2 MB error answer) and read nothing;
                   1 s later 64 more of mallory's connections each POST that
                   document with its query padded with blanks to 16 MiB, a
                   thread each, and never read the answers. 1 s after those
                   began, tb-maintainer POSTs /graphql {"query":
                   "{viewer{login}} …"} padded with blanks to 512 KiB, 5 times
                   one after another on fresh connections (timeout 30 s).
                   Prints each one's status and time, how many of the 64 had
                   sent their whole body when the first went and by the end,
                   what they had begun to receive, whether the twin is still
                   alive (running and answering GET /_velmor/version), and
                   its resident growth (VmHWM less VmRSS before the 14).

    bench/gone_clients.py BINARY [giving_up|two_spellings|heavy_documents ...]
"""
import collections
import errno
import http.client
import json
import os
import selectors
import socket
import statistics
import sys
import threading
import time

from answer_room import begun, open_issues, status_of
from caller_turns import counted, mb
from hostile_bodies import status_kb
from post_many import Twin, forked_senders, reap, run_rows
from slow_callers import hold, unknown_fields

REPO = "/repos/tb-owner/tb-repo"
SECONDS_GIVING_UP = float(os.environ.get("SECONDS_GIVING_UP", "20"))
SECONDS_AFTER = [float(s) for s in os.environ.get("SECONDS_AFTER", "10").split()]
OPEN_EVERY = 0.0125
GIVE_UP_AFTER = 3.0
SMALL_TIMEOUT = 10.0
OTHER_EVERY = 0.1
PATIENCE = 30.0
BEGIN_LIMIT = 10.0
OTHER = {"X-Velmor-Actor": "tb-maintainer"}  # a collaborator: the repository is private
JSON = {"Content-Type": "application/json"}


def descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return "gone"


def refusal(data):
    """The reason a 503 gives: its JSON message, or the text after the status
    in a plain one."""
    try:
        return json.loads(data)["message"]
    except (ValueError, KeyError, TypeError):
        return data.decode(errors="replace").split(": ", 1)[-1].strip()[:60]


def timed(twin, method, path, body=None, headers=None, timeout=SMALL_TIMEOUT):
    """(status, bytes, seconds) of one request on a fresh connection; a 503
    names its reason, a request without an answer is `failed (...)`."""
    t0 = time.perf_counter()
    try:
        status, data = twin.request(method, path, body, headers, timeout=timeout)
        if status == 503:
            status = f"503 ({refusal(data)})"
        return status, len(data), time.perf_counter() - t0
    except (OSError, http.client.HTTPException) as e:
        return f"failed ({type(e).__name__})", 0, time.perf_counter() - t0


# ---- giving_up -----------------------------------------------------------------------------

def large_read(n):
    if n % 2:
        return f"GET {REPO}/issues?per_page=100&r={n} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    body = json.dumps({"query": f'{{r{n}: repository(owner:"tb-owner",name:"tb-repo")'
                                '{issues(first:100){nodes{body}}}}'}).encode()
    return (f"POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


def give_up_reads(port, out):
    """In a process of its own: opens a connection every OPEN_EVERY s for
    SECONDS_GIVING_UP s, sends large_read(n) on it once it is connected and
    closes it unread GIVE_UP_AFTER s after opening it; puts its counts on out."""
    sel = selectors.DefaultSelector()
    held = collections.deque()  # (give-up time, socket), in opening order
    counts = collections.Counter()
    seen = collections.Counter()
    late = 0.0
    t0 = time.monotonic()
    end = t0 + SECONDS_GIVING_UP
    due, n = t0, 0
    while True:
        now = time.monotonic()
        while due <= now and due < end:
            late = max(late, now - due)
            n += 1
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            err = s.connect_ex(("127.0.0.1", port))
            if err in (0, errno.EINPROGRESS):
                counts["opened"] += 1
                sel.register(s, selectors.EVENT_WRITE, large_read(n))
                held.append((due + GIVE_UP_AFTER, s))
            else:
                counts[f"connect failed ({errno.errorcode.get(err, err)})"] += 1
                s.close()
            due += OPEN_EVERY
        while held and held[0][0] <= now:
            _, s = held.popleft()
            try:
                sel.unregister(s)
                counts["given up before it was sent"] += 1
            except KeyError:
                pass
            try:
                head = s.recv(16, socket.MSG_PEEK | socket.MSG_DONTWAIT)
            except OSError:
                head = b""
            seen[status_of(head) if head else "nothing"] += 1
            s.close()
        if not held and due >= end:
            break
        wake = [held[0][0]] if held else []
        if due < end:
            wake.append(due)
        for key, _ in sel.select(max(0.0, min(wake) - time.monotonic())):
            sel.unregister(key.fileobj)
            try:
                key.fileobj.sendall(key.data)  # a few hundred bytes: a fresh socket takes them whole
                counts["sent"] += 1
            except OSError as e:
                counts[f"send failed ({type(e).__name__})"] += 1
    out.put((dict(counts), dict(seen), late, time.monotonic()))


def other_reads(twin, stop, results):
    """tb-maintainer's reads, one begun every OTHER_EVERY s (at once after one
    that took longer), so that the statuses sample the time alike: a refusal
    comes back at once, and reads that did not pace themselves would be
    mostly refusals whenever some were."""
    paths = [REPO + "/pulls/41", REPO + "/issues?per_page=5"]
    i = 0
    due = time.monotonic()
    while not stop.is_set():
        results.append((time.monotonic(),) + timed(twin, "GET", paths[i % 2], headers=OTHER))
        i += 1
        due += OTHER_EVERY
        stop.wait(max(0.0, due - time.monotonic()))
        due = max(due, time.monotonic())


def giving_up_row(binary):
    twin = Twin(binary, "gone_clients", timeout=PATIENCE)
    twin.start()
    children = []
    try:
        size = open_issues(twin)
        pid = twin.proc.pid
        time.sleep(0.5)
        fds0, rss0 = descriptors(pid), status_kb(pid, "VmRSS")
        stop, results = threading.Event(), []
        reader = threading.Thread(target=other_reads, args=(twin, stop, results))
        out, children = forked_senders(give_up_reads, (twin.port,), 1)
        started = time.monotonic()
        reader.start()
        time.sleep(SECONDS_GIVING_UP)
        stop.set()
        fds_end, rss_end = descriptors(pid), status_kb(pid, "VmRSS")
        reader.join(timeout=SMALL_TIMEOUT + 5)
        counts, seen, late, last = out.get(timeout=GIVE_UP_AFTER + 60)
        reap(children)
        children = []
        later = []
        for after in SECONDS_AFTER:
            time.sleep(max(0.0, last + after - time.monotonic()))
            status, _, took = timed(twin, "GET", REPO + "/pulls/41", headers=OTHER)
            later.append(f"{after:.0f} s after the last was given up {descriptors(pid)} descriptors, VmRSS "
                         f"{mb(status_kb(pid, 'VmRSS'))} (tb-maintainer's GET pulls/41: {status} in "
                         f"{took * 1000:,.0f} ms)")
        alive = "running" if twin.proc.poll() is None else f"exited ({twin.proc.returncode})"
    finally:
        reap(children)
        twin.end()
    statuses = collections.Counter(s for _, s, _, _ in results)
    times = sorted(t for _, _, _, t in results)
    refused = [at - started for at, s, _, _ in results if s != 200]
    first = f"; the first not 200 sent {refused[0]:.1f} s in" if refused else ""
    print(f"giving_up: the owner's list of 100 is {size:,} B; for {SECONDS_GIVING_UP:.0f} s a large read every "
          f"{OPEN_EVERY * 1000:.1f} ms, each given up {GIVE_UP_AFTER:.0f} s after opening: {counted(counts)} "
          f"(opened at most {late * 1000:.0f} ms late); given up having begun: {counted(seen)}", flush=True)
    print(f"giving_up: tb-maintainer's GET pulls/41 and issues?per_page=5 meanwhile: {len(results)} reads, "
          f"{counted(statuses)}; longest {times[-1] * 1000:,.0f} ms, median {statistics.median(times) * 1000:,.1f} ms"
          f"{first}"
          if results else "giving_up: tb-maintainer's reads: none finished", flush=True)
    print(f"giving_up: twin {fds0} descriptors and VmRSS {mb(rss0)} before; at the end of the "
          f"{SECONDS_GIVING_UP:.0f} s {fds_end} descriptors, VmRSS {mb(rss_end)}; " + "; ".join(later)
          + f"; twin {alive}", flush=True)


# ---- two_spellings -------------------------------------------------------------------------

def all_begun(socks, limit):
    """Seconds until every held connection has begun to receive its answer
    (peeked, nothing read), or None when some had not by the monotonic time
    limit."""
    t0 = time.monotonic()
    waiting = list(socks)
    while waiting:
        if time.monotonic() > limit:
            return None
        for s in list(waiting):
            try:
                if s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT):
                    waiting.remove(s)
            except BlockingIOError:
                pass
        time.sleep(0.01)
    return time.monotonic() - t0


def two_spellings_row(binary):
    for round_ in range(3):
        twin = Twin(binary, "gone_clients", timeout=PATIENCE)
        twin.start()
        socks = []
        try:
            open_issues(twin)
            idle = timed(twin, "GET", f"{REPO}/issues?per_page=1&r=idle", headers=OTHER, timeout=PATIENCE)
            for i in range(6):
                actor = "" if i < 3 else "X-Velmor-Actor: TB-Owner\r\n"
                socks.append(hold(twin.port, f"GET {REPO}/issues?per_page=100&r=held{i} HTTP/1.1\r\n"
                                             f"Host: 127.0.0.1\r\n{actor}\r\n".encode()))
            t0 = time.monotonic()
            ready = all_begun(socks, t0 + BEGIN_LIMIT)
            time.sleep(0.5)
            status, size, took = timed(twin, "GET", f"{REPO}/issues?per_page=1&r=beside", headers=OTHER,
                                       timeout=PATIENCE)
            held = begun(socks)
        finally:
            for s in socks:
                s.close()
            twin.end()
        when = f"all begun {ready:.2f} s in" if ready is not None else f"not all begun within {BEGIN_LIMIT:.0f} s"
        print(f"two_spellings {round_ + 1}: 6 of the owner's unread lists of 100 (3 with no actor header, 3 as "
              f"TB-Owner; {when}; begun at the end: {held}); 0.5 s after that tb-maintainer's GET "
              f"issues?per_page=1: {status}, {size:,} B in {took:.2f} s (on the idle twin {idle[0]}, {idle[1]:,} B "
              f"in {idle[2] * 1000:,.0f} ms)", flush=True)


# ---- heavy_documents -----------------------------------------------------------------------

def heavy_documents_row(binary):
    doc = unknown_fields()
    query = json.loads(doc)["query"]
    heavy = json.dumps({"query": query + " " * ((16 << 20) - len(doc))}).encode()
    small_unpadded = json.dumps({"query": "{viewer{login}}"}).encode()
    small = json.dumps({"query": "{viewer{login}}" + " " * ((512 << 10) - len(small_unpadded))}).encode()

    def head(size):
        return (f"POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velmor-Actor: mallory\r\n"
                f"Content-Type: application/json\r\nContent-Length: {size}\r\n\r\n").encode()

    twin = Twin(binary, "gone_clients", timeout=PATIENCE)
    twin.start()
    held, heavies, senders = [], [], []
    sent = []
    try:
        pid = twin.proc.pid
        time.sleep(0.5)
        before = status_kb(pid, "VmRSS")
        held = [hold(twin.port, head(len(doc)), doc) for _ in range(14)]
        time.sleep(1)

        def send():
            try:
                s = socket.create_connection(("127.0.0.1", twin.port))
            except OSError:
                return
            heavies.append(s)
            try:
                s.sendall(head(len(heavy)))
                s.sendall(heavy)  # apart from its head, so that 64 senders share one copy of it
                sent.append(time.monotonic())
            except OSError:
                pass

        t0 = time.monotonic()
        senders = [threading.Thread(target=send, daemon=True) for _ in range(64)]
        for t in senders:
            t.start()
        time.sleep(max(0.0, t0 + 1 - time.monotonic()))
        whole_then = len(sent)
        results = [timed(twin, "POST", "/graphql", small, dict(JSON, **OTHER), timeout=PATIENCE)
                   for _ in range(5)]
        whole_end = len(sent)
        answered = begun(heavies)
        alive = twin.proc.poll() is None
        version = timed(twin, "GET", "/_velmor/version")[0] if alive else "-"
        hwm = status_kb(pid, "VmHWM")
    finally:
        for s in held + heavies:
            try:
                s.shutdown(socket.SHUT_RDWR)  # wakes a sender still blocked in sendall
            except OSError:
                pass
            s.close()
        for t in senders:
            t.join(timeout=5)
        twin.end()
    print(f"heavy_documents: 14 of mallory's unread {len(doc) / 1e3:.0f} KB documents of 50,000 unknown fields, then "
          f"64 of its documents padded to {len(heavy) / (1 << 20):.0f} MiB, never read ({whole_then} of 64 whole "
          f"bodies sent 1 s in, {whole_end} by the end; begun: {answered})", flush=True)
    print(f"heavy_documents: tb-maintainer's {len(small) >> 10} KiB {{viewer{{login}}}} 1 s after the 64 began, "
          f"5 in a row: " + ", ".join(f"{s} in {t:.2f} s" for s, _, t in results), flush=True)
    print(f"heavy_documents: twin {'alive' if alive else 'DEAD'} (GET /_velmor/version {version}); VmRSS before "
          f"{mb(before)}, peak (VmHWM) {mb(hwm)}, growth {mb(hwm - before)}", flush=True)


ROWS = ["giving_up", "two_spellings", "heavy_documents"]


def run(binary, row):
    globals()[row + "_row"](binary)


if __name__ == "__main__":
    sys.exit(run_rows("gone_clients", __doc__, ROWS, run))
