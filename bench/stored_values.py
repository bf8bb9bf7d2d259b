#!/usr/bin/env python3
"""What one caller can store in values that are not text, and what the list
of them then costs: on a fresh twin, COUNT issues are opened whose body is
an array holding one text of 2,700,000 U+0001 characters (the request is a
16.2 MB `["\\u0001\\u0001…"]`, under the 16 MiB body cap; each character is
written back as the six characters `\\u0001`), then
`GET /repos/tb-owner/tb-repo/issues?per_page=100` is read whole while a
second client GETs pull request 41 over and over on a keep-alive connection.

    bench/stored_values.py BINARY [COUNT]     (COUNT defaults to 60)

Prints how many bodies were kept (201) and refused (422, with the size of a
refusal), then the list's bytes and time, the twin's resident peak (VmHWM)
before and after the list, and the GETs' longest wait during it. Exits 1
when an answer is neither 201 nor 422, or the list is not 200.

    bench/stored_values.py BINARY deep [COUNT]   (COUNT defaults to 200)

Values small as text and large in memory: on a fresh twin, COUNT issues whose
body is an object nested 9,990 deep (`{"a":{"a":…1…}}`, 59,941 bytes), then
COUNT more whose body is a flat array of 21,000 small numbers (60,901
bytes), then COUNT whose body is an object nested 2,600 deep (15,601 bytes,
holding just under 256 KiB). Prints, for each kind, how many were kept (201)
and refused (422), and the twin's resident memory (VmRSS) before and after
them. Exits 1 when an answer is neither 201 nor 422.
"""
import http.client
import sys
import time

from post_many import Prober, Twin

REPO = "/repos/tb-owner/tb-repo"
CHARACTERS = 2_700_000


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def post_issues(conn, body, count):
    """Posts the issue body COUNT times; (kept, refused, size of a refusal,
    seconds taken), or None (named on standard error) for an answer that is
    neither 201 nor 422."""
    kept = refused = refusal = 0
    start = time.perf_counter()
    for _ in range(count):
        conn.request("POST", REPO + "/issues", body, {"Content-Type": "application/json"})
        resp = conn.getresponse()
        data = resp.read()
        if resp.status == 201:
            kept += 1
        elif resp.status == 422:
            refused += 1
            refusal = len(data)
        else:
            print(f"stored_values: POST issues: {resp.status} {data[:200]!r}", file=sys.stderr)
            return None
    return kept, refused, refusal, time.perf_counter() - start


def deep_values(binary, count):
    depth = 9990
    kinds = [
        ("an object 9,990 deep", '{"a":' * depth + "1" + "}" * depth),
        ("an array of 21,000 numbers", "[" + ",".join(str(i % 100) for i in range(21000)) + "]"),
        # Just within what a stored value may hold (256 KiB).
        ("an object 2,600 deep", '{"a":' * 2600 + "1" + "}" * 2600),
    ]
    twin = Twin(binary, "stored_values", timeout=600)
    twin.start()
    try:
        conn = http.client.HTTPConnection("127.0.0.1", twin.port, timeout=600)
        for name, value in kinds:
            body = ('{"title":"t","body":' + value + "}").encode()
            before = status_kb(twin.proc.pid, "VmRSS")
            posted = post_issues(conn, body, count)
            if posted is None:
                return 1
            kept, refused, _, took = posted
            after = status_kb(twin.proc.pid, "VmRSS")
            print(f"{count} issues whose body is {name} ({len(value):,} bytes): {kept} kept (201), "
                  f"{refused} refused (422) in {took:.2f} s; resident memory {before // 1024} MB before, "
                  f"{after // 1024} MB after (+{(after - before) // 1024} MB)", flush=True)
    finally:
        twin.stop()
    return 0


def main():
    binary = sys.argv[1]
    if len(sys.argv) > 2 and sys.argv[2] == "deep":
        return deep_values(binary, int(sys.argv[3]) if len(sys.argv) > 3 else 200)
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    body = b'{"title":"t","body":["' + b"\\u0001" * CHARACTERS + b'"]}'
    twin = Twin(binary, "stored_values", timeout=600)
    twin.start()
    try:
        conn = http.client.HTTPConnection("127.0.0.1", twin.port, timeout=600)
        posted = post_issues(conn, body, count)
        if posted is None:
            return 1
        kept, refused, refusal, made = posted
        print(f"{count} array bodies of {len(body):,} bytes sent in {made:.1f} s: {kept} kept (201), "
              f"{refused} refused (422{f', {refusal:,} bytes each' if refused else ''})", flush=True)

        before = status_kb(twin.proc.pid, "VmHWM")
        prober = Prober(twin.port, REPO + "/pulls/41", 600)
        prober.start()
        time.sleep(0.2)
        start = time.perf_counter()
        conn.request("GET", REPO + "/issues?per_page=100")
        resp = conn.getresponse()
        size = 0
        while True:
            chunk = resp.read(1 << 20)
            if not chunk:
                break
            size += len(chunk)
        took = time.perf_counter() - start
        prober.halt.set()
        prober.join()
        peak = status_kb(twin.proc.pid, "VmHWM")
        if resp.status != 200:
            print(f"stored_values: GET issues: {resp.status}", file=sys.stderr)
            return 1
        waited = max(prober.waits) if prober.waits else float("nan")
        print(f"GET issues?per_page=100: {size:,} bytes in {took:.3f} s; resident peak {before // 1024} MB "
              f"before, {peak // 1024} MB after; a GET of pulls/41 beside it waited at most {waited:.2f} s "
              f"({len(prober.waits)} GETs)", flush=True)
    finally:
        twin.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
