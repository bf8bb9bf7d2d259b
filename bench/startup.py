#!/usr/bin/env python3
"""Start-up time and control-plane latency of a quayside binary, on loopback.

  startup.py start BINARY STARTS     median ms from exec to the first answer of
                                     GET /_velmor/version over STARTS starts
  startup.py reset PORT COUNT        median and p99 ms of POST /_velmor/reset

Every loop is bounded in count and in time; the twin is stopped by its id.
"""
import http.client
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def answered(port):
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
        c.request("GET", "/_velmor/version")
        ok = c.getresponse().status == 200
        c.close()
        return ok
    except OSError:
        return False


def start(binary, starts):
    times = []
    for _ in range(starts):
        port = free_port()
        with tempfile.TemporaryDirectory() as home:
            env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"))
            t0 = time.perf_counter()
            p = subprocess.Popen([binary, "--addr", f"127.0.0.1:{port}", "--events=off"], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = t0 + 10
            while time.perf_counter() < deadline and not answered(port):
                time.sleep(0.0005)
            t1 = time.perf_counter()
            p.terminate()
            p.wait(timeout=5)
            if t1 >= deadline:
                sys.exit("startup: the twin did not answer within 10 s")
            times.append((t1 - t0) * 1000)
    print(f"{statistics.median(times):.1f}")


def reset(port, count):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    times = []
    for _ in range(count):
        t0 = time.perf_counter()
        c.request("POST", "/_velmor/reset", body=b"")
        r = c.getresponse()
        r.read()
        times.append((time.perf_counter() - t0) * 1000)
        if r.status != 204:
            sys.exit(f"startup: reset answered {r.status}")
    times.sort()
    print(f"{statistics.median(times):.2f} {times[min(len(times) - 1, int(len(times) * 0.99))]:.2f}")


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] not in ("start", "reset"):
        sys.exit(__doc__)
    (start if sys.argv[1] == "start" else reset)(sys.argv[2], int(sys.argv[3]))
