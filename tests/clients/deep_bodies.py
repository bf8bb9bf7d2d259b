"""The deepest JSON bodies the reader accepts, sent to every kind of route of
the binary under test (scripts/deep_probe.py), and what they leave read back:
the twin answers each, lives, and its exit after them is clean (under the
sanitizers: no leak, no error)."""

import os
import sys

import twin_process

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import deep_probe  # noqa: E402


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: deep_bodies.py QUAYSIDE_BINARY")
    with twin_process.Twin(sys.argv[1]) as twin:
        probe = deep_probe.Probe(deep_probe.Twin(twin.base_url))
        probe.run()
        print(f"deep_bodies: {probe.cases} requests answered")
        twin.proc.terminate()
        code = twin.proc.wait(timeout=60)
        if code != 0:
            sys.exit(f"deep_bodies: the twin exited {code}:\n{twin.log[-4000:]}")


if __name__ == "__main__":
    main()
