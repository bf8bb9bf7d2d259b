#!/usr/bin/env python3
"""Pushes that stall: SENDERS clients each declare a 256 MiB push to
/tb-owner/tb-repo.git/git-receive-pack as the owner, send 255 MiB of it as
fast as the twin takes it and then stall, all at once, on a freshly started
twin. A sender the twin answers before its body is in (503: past the bound on
what bodies hold together) stops sending. Meanwhile a client asks
GET /repos/tb-owner/tb-repo/pulls/43 over and over.

    bench/stalled_pushes.py BINARY [SENDERS]     (24)

Prints the twin's resident memory once every sender has sent its 255 MiB or
been answered (and its peak until then), the statuses the senders saw, and
the time the concurrent GETs waited (median and slowest).
"""
import http.client
import socket
import sys
import tempfile
import threading
import time

from hostile_bodies import read_status, status_kb
from post_many import start_twin

DECLARED = 256 << 20
SENT = 255 << 20
CHUNK = 1 << 20


def sender(port, head, chunk, done, results):
    """Sends head and SENT bytes of the body unless an answer comes first;
    then releases done (once) and keeps the connection open (stalls)."""
    sock = socket.create_connection(("127.0.0.1", port))
    answered = threading.Event()
    status = ["none"]
    once = threading.Lock()
    finished = [False]

    def finish():
        with once:
            if not finished[0]:
                finished[0] = True
                done.release()

    def read():
        status[0] = read_status(sock)
        answered.set()
        finish()

    threading.Thread(target=read, daemon=True).start()
    sent = 0
    try:
        sock.sendall(head)
        while sent < SENT and not answered.is_set():
            sock.sendall(chunk)
            sent += len(chunk)
    except OSError:
        pass
    finish()
    results.append((sock, status, sent))


def main():
    binary = sys.argv[1]
    senders = int(sys.argv[2]) if len(sys.argv) > 2 else 24
    head = ("POST /tb-owner/tb-repo.git/git-receive-pack HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "X-Velmor-Actor: member\r\nContent-Type: application/x-git-receive-pack-request\r\n"
            f"Content-Length: {DECLARED}\r\n\r\n").encode()
    chunk = b"0" * CHUNK
    with tempfile.TemporaryDirectory(prefix="quayside-stalled.") as home:
        proc, port = start_twin(binary, home, "stalled_pushes")
        try:
            stop = threading.Event()
            peak = [0]
            waits = []

            def sample():
                while not stop.is_set():
                    peak[0] = max(peak[0], status_kb(proc.pid, "VmRSS"))
                    time.sleep(0.01)

            def get_loop():
                while not stop.is_set():
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                    t0 = time.monotonic()
                    conn.request("GET", "/repos/tb-owner/tb-repo/pulls/43")
                    resp = conn.getresponse()
                    resp.read()
                    waits.append(time.monotonic() - t0)
                    conn.close()
                    if resp.status != 200:
                        print(f"stalled_pushes: GET answered {resp.status}", file=sys.stderr)
                    time.sleep(0.05)

            sampler = threading.Thread(target=sample)
            sampler.start()
            getter = threading.Thread(target=get_loop)
            getter.start()
            done = threading.Semaphore(0)
            results = []
            t0 = time.monotonic()
            threads = [threading.Thread(target=sender, args=(port, head, chunk, done, results))
                       for _ in range(senders)]
            for t in threads:
                t.start()
            for _ in range(senders):
                done.acquire()
            took = time.monotonic() - t0
            for t in threads:
                t.join()
            time.sleep(0.5)  # stalled: what they hold stays held
            rss = status_kb(proc.pid, "VmRSS")
            seen = [status[0] for _, status, _ in results]
            stop.set()
            sampler.join()
            getter.join()
            for sock, _, _ in results:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                sock.close()
        finally:
            proc.terminate()
            proc.wait()
    statuses = {}
    for status in seen:
        statuses[status] = statuses.get(status, 0) + 1
    full = sum(1 for _, _, sent in results if sent >= SENT)
    print(f"{senders} pushes of 255 MiB (of 256 MiB declared), stalled: resident memory {rss // 1024} MB "
          f"(peak {peak[0] // 1024} MB); {full} sent 255 MiB in {took:.1f} s; answers before the body: "
          + (", ".join(f"{s} x{n}" for s, n in sorted(statuses.items()) if s != "none") or "none"))
    waits.sort()
    if waits:
        print(f"concurrent GET pulls/43 x{len(waits)}: waited {waits[len(waits) // 2] * 1000:.1f} ms (median), "
              f"{waits[-1] * 1000:.1f} ms (slowest)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
