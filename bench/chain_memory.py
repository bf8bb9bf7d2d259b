#!/usr/bin/env python3
"""The resident memory a large GraphQL answer made from a small document
leaves behind, each row on a fresh Release twin on the canonical world:

one   one document of nine levels of `pullRequests(first: 4) { nodes {
      repository { … } } }` under repository(owner: "tb-owner", name:
      "tb-repo") (0.5 KB of document, 12.7 MB of answer, 98 MB held while
      it is made);
four  four callers (source addresses 127.0.0.2 to 127.0.0.5) each send that
      document twice at once, on eight connections of their own.

Each row prints the twin's resident memory (VmRSS) before, at most while the
answers are made (sampled every 10 ms) and AFTER seconds (5) after the last
answer, the statuses and sizes of the answers and how long they took.

    bench/chain_memory.py BINARY [one|four ...]
"""
import http.client
import os
import socket
import threading
import time

from decoded_bodies import Peak
from hostile_bodies import status_kb
from post_many import Twin, graphql, run_rows

AFTER = float(os.environ.get("AFTER", "5"))
LEVELS = 9
CALLERS = ["127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"]


def chain(alias):
    inner = "name"
    for _ in range(LEVELS):
        inner = "pullRequests(first: 4) { nodes { repository { " + inner + " } } }"
    return "{ " + alias + ': repository(owner: "tb-owner", name: "tb-repo") { ' + inner + " } }"


class Bound(http.client.HTTPConnection):
    """A connection from a source address of its own: each is a caller."""

    def __init__(self, port, source):
        super().__init__("127.0.0.1", port, timeout=300, source_address=(source, 0))


def send_all(port, sources, request=None):
    """One request from each source, all sent at once: request(i) gives the
    i-th one's method, path and body, by default the document under an alias
    of its own (so that no kept answer serves another); gives back the
    answers as (status, size, has errors) and the seconds until the last."""
    answers = []
    go = threading.Event()
    request = request or (lambda i: ("POST", "/graphql", graphql(chain(f"q{i}"))))

    def one(i, source):
        conn = Bound(port, source)
        try:
            conn.connect()
            go.wait()
            method, path, body = request(i)
            conn.request(method, path, body, {"Content-Type": "application/json"} if body else {})
            resp = conn.getresponse()
            data = resp.read()
            answers.append((resp.status, len(data), b'"errors"' in data))
        except (OSError, http.client.HTTPException) as e:
            answers.append((type(e).__name__, 0, True))
        finally:
            conn.close()

    threads = [threading.Thread(target=one, args=(i, s)) for i, s in enumerate(sources)]
    for t in threads:
        t.start()
    time.sleep(0.3)
    t0 = time.monotonic()
    go.set()
    for t in threads:
        t.join()
    return answers, time.monotonic() - t0


def described(answers):
    kinds = {}
    for a in answers:
        kinds[a] = kinds.get(a, 0) + 1
    return ", ".join(f"{s} {size:,} B{' with errors' if err else ''} x{n}"
                     for (s, size, err), n in sorted(kinds.items(), key=str))


def row(binary, name):
    for source in CALLERS:
        try:
            socket.socket().bind((source, 0))
        except OSError:
            print(f"{name}: skipped, {source} cannot be bound here", flush=True)
            return
    twin = Twin(binary, "chain_memory", timeout=300)
    twin.start()
    try:
        time.sleep(1)
        boot = status_kb(twin.proc.pid, "VmRSS")
        peak = Peak(twin.proc.pid)
        peak.start()
        sources = ["127.0.0.1"] if name == "one" else [s for s in CALLERS for _ in range(2)]
        answers, took = send_all(twin.port, sources)
        peak.halt.set()
        peak.join()
        time.sleep(AFTER)
        after = status_kb(twin.proc.pid, "VmRSS")
        print(f"{name}: {described(answers)} in {took:.2f} s; resident {boot / 1024:.0f} MB before, "
              f"{peak.peak / 1024:.0f} MB at most, {after / 1024:.0f} MB {AFTER:.0f} s after "
              f"({(after - boot) / 1024:+.0f} MB)", flush=True)
    finally:
        print(open(os.path.join(twin.home, "twin.err")).read()[-3000:]) if os.environ.get("DBG") else None
        twin.end()


if __name__ == "__main__":
    raise SystemExit(run_rows("chain_memory", __doc__, ["one", "four"], row))
