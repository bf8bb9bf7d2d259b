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
  lockout       VELMOR_MAX_CONNECTIONS=64 unless said. The stranger fills
                the cap and sends nothing: 64 silent connections, 32 from
                127.0.0.2 and 32 from 127.0.0.3 (two callers of half each);
                then tb-maintainer opens a fresh connection every 200 ms,
                GETs .../pulls/43 and closes it, 20 times. Then the same
                beside 64 connections from 127.0.0.1 whose one request is
                sent alternately under a made-up name and as
                tb-contributor, and beside the default cap's 1,024 silent
                connections from 127.0.0.2-4. Prints the newcomer's
                statuses and the twin's cap lines.
  pools         VELMOR_MAX_CONNECTIONS=64. tb-maintainer, tb-contributor
                and tb-reviewer-login keep pools of 22 keep-alive
                connections each, a GET .../pulls/43 on each every
                1.05-1.3 s (a connection the twin closed is opened
                again); 2 s in, the owner GETs .../pulls/43 on a fresh
                connection every 200 ms, 50 times. Prints the owner's
                statuses and the pools'.
  fast          VELMOR_MAX_CONNECTIONS=64. A stranger opens a keep-alive
                connection every 5 ms, sends one GET .../pulls/43 on it
                under a made-up name and keeps it open (from 127.0.0.1,
                then from 127.0.0.2 and 127.0.0.3 in turn, then sending a
                POST /graphql whose body takes 0.3 s to arrive, from one
                address and from two); 1 s in,
                tb-maintainer GETs .../pulls/43 on a fresh connection every
                100 ms, 100 times. Prints its statuses and how many cap
                lines the twin wrote in those 10 s.
  alternate     VELMOR_MAX_CONNECTIONS=2, the twin and the client on one
                core beside a busy loop: one client GETs .../pulls/43
                10,000 times, alternating strictly between two keep-alive
                connections (each request sent once the last answer is
                read whole). Prints the statuses.
  addresses     VELMOR_MAX_CONNECTIONS=64 unless said. tb-maintainer keeps
                a pool of 15 keep-alive connections, a GET .../pulls/43 on
                each every 0.2-0.3 s (a connection the twin closed is
                opened again, its request counted failed); beside it a
                stranger holds 49 silent connections, each from a loopback
                address of its own (127.1.x.y), then opens a silent one
                more every 20 ms from a fresh address for 10 s, while
                tb-reviewer-login GETs .../pulls/43 on a fresh connection
                every 500 ms. Then the same with the pool's 12 connections
                sending GET and POST .../issues/42/comments alternately
                (the comments the twin holds after are counted against the
                201s), and at the default cap with a pool of 20 beside
                1,004 addresses. Prints the pool's and the newcomer's
                statuses.
  heads         VELMOR_MAX_CONNECTIONS=64 unless said. A stranger holds
                64 connections that sent `GET / HTTP/1.1\r\nHost: x\r\n`
                and nothing more, each opened again at once when the twin
                closes it (from 127.0.0.1; then from 127.0.0.2 and .3
                alternately; then 1,024 of them at the default cap); 1 s
                in, tb-maintainer GETs .../pulls/43 on a fresh connection
                every 500 ms, 20 times. Prints its statuses and how many
                of the stranger's connections the twin closed.
  pieces        VELMOR_MAX_CONNECTIONS=64. A stranger holds 64 silent
                connections (connected, nothing sent), each opened again
                at once when the twin closes it (from 127.0.0.1, then each
                from a loopback address of its own); 1 s in, tb-maintainer
                GETs .../pulls/43 on a fresh connection 96 times, its head
                in one piece, then in two pieces 5, 50 and 200 ms apart.
                Prints its statuses.
  newcomers     as addresses (a pool of 15 GETting beside 49 addresses),
                the stranger's silent newcomers coming every 5, 2 and 1 ms;
                then its connections each sending one byte (`G`) and
                nothing more, every 10 and 5 ms.
  pool_pieces   VELMOR_MAX_CONNECTIONS=4, the twin and its callers on one
                core: three keep-alive connections of tb-owner POST an
                issue comment each, one after another for 15 s, each head
                in two writes 0-2 ms apart (the client looks for the twin's
                close before each send, and opens a new connection after an
                answer that closes or a close); beside them a stranger
                opens a keep-alive connection every 15 ms, sends one GET
                .../pulls/43 on it under a made-up name and keeps it open.
                Prints the requests sent and never answered, the comments
                acknowledged and added, and the stranger's statuses.
  half_closed   the owner (the default user) opens 100 issues of 65,536
                U+1F600 each (GET .../issues?per_page=100 is about 26 MB),
                holds three such lists unread (4 KiB receive buffers) until
                each has begun, then 15 times each sends GET .../pulls/43,
                POST /graphql {viewer{login}} and GET
                /tb-owner/tb-repo.git/info/refs?service=git-upload-pack on a
                fresh connection, shuts its sending side down at once and
                reads. Then the same while the owner reads its own lists
                whole in two loops (30 of each). Prints the statuses.

    bench/connection_cap.py BINARY [pooled|sorted_after|newcomer|lockout|pools|fast|alternate|addresses|heads|
                                    pieces|newcomers|pool_pieces|half_closed ...]
