#!/usr/bin/env python3
"""Slow readers of large answers: on a freshly started twin, 100 issues are
opened whose bodies are 65,536 characters of U+0001 (each written as a
six-byte escape, so GET /repos/tb-owner/tb-repo/issues?per_page=100 is about
39.5 MB); then READERS clients with small receive buffers each ask for a
distinct such list (a query of its own) and read it a byte a second, while a
client asks GET /repos/tb-owner/tb-repo/pulls/41 over and over.

    bench/slow_readers.py BINARY [READERS [SECONDS]]     (40, 20)

Prints the twin's resident memory before the readers and its peak rise while
they read (VmRSS, sampled every 10 ms), how many bytes the readers had got,
and the concurrent GETs' statuses and waits (median and slowest).
"""
import http.client
import socket
import sys
import tempfile
import threading
import time

from hostile_bodies import status_kb
from post_many import Prober, post_many, start_twin

ISSUES = 100
CHARS = 65536


def reader(port, i, stop, got):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", port))
    sock.sendall(f"GET /repos/tb-owner/tb-repo/issues?per_page=100&reader={i} HTTP/1.1\r\n"
                 "Host: 127.0.0.1\r\n\r\n".encode())
    sock.settimeout(1.0)
    try:
        while not stop.is_set():
            try:
                b = sock.recv(1)
            except socket.timeout:
                continue
            if not b:
                break
            got[i] += 1
            stop.wait(1.0)
    except OSError:
        pass
    sock.close()


def main():
    binary = sys.argv[1]
    readers = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 20
    body = "\u0001" * CHARS
    with tempfile.TemporaryDirectory(prefix="quayside-slow-readers.") as home:
        proc, port = start_twin(binary, home, "slow_readers")
        try:
            if post_many(port, "/repos/tb-owner/tb-repo/issues",
                         [{"title": f"slow {n}", "body": body} for n in range(ISSUES)], "slow_readers") is None:
                return 1
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
            conn.request("GET", "/repos/tb-owner/tb-repo/issues?per_page=100")
            resp = conn.getresponse()
            size = len(resp.read())
            conn.close()
            time.sleep(0.5)
            before = status_kb(proc.pid, "VmRSS")
            stop = threading.Event()
            peak = [before]

            def sample():
                while not stop.is_set():
                    peak[0] = max(peak[0], status_kb(proc.pid, "VmRSS"))
                    time.sleep(0.01)

            prober = Prober(port, "/repos/tb-owner/tb-repo/pulls/41", 120)
            prober.start()
            got = [0] * readers
            threads = [threading.Thread(target=sample)]
            threads += [threading.Thread(target=reader, args=(port, i, stop, got)) for i in range(readers)]
            for t in threads:
                t.start()
            time.sleep(seconds)
            stop.set()
            prober.halt.set()
            for t in threads:
                t.join()
        finally:
            proc.terminate()
            proc.wait()
    print(f"{readers} readers of a {size / 1e6:.1f} MB issue list, a byte a second for {seconds:.0f} s: "
          f"resident {before // 1024} MB before, peak rise {(peak[0] - before) // 1024} MB; "
          f"{sum(1 for g in got if g > 0)} readers had bytes ({sum(got)} bytes)")
    waits = sorted(prober.waits)
    if prober.inflight is not None:
        waits.append(time.perf_counter() - prober.inflight)  # still unanswered
    if waits:
        print(f"concurrent GET pulls/41 x{len(waits)} ("
              + ", ".join(f"{s} x{n}" for s, n in sorted(prober.statuses.items()))
              + f"): waited {waits[len(waits) // 2] * 1000:.1f} ms (median), {max(waits) * 1000:.1f} ms (slowest)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
