"""The quayside binary as the client tests run it: on a free loopback port,
with its own HOME and no VELMOR_ settings, stopped with SIGTERM at the end;
and the start every client script shares."""

import importlib
import os
import re
import subprocess
import sys
import tempfile
import threading

SKIP = 77  # ctest's skip


def binary_and_module(argv, usage, module, package):
    """The binary named on the command line and the Debian module a script
    needs: exits 2 with the usage on another command line, 77 when the
    package is missing (scripts/install-deps installs it)."""
    if len(argv) != 2:
        print(usage, file=sys.stderr)
        sys.exit(2)
    try:
        return argv[1], importlib.import_module(module)
    except ImportError:
        print(f"skipped: {package} is not installed (scripts/install-deps installs it)")
        sys.exit(SKIP)


class Twin:
    """The quayside binary on a free loopback port, in a clean environment
    (its own HOME, no VELMOR_ settings), stopped with SIGTERM at the end."""

    BANNER = re.compile(r"listening on 127\.0\.0\.1:(\d+) ")

    def __init__(self, binary):
        self.binary = binary
        self.home = tempfile.TemporaryDirectory(prefix="quayside-client-")
        self.proc = None
        self.port = 0
        self.log = ""

    def __enter__(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("VELMOR_")}
        env["HOME"] = self.home.name
        env["XDG_CONFIG_HOME"] = os.path.join(self.home.name, "config")
        self.proc = subprocess.Popen(
            [self.binary, "--addr", "127.0.0.1:0", "--events=off"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        # The log is read to its end, for the banner's port and for a
        # failure's report; reading it also keeps the pipe from filling.
        listening = threading.Event()
        threading.Thread(target=self._read_log, args=(listening,), daemon=True).start()
        if not listening.wait(timeout=60) or not self.port:
            self.__exit__(None, None, None)
            raise RuntimeError("quayside did not start:\n" + self.log)
        return self

    def _read_log(self, listening):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace")
            self.log += line
            m = self.BANNER.search(line)
            if m and not self.port:
                self.port = int(m.group(1))
                listening.set()
        listening.set()  # the log ended: the twin is gone

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.home.cleanup()

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.port}"