"""
import collections
import http.client
import json
import multiprocessing
import os
import random
import resource
import selectors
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


def fresh_twin(binary, cap=None, preexec=None):
    if cap:
        os.environ["VELMOR_MAX_CONNECTIONS"] = str(cap)
    try:
        twin = Twin(binary, "connection_cap", preexec=preexec, timeout=30)
        twin.start()
    finally:
        os.environ.pop("VELMOR_MAX_CONNECTIONS", None)
    return twin


def read_answer(sock, timeout=10.0, heads=None):
    """The status of one answer read off a raw socket (its whole body read),
    or `failed (...)`; its head is appended to HEADS when given."""
    sock.settimeout(timeout)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                return "failed (closed)" if not data else "failed (cut)"
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        if heads is not None:
            heads.append(head)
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


def stranger(port, names, stop, counts, held, every=STRANGER_EVERY):
    """Opens a connection every `every` s until stop, sends one GET under the
    next made-up name and keeps the connection open."""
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
        stop.wait(every)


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


def pooled_reader(port, stop, statuses, who="tb-maintainer", pause=(1.05, 1.3), posts=None):
    """One pooled keep-alive connection of WHO's, a request every PAUSE s:
    GETs, or with POSTS, GET and POST of an issue comment alternately
    (POSTS[0] counts the comments acknowledged)."""
    conn = None
    n = 0
    while not stop.is_set():
        if conn is None:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        post = posts is not None and n % 2 == 1
        n += 1
        try:
            if post:
                conn.request("POST", REPO + "/issues/42/comments", body=json.dumps({"body": f"pooled {n}"}),
                             headers={"X-Velmor-Actor": who, "Content-Type": "application/json"})
            else:
                conn.request("GET", PULL, headers={"X-Velmor-Actor": who})
            r = conn.getresponse()
            r.read()
            statuses[str(r.status)] += 1
            if post and r.status == 201:
                posts[0] += 1
        except (OSError, http.client.HTTPException) as e:
            statuses[f"failed ({type(e).__name__})"] += 1
            conn.close()
            conn = None
        stop.wait(random.uniform(*pause))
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


def connect(port, source="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if source != "127.0.0.1":
        s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def cap_lines(twin):
    with open(os.path.join(twin.home, "twin.err")) as f:
        return [line for line in f if "connection cap" in line]


def fresh_gets(port, actor, times, every, statuses, gap=None):
    """A GET .../pulls/43 on a fresh connection every `every` s, closed after;
    with a gap, its head sent in two pieces that far apart."""
    for _ in range(times):
        t0 = time.monotonic()
        try:
            s = connect(port)
            send_head(s, request_bytes("GET", PULL, actor), gap)
            statuses[read_answer(s)] += 1
            s.close()
        except OSError as e:
            statuses[f"failed ({type(e).__name__})"] += 1
        time.sleep(max(0.0, every - (time.monotonic() - t0)))


def send_head(s, request, gap=None):
    """Sends a request whole, or with a gap, in two pieces (cut in its head)
    that far apart."""
    if gap is None:
        s.sendall(request)
        return
    cut = request.index(b"\r\n") + 5
    s.sendall(request[:cut])
    time.sleep(gap)
    s.sendall(request[cut:])


def lockout_row(binary, what):
    cap = 1024 if what == "default cap" else CAP
    twin = fresh_twin(binary, None if cap == 1024 else cap)
    held = []
    try:
        if what == "two addresses":
            held = [connect(twin.port, f"127.0.0.{2 + n % 2}") for n in range(cap)]
        elif what == "default cap":
            held = [connect(twin.port, f"127.0.0.{2 + n % 3}") for n in range(cap)]
        else:
            for n in range(cap):
                s = connect(twin.port)
                s.sendall(request_bytes("GET", PULL, f"made{n}" if n % 2 == 0 else "tb-contributor"))
                read_answer(s)
                held.append(s)
        time.sleep(0.5)
        statuses = collections.Counter()
        fresh_gets(twin.port, "tb-maintainer", 20, 0.2, statuses)
        print(f"  beside {cap} connections ({what}): tb-maintainer's fresh GETs: {counted(statuses)}; "
              f"{len(cap_lines(twin))} cap lines")
    finally:
        for s in held:
            s.close()
        twin.end()


def pools_row(binary):
    twin = fresh_twin(binary, CAP)
    stop = threading.Event()
    pools = {who: collections.Counter() for who in ("tb-maintainer", "tb-contributor", "tb-reviewer-login")}
    try:
        readers = [threading.Thread(target=pooled_reader, args=(twin.port, stop, pools[who], who))
                   for who in pools for _ in range(22)]
        for t in readers:
            t.start()
        time.sleep(2)
        statuses = collections.Counter()
        fresh_gets(twin.port, None, 50, 0.2, statuses)
        stop.set()
        for t in readers:
            t.join()
        print(f"  the owner's fresh GETs beside three pools of 22: {counted(statuses)}")
        for who, got in pools.items():
            print(f"  {who}'s pool: {counted(got)}")
        print(f"  {len(cap_lines(twin))} cap lines")
    finally:
        twin.end()


def fast_stranger(port, sources, stop, counts, held, slow):
    """Opens a keep-alive connection every 5 ms (from each source in turn),
    sends one request on it under a made-up name and keeps it open."""
    n = 0
    body = json.dumps({"query": "{viewer{login}}"}).encode()
    while not stop.is_set():
        try:
            s = connect(port, sources[n % len(sources)])
            if slow:
                head = request_bytes("POST", "/graphql", f"made{n}", body)
                cut = len(head) - len(body) // 2
                s.sendall(head[:cut])
                threading.Timer(0.3, _send_rest, args=(s, head[cut:])).start()
            else:
                s.sendall(request_bytes("GET", PULL, f"made{n}"))
            held.append(s)
            counts["opened"] += 1
        except OSError as e:
            counts[f"failed ({type(e).__name__})"] += 1
        n += 1
        stop.wait(0.005)


def _send_rest(s, rest):
    try:
        s.sendall(rest)
    except OSError:
        pass


def fast_row(binary, what, sources, slow=False):
    twin = fresh_twin(binary, CAP)
    stop = threading.Event()
    counts, held = collections.Counter(), []
    try:
        strange = threading.Thread(target=fast_stranger, args=(twin.port, sources, stop, counts, held, slow))
        strange.start()
        time.sleep(1)
        before = len(cap_lines(twin))
        statuses = collections.Counter()
        fresh_gets(twin.port, "tb-maintainer", 100, 0.1, statuses)
        lines = len(cap_lines(twin)) - before
        stop.set()
        strange.join()
        print(f"  beside a stranger opening a connection every 5 ms ({what}): tb-maintainer's fresh GETs: "
              f"{counted(statuses)}; {lines} cap lines in those 10 s; the stranger opened {counts['opened']}")
    finally:
        for s in held:
            s.close()
        twin.end()


def busy_loop():
    os.sched_setaffinity(0, {0})
    while True:
        pass


def alternate_row(binary):
    pin = lambda: os.sched_setaffinity(0, {0})  # noqa: E731
    twin = fresh_twin(binary, 2, preexec=pin)
    spinner = multiprocessing.Process(target=busy_loop, daemon=True)
    spinner.start()
    mine = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {0})
    statuses = collections.Counter()
    try:
        socks = [connect(twin.port), connect(twin.port)]
        for i in range(10000):
            try:
                socks[i % 2].sendall(request_bytes("GET", PULL))
                status = read_answer(socks[i % 2])
            except OSError as e:
                status = f"failed ({type(e).__name__})"
            statuses[status] += 1
            if status != "200":
                # A refusal closes its connection: the client opens another.
                socks[i % 2].close()
                socks[i % 2] = connect(twin.port)
        for s in socks:
            s.close()
        print(f"  one client alternating two keep-alive connections at a cap of 2, one core: {counted(statuses)}")
    finally:
        os.sched_setaffinity(0, mine)
        spinner.terminate()
        twin.end()


def address(n):
    """The nth loopback address of a stranger's own (127.1.0.1 on)."""
    return f"127.1.{n // 250}.{n % 250 + 1}"


