#!/usr/bin/env python3
"""A burst of small GraphQL documents from a caller the twin does not know:
CLIENTS connections (900) each send POST /graphql as X-Velmor-Actor: mallory
with a 63 KiB document `{__typename(a:[{} {} ...])}`. Every client sends all
of its body but the last byte, waits for the others, and then they all send
their last byte at once. A GET of pull request 41 runs over and over beside
the burst. The twin's resident memory is sampled every 10 ms.

    bench/graphql_burst.py BINARY [CLIENTS]

Prints the resident memory before the burst, its peak rise during it, how
much more than before stays resident 5 s after the last answer, the statuses
seen and the GET's longest wait.
"""
import json
import os
import socket
import sys
import threading
import time

from post_many import Prober, Twin

DOC_BYTES = 63 * 1024


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def document():
    head, tail = "{__typename(a:[", "])}"
    n = (DOC_BYTES - len(head) - len(tail)) // 3
    return json.dumps({"query": head + "{} " * n + tail}).encode()


def client(port, request, ready, go, statuses):
    status = "none"
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=120)
        try:
            sock.sendall(request[:-1])
            ready.wait()
            go.wait()
            sock.sendall(request[-1:])
            data = b""
            while b"\r\n" not in data:
                got = sock.recv(4096)
                if not got:
                    break
                data += got
            status = data[9:12].decode(errors="replace") or "none"
        finally:
            sock.close()
    except OSError:
        status = "error"
    statuses.append(status)


def main():
    binary = sys.argv[1]
    clients = int(sys.argv[2]) if len(sys.argv) > 2 else 900
    threading.stack_size(256 * 1024)
    body = document()
    request = (f"POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velmor-Actor: mallory\r\n"
               f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n"
               ).encode() + body
    twin = Twin(binary, "graphql_burst")
    twin.start()
    try:
        pid = twin.proc.pid
        time.sleep(0.5)
        before = rss_kb(pid)
        peak = [before]
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                peak[0] = max(peak[0], rss_kb(pid))
                time.sleep(0.01)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        prober = Prober(twin.port, "/repos/tb-owner/tb-repo/pulls/41", 60)
        prober.start()
        ready = threading.Barrier(clients + 1)
        go = threading.Event()
        statuses = []
        threads = [threading.Thread(target=client, args=(twin.port, request, ready, go, statuses))
                   for _ in range(clients)]
        for t in threads:
            t.start()
        ready.wait()
        t0 = time.monotonic()
        go.set()
        for t in threads:
            t.join()
        took = time.monotonic() - t0
        prober.halt.set()
        prober.join()
        time.sleep(5)
        stop.set()
        sampler.join()
        after = rss_kb(pid)
    finally:
        twin.stop()
    counts = {s: statuses.count(s) for s in sorted(set(statuses))}
    longest = max(prober.waits, default=0.0)
    print(f"{clients} documents of {len(body) // 1024} KiB: all answered in {took:.2f} s; statuses "
          + ", ".join(f"{s} x{n}" for s, n in counts.items()))
    print(f"resident before: {before // 1024} MB; peak rise: {(peak[0] - before) // 1024} MB; "
          f"5 s after the last answer: {(after - before) // 1024} MB more than before")
    print(f"GET pulls/41 beside it: {len(prober.waits)} answered, longest wait {longest:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
