#!/usr/bin/env python3
"""Who pays at the connection cap, and whether a client that half-closes its
connection is answered. Each row starts a fresh Release twin on a free
loopback port in a home of its own and stops it at the end. Statuses are
printed with their counts; a request without an answer is `failed (...)`.

  pooled        VELMOR_MAX_CONNECTIONS=64. tb-maintainer keeps 10 pooled
                keep-alive connections, each sending GET .../pulls/43 every
                1.05-1.3 s for SECONDS (20) s (a connection the twin closed
                is opened again); beside it a stranger opens a keep-alive
                connection every 20 ms, sends one GET .../pulls/43 on it
                under a made-up X-Velmor-Actor of its own (made0, made1,
                ...), reads the answer and keeps the connection open.
                Prints tb-maintainer's statuses and the stranger's counts.
  sorted_after  the same with one honest connection and the made-up names
                zz0, zz1, ... (sorting after the honest login).
  newcomer      VELMOR_MAX_CONNECTIONS=64. The stranger holds 64 idle
                connections under made-up names (made0 .. made63); 1.5 s
                later tb-reviewer-login opens a fresh connection every
                1.2 s, GETs .../pulls/43 on it and keeps it, 10 times.
                Prints the newcomer's statuses. Then the same on a fresh
                twin with the stranger opening one more every 20 ms
                throughout, as in pooled.
  half_closed   the owner (the default user) opens 100 issues of 65,536
                U+1F600 each (GET .../issues?per_page=100 is about 26 MB),
                holds three such lists unread (4 KiB receive buffers) until
                each has begun, then 15 times each sends GET .../pulls/43,
                POST /graphql {viewer{login}} and GET
                /tb-owner/tb-repo.git/info/refs?service=git-upload-pack on a
                fresh connection, shuts its sending side down at once and
                reads. Then the same while the owner reads its own lists
                whole in two loops (30 of each). Prints the statuses.

    bench/connection_cap.py BINARY [pooled|sorted_after|newcomer|half_closed ...]
"""
import collections
import http.client
import json
import os
import random
import socket
import threading
import time

from answer_room import begun, open_issues
from caller_turns import counted
from post_many import Twin, run_rows
from slow_callers import hold

REPO = "/repos/tb-owner/tb-repo"
SECONDS = float(os.environ.get("SECONDS", "20"))
CAP = 64
STRANGER_EVERY = 0.02
PULL = REPO + "/pulls/43"


def fresh_twin(binary, cap=None):
    if cap:
        os.environ["VELMOR_MAX_CONNECTIONS"] = str(cap)
    try:
        twin = Twin(binary, "connection_cap", timeout=30)
        twin.start()
    finally:
        os.environ.pop("VELMOR_MAX_CONNECTIONS", None)
    return twin


def read_answer(sock, timeout=10.0):
    """The status of one answer read off a raw socket (its whole body read),
    or `failed (...)`."""
    sock.settimeout(timeout)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                return "failed (closed)" if not data else "failed (cut)"
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(rest) < length:
            chunk = sock.recv(65536)
            if not chunk:
                return "failed (cut)"
            rest += chunk
        return head.split(b" ")[1].decode()
    except OSError as e:
        return f"failed ({type(e).__name__})"


def request_bytes(method, path, actor=None, body=b"", extra=""):
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    if actor:
        head += f"X-Velmor-Actor: {actor}\r\n"
    if body:
        head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
    return (head + extra + "\r\n").encode() + body


def stranger(port, names, stop, counts, held):
    """Opens a connection every STRANGER_EVERY s until stop, sends one GET
    under the next made-up name and keeps the connection open."""
    n = 0
    while not stop.is_set():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.connect(("127.0.0.1", port))
            s.sendall(request_bytes("GET", PULL, f"{names}{n}"))
            status = read_answer(s, 5.0)
        except OSError as e:
            status = f"failed ({type(e).__name__})"
        counts[status] += 1
        n += 1
        if status.startswith("failed") or status == "503":
            s.close()
        else:
            held.append(s)
        stop.wait(STRANGER_EVERY)


def closed(socks):
    """How many of the connections the twin has closed."""
    n = 0
    for s in socks:
        s.setblocking(False)
        try:
            n += s.recv(1, socket.MSG_PEEK) == b""
        except BlockingIOError:
            pass
        except OSError:
            n += 1
    return n


def pooled_reader(port, stop, statuses):
    """One pooled keep-alive connection of tb-maintainer's."""
    conn = None
    while not stop.is_set():
        if conn is None:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        try:
            conn.request("GET", PULL, headers={"X-Velmor-Actor": "tb-maintainer"})
            r = conn.getresponse()
            r.read()
            statuses[str(r.status)] += 1
        except (OSError, http.client.HTTPException) as e:
            statuses[f"failed ({type(e).__name__})"] += 1
            conn.close()
            conn = None
        stop.wait(random.uniform(1.05, 1.3))
    if conn:
        conn.close()