def comments_on_42(twin):
    status, body = twin.request("GET", REPO + "/issues/42", headers={"X-Velmor-Actor": "tb-maintainer"})
    return json.loads(body)["comments"] if status == 200 else None


def addresses_row(binary, pool, held_silent, cap, posts=False, every=STRANGER_EVERY, sends=b""):
    twin = fresh_twin(binary, cap if cap != 1024 else None)
    stop = threading.Event()
    statuses, mine, acknowledged = collections.Counter(), collections.Counter(), [0]
    held = []
    try:
        before = comments_on_42(twin) if posts else 0
        readers = [threading.Thread(target=pooled_reader,
                                    args=(twin.port, stop, statuses, "tb-maintainer", (0.2, 0.3),
                                          acknowledged if posts else None))
                   for _ in range(pool)]
        for t in readers:
            t.start()
        time.sleep(0.5)
        def stranger_connects(n):
            s = connect(twin.port, address(n))
            if sends:
                s.sendall(sends)
            return s

        for n in range(held_silent):
            held.append(stranger_connects(n))
        time.sleep(0.5)
        fresh = threading.Thread(target=fresh_gets, args=(twin.port, "tb-reviewer-login", 20, 0.5, mine))
        fresh.start()
        n = held_silent
        end = time.monotonic() + 10
        while time.monotonic() < end:
            try:
                held.append(stranger_connects(n))
            except OSError:
                pass
            n += 1
            time.sleep(every)
        fresh.join()
        stop.set()
        for t in readers:
            t.join()
        answered = sum(v for k, v in statuses.items() if not k.startswith("failed") and k != "503")
        what = "GET and POST alternately" if posts else "GETs"
        newcomer = f"a newcomer sending {sends!r}" if sends else "a newcomer"
        print(f"  cap {cap}: tb-maintainer's pool of {pool} ({what}) beside {held_silent} addresses and {newcomer} "
              f"every {every * 1000:g} ms: {counted(statuses)} ({100 * answered / max(1, sum(statuses.values())):.1f} % answered); "
              f"tb-reviewer-login's fresh GETs: {counted(mine)}")
        if posts:
            print(f"    comments acknowledged {acknowledged[0]}, comments added {comments_on_42(twin) - before}")
    finally:
        for s in held:
            s.close()
        twin.end()


