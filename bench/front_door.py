#!/usr/bin/env python3
"""What the front door holds against framing, declarations and bursts, each
on a freshly started twin:

  framing   POST /graphql, chunked, as mallory: a chunk-size line "1;" and
            then 512 MiB of a chunk extension; then 256 MiB of "0" digits as
            a chunk size. Sent in 1 MiB pieces until the twin stops reading;
            the peak resident memory over the twin's resident memory before.
  declared  64 sockets from mallory send only a head declaring 16 MiB to
            /graphql; beside them three 200 KB comments from tb-maintainer.
  drain     PATCH pulls/41 declaring 10^15 bytes, sent at 2 MiB/s: the time
            from its head until the twin stops reading (a send fails), given
            up at 60 s.
  deep      a GraphQL document 256 levels deep (the most the checks admit),
            run on a connection thread's stack.
  burst     under an address-space limit of 3,000,000 KiB, 900 connections
            each send a keep-alive GET of pull 41 at once (twice).

    bench/front_door.py BINARY [framing|declared|drain|burst|deep ...]   (all)
"""
import os
import resource
import selectors
import shutil
import socket
import sys
import tempfile
import time

from hostile_bodies import status_kb
from post_many import start_twin

MIB = 1 << 20


def status_of(data):
    return data[9:12].decode(errors="replace") if data.startswith(b"HTTP/1.1 ") else "none"


def answer_status(sock, timeout):
    """The status of the answer that comes on sock within timeout seconds
    ("none" when none comes)."""
    sock.settimeout(timeout)
    try:
        return status_of(sock.recv(4096))
    except OSError:
        return "none"


def twin(binary, who, preexec=None):
    """A fresh twin in a home of its own, removed by stop."""
    home = tempfile.mkdtemp(prefix=f"quayside-{who}.")
    proc, port = start_twin(binary, home, who, preexec)
    proc.home = home
    return proc, port


def stop(proc):
    proc.terminate()
    proc.wait()
    shutil.rmtree(proc.home, ignore_errors=True)


def framing(binary):
    head = (b"POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velmor-Actor: mallory\r\n"
            b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")
    for name, first, filler, total in (("512 MiB of a chunk extension", b"1;", b"e", 512 * MIB),
                                       ("256 MiB of chunk-size digits", b"", b"0", 256 * MIB)):
        proc, port = twin(binary, "front_door")
        try:
            before = status_kb(proc.pid, "VmRSS")
            sock = socket.create_connection(("127.0.0.1", port))
            piece = filler * MIB
            sent = 0
            t0 = time.monotonic()
            try:
                sock.sendall(head + first)
                while sent < total:
                    sock.sendall(piece)
                    sent += len(piece)
            except OSError:
                pass
            took = time.monotonic() - t0
            answer = answer_status(sock, 2)
            time.sleep(1)
            peak = status_kb(proc.pid, "VmHWM")
            sock.close()
        finally:
            stop(proc)
        print(f"{name}: peak resident memory +{(peak - before) // 1024} MB; the twin took "
              f"{sent // MIB} MiB in {took:.1f} s; answer {answer}")


def declared(binary):
    proc, port = twin(binary, "front_door")
    try:
        heads = []
        for _ in range(64):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velmor-Actor: mallory\r\n"
                      b"Content-Type: application/json\r\nContent-Length: 16777216\r\n\r\n")
            heads.append(s)
        time.sleep(0.5)
        statuses = []
        body = ('{"body":"' + "c" * 200_000 + '"}').encode()
        for _ in range(3):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"POST /repos/tb-owner/tb-repo/issues/41/comments HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      b"X-Velmor-Actor: tb-maintainer\r\nContent-Type: application/json\r\n"
                      b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
            statuses.append(answer_status(s, 30))
            s.close()
        rss = status_kb(proc.pid, "VmRSS")
        for s in heads:
            s.close()
    finally:
        stop(proc)
    print(f"beside 64 head-only declarations of 16 MiB: three 200 KB comments answered "
          f"{', '.join(statuses)}; resident memory {rss // 1024} MB")


