#!/usr/bin/env python3
"""Large bodies from callers the twin does not know: PUSHES clients each send
a 250 MB push to /tb-owner/tb-repo.git/git-receive-pack and JSONS clients a
16.7 MB JSON array as the body of PATCH /repos/tb-owner/tb-repo/pulls/41, all
at once, every one as X-Velmor-Actor: mallory, on a freshly started twin.
Each client sends its body as fast as the twin takes it and stops when the
twin stops reading; the time from its first byte to the status line of its
answer is its answer time. The twin's resident memory is sampled all along.

    bench/hostile_bodies.py BINARY [PUSHES [JSONS]]     (8 and 8)

Prints the peak resident memory of the twin (VmHWM, which includes its boot),
the slowest and the median answer time of each kind and the statuses seen.
"""
import os
import socket
import sys
import tempfile
import threading
import time

from post_many import start_twin

PUSH_BYTES = 250_000_000
JSON_BYTES = 16_700_000
CHUNK = 1 << 20


def status_kb(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def read_status(sock):
    """The status code of the answer that comes on sock ("none" when the
    connection ends without one)."""
    data = b""
    try:
        while b"\r\n" not in data:
            got = sock.recv(4096)
            if not got:
                break
            data += got
    except OSError:
        pass
    return data[9:12].decode(errors="replace") or "none"


def client(port, head, chunks, result):
    """Sends head, then each chunk of the body while no answer has come;
    result gets (seconds from the first byte to the status line, status)."""
    sock = socket.create_connection(("127.0.0.1", port))
    answered = threading.Event()
    t0 = time.monotonic()

    def read():
        status = read_status(sock)
        result.append((time.monotonic() - t0, status))
        answered.set()

    reader = threading.Thread(target=read)
    reader.start()
    try:
        sock.sendall(head)
        for part in chunks:
            if answered.is_set():
                break
            sock.sendall(part)
    except OSError:
        pass  # the twin stopped reading after it had answered
    reader.join()
    sock.close()


def main():
    binary = sys.argv[1]
    pushes = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    jsons = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    push_head = ("POST /tb-owner/tb-repo.git/git-receive-pack HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 "X-Velmor-Actor: mallory\r\nContent-Type: application/x-git-receive-pack-request\r\n"
                 f"Content-Length: {PUSH_BYTES}\r\n\r\n").encode()
    json_head = ("PATCH /repos/tb-owner/tb-repo/pulls/41 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 "X-Velmor-Actor: mallory\r\nContent-Type: application/json\r\n"
                 f"Content-Length: {JSON_BYTES}\r\n\r\n").encode()
    push_chunk = b"0" * CHUNK
    # "[1,1,...,1]" of exactly JSON_BYTES bytes, sent chunk by chunk.
    json_body = b"[" + b"1," * ((JSON_BYTES - 2) // 2) + b"1]"
    json_body = json_body[:JSON_BYTES - 1] + b"]"
    with tempfile.TemporaryDirectory(prefix="quayside-hostile.") as home:
        proc, port = start_twin(binary, home, "hostile_bodies")
        try:
            stop = threading.Event()
            peak = [0]

            def sample():
                while not stop.is_set():
                    peak[0] = max(peak[0], status_kb(proc.pid, "VmRSS"))
                    time.sleep(0.01)

            sampler = threading.Thread(target=sample)
            sampler.start()
            push_results, json_results = [], []
            push_chunks = lambda: (push_chunk[:min(CHUNK, PUSH_BYTES - at)] for at in range(0, PUSH_BYTES, CHUNK))
            json_chunks = lambda: (json_body[at:at + CHUNK] for at in range(0, len(json_body), CHUNK))
            threads = [threading.Thread(target=client, args=(port, push_head, push_chunks(), push_results))
                       for _ in range(pushes)]
            threads += [threading.Thread(target=client, args=(port, json_head, json_chunks(), json_results))
                        for _ in range(jsons)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            time.sleep(0.3)
            stop.set()
            sampler.join()
            hwm = status_kb(proc.pid, "VmHWM")
        finally:
            proc.terminate()
            proc.wait()
    print(f"peak resident memory: {max(hwm, peak[0]) // 1024} MB (sampled {peak[0] // 1024} MB)")
    for name, results in (("250 MB push", push_results), ("16.7 MB JSON body", json_results)):
        times = sorted(t for t, _ in results)
        statuses = sorted({s for _, s in results})
        if times:
            print(f"{name} x{len(times)}: answered in {times[len(times) // 2]:.2f} s (median), "
                  f"{times[-1]:.2f} s (slowest); statuses {', '.join(statuses)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