UNFINISHED = b"GET / HTTP/1.1\r\nHost: x\r\n"


def unfinished_heads(port, sources, count, stop, reopened, sends=UNFINISHED):
    """Holds COUNT connections that sent a head not all come (or whatever
    SENDS is: nothing, for silent ones), each opened again at once when the
    twin closes it."""
    sel = selectors.DefaultSelector()

    def open_one(n):
        try:
            s = connect(port, sources[n % len(sources)])
            if sends:
                s.sendall(sends)
            sel.register(s, selectors.EVENT_READ, n)
        except OSError:
            pass

    for n in range(count):
        open_one(n)
    while not stop.is_set():
        for key, _ in sel.select(0.05):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if data:
                continue
            sel.unregister(s)
            s.close()
            reopened[0] += 1
            open_one(key.data)
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    sel.close()


def heads_row(binary, what, sources, count):
    twin = fresh_twin(binary, count if count != 1024 else None)
    stop, reopened = threading.Event(), [0]
    statuses = collections.Counter()
    try:
        holder = threading.Thread(target=unfinished_heads, args=(twin.port, sources, count, stop, reopened))
        holder.start()
        time.sleep(1)
        fresh_gets(twin.port, "tb-maintainer", 20, 0.5, statuses)
        stop.set()
        holder.join()
        print(f"  beside {count} unfinished heads ({what}): tb-maintainer's fresh GETs: {counted(statuses)}; "
              f"the twin closed {reopened[0]} of the stranger's connections")
    finally:
        twin.end()


def pieces_row(binary, what, sources):
    twin = fresh_twin(binary, CAP)
    try:
        for gap in (None, 0.005, 0.05, 0.2):
            stop, reopened = threading.Event(), [0]
            holder = threading.Thread(target=unfinished_heads, args=(twin.port, sources, CAP, stop, reopened, b""))
            holder.start()
            time.sleep(1)
            statuses = collections.Counter()
            fresh_gets(twin.port, "tb-maintainer", 96, 0, statuses, gap)
            stop.set()
            holder.join()
            how = "in one piece" if gap is None else f"in two pieces {gap * 1000:g} ms apart"
            print(f"  beside {CAP} silent connections ({what}): tb-maintainer's fresh GETs {how}: "
                  f"{counted(statuses)}; the twin closed {reopened[0]} of the stranger's connections")
    finally:
        twin.end()