def cap_row(binary, honest, names):
    twin = fresh_twin(binary, CAP)
    stop = threading.Event()
    statuses, counts, held = collections.Counter(), collections.Counter(), []
    try:
        readers = [threading.Thread(target=pooled_reader, args=(twin.port, stop, statuses)) for _ in range(honest)]
        for t in readers:
            t.start()
        time.sleep(0.5)
        strange = threading.Thread(target=stranger, args=(twin.port, names, stop, counts, held))
        strange.start()
        time.sleep(SECONDS)
        stop.set()
        for t in readers + [strange]:
            t.join()
        print(f"  tb-maintainer ({honest} pooled): {counted(statuses)}")
        print(f"  stranger ({names}N): {counted(counts)}, {closed(held)} of those kept closed by the twin")
    finally:
        for s in held:
            s.close()
        twin.end()


def newcomer_row(binary, refill):
    twin = fresh_twin(binary, CAP)
    stop = threading.Event()
    counts, held, mine = collections.Counter(), [], []
    statuses = collections.Counter()
    try:
        if refill:
            strange = threading.Thread(target=stranger, args=(twin.port, "made", stop, counts, held))
            strange.start()
        else:
            for n in range(CAP):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.connect(("127.0.0.1", twin.port))
                s.sendall(request_bytes("GET", PULL, f"made{n}"))
                counts[read_answer(s)] += 1
                held.append(s)
        time.sleep(1.5)
        for _ in range(10):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                s.connect(("127.0.0.1", twin.port))
                s.sendall(request_bytes("GET", PULL, "tb-reviewer-login"))
                statuses[read_answer(s)] += 1
            except OSError as e:
                statuses[f"failed ({type(e).__name__})"] += 1
            mine.append(s)
            time.sleep(1.2)
        stop.set()
        if refill:
            strange.join()
        what = "opening more every 20 ms" if refill else f"{CAP} held idle"
        print(f"  beside the stranger's connections ({what}): tb-reviewer-login's newcomers: {counted(statuses)}")
        print(f"  stranger (madeN): {counted(counts)}, {closed(held)} of those kept closed by the twin")
    finally:
        for s in held + mine:
            s.close()
        twin.end()


def half_closed(port, request):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.connect(("127.0.0.1", port))
        s.sendall(request)
        s.shutdown(socket.SHUT_WR)
        return read_answer(s)
    except OSError as e:
        return f"failed ({type(e).__name__})"
    finally:
        s.close()


SMALL = {
    "GET pulls/43": request_bytes("GET", PULL),
    "{viewer{login}}": request_bytes("POST", "/graphql", body=json.dumps({"query": "{viewer{login}}"}).encode()),
    "info/refs": request_bytes("GET", "/tb-owner/tb-repo.git/info/refs?service=git-upload-pack"),
}


def half_closed_reads(port, times):
    for what, request in SMALL.items():
        statuses = collections.Counter(half_closed(port, request) for _ in range(times))
        print(f"    {what}, half-closed: {counted(statuses)}")


def read_lists(port, stop, done):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    n = 0
    while not stop.is_set():
        n += 1
        conn.request("GET", f"{REPO}/issues?per_page=100&loop={n % 7}")
        conn.getresponse().read()
        done[0] += 1
    conn.close()


def half_closed_row(binary):
    twin = fresh_twin(binary)
    try:
        size = open_issues(twin)
        print(f"  the list of 100: {size:,} B")
        socks = [hold(twin.port, f"GET {REPO}/issues?per_page=100&r={i} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
                 for i in range(3)]
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if all(_readable(s) for s in socks):
                break
            time.sleep(0.05)
        print(f"  beside three unread lists ({begun(socks)} begun):")
        half_closed_reads(twin.port, 15)
        for s in socks:
            s.close()
        stop, done = threading.Event(), [0]
        loops = [threading.Thread(target=read_lists, args=(twin.port, stop, done)) for _ in range(2)]
        for t in loops:
            t.start()
        time.sleep(1)
        print("  beside the owner reading its own lists in two loops:")
        half_closed_reads(twin.port, 30)
        stop.set()
        for t in loops:
            t.join()
        print(f"    ({done[0]} lists read meanwhile)")
    finally:
        twin.end()


def _readable(s):
    try:
        return bool(s.recv(16, socket.MSG_PEEK | socket.MSG_DONTWAIT))
    except OSError:
        return False


def run(binary, row):
    print(f"{row}:", flush=True)
    if row == "pooled":
        cap_row(binary, 10, "made")
    elif row == "sorted_after":
        cap_row(binary, 1, "zz")
    elif row == "newcomer":
        newcomer_row(binary, False)
        newcomer_row(binary, True)
    else:
        half_closed_row(binary)


if __name__ == "__main__":
    raise SystemExit(run_rows("connection_cap", __doc__, ["pooled", "sorted_after", "newcomer", "half_closed"], run))