def drain(binary):
    proc, port = twin(binary, "front_door")
    try:
        sock = socket.create_connection(("127.0.0.1", port))
        t0 = time.monotonic()
        sock.sendall(b"PATCH /repos/tb-owner/tb-repo/pulls/41 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     b"X-Velmor-Actor: tb-owner\r\nContent-Type: application/json\r\n"
                     b"Content-Length: 1000000000000000\r\n\r\n")
        answer = answer_status(sock, 10)
        piece = b" " * (256 * 1024)
        sent, closed = 0, None
        sock.settimeout(5)
        while time.monotonic() - t0 < 60:
            try:
                sock.sendall(piece)
            except OSError:
                closed = time.monotonic() - t0
                break
            sent += len(piece)
            pause = t0 + sent / (2 * MIB) - time.monotonic()
            if pause > 0:
                time.sleep(pause)
        sock.close()
    finally:
        stop(proc)
    print(f"PATCH declaring 10^15 bytes at 2 MiB/s: answer {answer}; "
          + (f"closed {closed:.1f} s after its head" if closed is not None else "still read at 60 s")
          + f", {sent // MIB} MiB sent")


def burst(binary, count=900, rounds=2):
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (3_000_000 * 1024, 3_000_000 * 1024))
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    proc, port = twin(binary, "front_door", limit)
    seen = {}
    try:
        socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
        request = b"GET /repos/tb-owner/tb-repo/pulls/41 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        for _ in range(rounds):
            sel = selectors.DefaultSelector()
            got = {}
            for s in socks:
                try:
                    s.sendall(request)
                except OSError:
                    pass
                got[s] = b""
                sel.register(s, selectors.EVENT_READ)
            deadline = time.monotonic() + 60
            open_ = len(socks)
            while open_ and time.monotonic() < deadline:
                for key, _ in sel.select(timeout=1):
                    s = key.fileobj
                    try:
                        data = s.recv(65536)
                    except OSError:
                        data = b""
                    got[s] += data
                    head_end = got[s].find(b"\r\n\r\n")
                    done = not data
                    if head_end >= 0:
                        length = 0
                        for line in got[s][:head_end].split(b"\r\n"):
                            if line.lower().startswith(b"content-length:"):
                                length = int(line.split(b":")[1])
                        done = done or len(got[s]) >= head_end + 4 + length
                    if done:
                        sel.unregister(s)
                        open_ -= 1
            sel.close()
            for s in socks:
                status = status_of(got[s])
                seen[status] = seen.get(status, 0) + 1
        alive = proc.poll() is None
        for s in socks:
            s.close()
    finally:
        stop(proc)
    ok = seen.get("200", 0)
    total = count * rounds
    print(f"{count} keep-alive GETs of pull 41 at once x{rounds} under a 3,000,000 KiB address-space limit: "
          f"{ok} of {total} answered 200 ({100 * ok / total:.1f} %); "
          + ", ".join(f"{s} x{n}" for s, n in sorted(seen.items())) + ("" if alive else "; the twin died"))


def deep(binary):
    """The deepest document the checks admit (256 levels, run field by
    field) on a connection's own stack."""
    proc, port = twin(binary, "front_door")
    try:
        query = ('{repository(owner:\\"tb-owner\\",name:\\"tb-repo\\"){' + "pullRequest(number:41){repository{" * 127
                 + "name" + "}}" * 127 + "}}")
        body = ('{"query":"' + query + '"}').encode()
        sock = socket.create_connection(("127.0.0.1", port))
        sock.sendall(b"POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velmor-Actor: tb-owner\r\n"
                     b"Content-Type: application/json\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
        status = answer_status(sock, 30)
        sock.close()
        alive = proc.poll() is None
    finally:
        stop(proc)
    print(f"a document 256 levels deep: answer {status}" + ("" if alive else "; the twin died"))


def main():
    binary = sys.argv[1]
    which = sys.argv[2:] or ["framing", "declared", "drain", "burst", "deep"]
    for name in which:
        globals()[name](binary)
    return 0


if __name__ == "__main__":
    sys.exit(main())