def closing(s):
    """Whether the twin has closed the connection (or reset it)."""
    s.setblocking(False)  # a timeout would wait for something to read
    try:
        return s.recv(1, socket.MSG_PEEK) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def pieced_poster(port, stop, tally, n0):
    """tb-owner's keep-alive connection POSTing issue comments one after
    another, each head in two writes 0-2 ms apart."""
    s, n = None, n0
    while not stop.is_set():
        if s is None or closing(s):
            if s:
                s.close()
            s = connect(port)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        n += 1
        body = json.dumps({"body": f"pieced {n}"}).encode()
        try:
            send_head(s, request_bytes("POST", REPO + "/issues/42/comments", "tb-owner", body),
                      random.uniform(0, 0.002))
        except OSError:
            tally["never sent"] += 1
            s.close()
            s = None
            continue
        heads = []
        status = read_answer(s, heads=heads)
        tally["sent"] += 1
        if status.startswith("failed"):
            tally["never answered"] += 1
        else:
            tally[status] += 1
        if status.startswith("failed") or b"\r\nConnection: close" in heads[0]:
            s.close()
            s = None
    if s:
        s.close()


def pool_pieces_row(binary):
    pin = lambda: os.sched_setaffinity(0, {0})  # noqa: E731
    twin = fresh_twin(binary, 4, preexec=pin)
    mine = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {0})
    held = []
    try:
        before = comments_on_42(twin)
        stop, tally, counts = threading.Event(), collections.Counter(), collections.Counter()
        posters = [threading.Thread(target=pieced_poster, args=(twin.port, stop, tally, i * 1000000)) for i in range(3)]
        strange = threading.Thread(target=stranger, args=(twin.port, "made", stop, counts, held, 0.015))
        for t in posters + [strange]:
            t.start()
        time.sleep(15)
        stop.set()
        for t in posters + [strange]:
            t.join()
        added = comments_on_42(twin) - before
        print(f"  tb-owner's three keep-alive connections at a cap of 4, heads in two writes 0-2 ms apart: "
              f"{tally['sent']} sent, {tally['never answered']} never answered "
              f"({100 * tally['never answered'] / max(1, tally['sent']):.2f} %), {tally['201']} acknowledged, "
              f"{added} comments added; {counted({k: v for k, v in tally.items() if k not in ('sent', '201')})}")
        print(f"  stranger (madeN, every 15 ms): {counted(counts)}, {closed(held)} of those kept closed by the twin")
    finally:
        os.sched_setaffinity(0, mine)
        for s in held:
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
    # The stranger's connections and the default cap's 1,024 outnumber a
    # small descriptor limit.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    print(f"{row}:", flush=True)
    if row == "pooled":
        cap_row(binary, 10, "made")
    elif row == "sorted_after":
        cap_row(binary, 1, "zz")
    elif row == "newcomer":
        newcomer_row(binary, False)
        newcomer_row(binary, True)
    elif row == "lockout":
        for what in ("two addresses", "one address, two callers", "default cap"):
            lockout_row(binary, what)
    elif row == "pools":
        pools_row(binary)
    elif row == "fast":
        fast_row(binary, "one address", ["127.0.0.1"])
        fast_row(binary, "two addresses", ["127.0.0.2", "127.0.0.3"])
        fast_row(binary, "bodies taking 0.3 s, one address", ["127.0.0.1"], slow=True)
        fast_row(binary, "bodies taking 0.3 s, two addresses", ["127.0.0.2", "127.0.0.3"], slow=True)
    elif row == "alternate":
        alternate_row(binary)
    elif row == "addresses":
        addresses_row(binary, 15, 49, CAP)
        addresses_row(binary, 12, 52, CAP, posts=True)
        addresses_row(binary, 20, 1004, 1024)
    elif row == "heads":
        heads_row(binary, "one address", ["127.0.0.1"], CAP)
        heads_row(binary, "two addresses", ["127.0.0.2", "127.0.0.3"], CAP)
        heads_row(binary, "one address, the default cap", ["127.0.0.1"], 1024)
    elif row == "pieces":
        pieces_row(binary, "one address", ["127.0.0.1"])
        pieces_row(binary, "an address each", [address(n) for n in range(CAP)])
    elif row == "newcomers":
        for every in (0.005, 0.002, 0.001):
            addresses_row(binary, 15, 49, CAP, every=every)
        for every in (0.01, 0.005):
            addresses_row(binary, 15, 49, CAP, every=every, sends=b"G")
    elif row == "pool_pieces":
        pool_pieces_row(binary)
    else:
        half_closed_row(binary)


if __name__ == "__main__":
    raise SystemExit(run_rows("connection_cap", __doc__,
                              ["pooled", "sorted_after", "newcomer", "lockout", "pools", "fast", "alternate",
                               "addresses", "heads", "pieces", "newcomers", "pool_pieces", "half_closed"], run))
