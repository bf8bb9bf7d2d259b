#!/usr/bin/env python3
"""Sends PATCH requests with a 200 MB JSON body to the twin, one after another
on fresh connections, until it is killed; each is refused (413) from its
headers while the body is still coming. Prints how many were sent and how
many refusals came back when it gets SIGTERM.

    bench/refused_body.py PORT
"""
import signal
import socket
import sys

port = int(sys.argv[1])
size = 200 << 20
chunk = b"x" * (1 << 20)
head = (
    "PATCH /repos/tb-owner/tb-repo/pulls/41 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    f"Content-Type: application/json\r\nContent-Length: {size}\r\n\r\n"
).encode()
sent = refused = 0


def report(*_):
    print(f"{sent} {refused}", flush=True)
    sys.exit(0)


signal.signal(signal.SIGTERM, report)
while True:
    sent += 1
    with socket.create_connection(("127.0.0.1", port)) as s:
        try:
            s.sendall(head)
            for _ in range(size // len(chunk)):
                s.sendall(chunk)
        except OSError:
            pass  # the twin stopped reading once it had answered
        try:
            if s.recv(64).startswith(b"HTTP/1.1 413"):
                refused += 1
        except OSError:
            pass
