"""Helpers the benchmark scripts share: starting a quayside on a free
loopback port, posting many bodies to a running one over one keep-alive
connection (each answer must be 201, and the id of the first is handed
back), and a client that GETs one path over and over beside a benchmark."""
import http.client
import json
import multiprocessing
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time


def start_twin(binary, home, who, preexec=None):
    """Starts BINARY on a free loopback port with HOME as its home (so that
    its install id stays there) and its standard error in HOME/twin.err;
    gives back the process and the port it listens on, or exits naming WHO
    when it does not start within 30 s. PREEXEC runs in the child before
    the binary (to cap its memory, say)."""
    err = open(os.path.join(home, "twin.err"), "w+")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"))
    proc = subprocess.Popen([binary, "--addr", "127.0.0.1:0", "--events=off"], stdout=subprocess.DEVNULL,
                            stderr=err, env=env, preexec_fn=preexec)
    deadline = time.time() + 30
    while time.time() < deadline:
        err.seek(0)
        m = re.search(r"listening on 127\.0\.0\.1:(\d+) \(model", err.read())
        if m:
            return proc, int(m.group(1))
        time.sleep(0.05)
    proc.kill()
    raise SystemExit(f"{who}: quayside did not start")


def post_many(port, path, bodies, who):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    first = None
    for body in bodies:
        conn.request("POST", path, json.dumps(body), {"Content-Type": "application/json"})
        resp = conn.getresponse()
        data = resp.read()
        if resp.status != 201:
            print(f"{who}: {resp.status} {data[:200]!r}", file=sys.stderr)
            return None
        if first is None:
            first = json.loads(data)["id"]
    return first


def fill(path, bodies, who):
    """The whole of a world script run as `script.py PORT COUNT`: posts
    bodies(COUNT) to path, prints the id of the first answer and gives the exit
    status (1 on the first answer that is not 201)."""
    port, count = int(sys.argv[1]), int(sys.argv[2])
    first = post_many(port, path, bodies(count), who)
    if first is None:
        return 1
    print(first)
    return 0


class Prober(threading.Thread):
    """GETs PATH on one keep-alive connection to PORT until halt is set,
    recording each wait in seconds and how many times each status came
    (inflight: when the GET under way was sent)."""

    def __init__(self, port, path, timeout):
        super().__init__(daemon=True)
        self.port = port
        self.path = path
        self.timeout = timeout
        self.waits = []
        self.statuses = {}
        self.inflight = None
        self.halt = threading.Event()

    def run(self):
        conn = None
        while not self.halt.is_set():
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)
                t0 = time.perf_counter()
                self.inflight = t0
                conn.request("GET", self.path)
                resp = conn.getresponse()
                resp.read()
                self.statuses[resp.status] = self.statuses.get(resp.status, 0) + 1
                self.inflight = None
                self.waits.append(time.perf_counter() - t0)
            except (OSError, http.client.HTTPException):
                conn = None
                if self.halt.wait(0.01):
                    return


def keep_posting(port, method, path, body, headers, stop, answered, timeout=120):
    """Sends BODY to PATH over and over on one keep-alive connection to PORT
    (a new one after a failure) until STOP is set, handing each answer to
    answered(status, data) (status None for a connection that failed)."""
    conn = None
    while not stop.is_set():
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
            conn.request(method, path, body, headers)
            resp = conn.getresponse()
            answered(resp.status, resp.read())
        except (OSError, http.client.HTTPException):
            answered(None, b"")
            conn = None


def at_once(port, count, send, started=None, timeout=120):
    """Opens COUNT connections to PORT, then lets each run send(conn), which
    gives back its answer's status, at the same moment; gives back the
    statuses as texts ("error" for a connection that failed) and the seconds
    from the moment they went until the last answer. STARTED, when given,
    runs just before they go."""
    statuses = []
    go = threading.Event()

    def one():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        conn.connect()
        go.wait()
        try:
            statuses.append(str(send(conn)))
        except (OSError, http.client.HTTPException):
            statuses.append("error")
        finally:
            conn.close()

    threads = [threading.Thread(target=one) for _ in range(count)]
    for t in threads:
        t.start()
    time.sleep(0.5)
    if started:
        started()
    t0 = time.monotonic()
    go.set()
    for t in threads:
        t.join()
    return statuses, time.monotonic() - t0


class Twin:
    """A quayside started by start_twin in a home of its own (WHO names the
    benchmark, PREEXEC as there), stopped by its id."""

    def __init__(self, binary, who, preexec=None, timeout=120):
        self.binary = binary
        self.who = who
        self.preexec = preexec
        self.timeout = timeout
        self.home = tempfile.mkdtemp(prefix=f"quayside-{who}.")
        self.proc = None
        self.port = None

    def start(self):
        self.proc, self.port = start_twin(self.binary, self.home, self.who, preexec=self.preexec)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def end(self):
        """Stops it and removes its home."""
        self.stop()
        shutil.rmtree(self.home, ignore_errors=True)

    def request(self, method, path, body=None, headers=None, timeout=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout or self.timeout)
        try:
            c.request(method, path, body, headers or {})
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()


def graphql(query, variables=None):
    """A POST /graphql body."""
    body = {"query": query}
    if variables is not None:
        body["variables"] = variables
    return json.dumps(body).encode()


def forked_senders(target, args, count):
    """Starts `count` forked processes, each running target(*args, queue),
    so that they share no interpreter lock with the caller's own clients;
    gives back (queue, processes)."""
    forked = multiprocessing.get_context("fork")
    queue = forked.Queue()
    children = [forked.Process(target=target, args=(*args, queue)) for _ in range(count)]
    for c in children:
        c.start()
    return queue, children



def reap(children):
    """Joins forked processes, killing one that has not ended 10 s on."""
    for c in children:
        c.join(timeout=10)
        if c.is_alive():
            c.kill()
            c.join()


def summed(out, children, timeout):
    """The {status: count} every child put on out, summed, and how many
    never reported within timeout; the children are reaped."""
    total, missing = {}, 0
    for _ in children:
        try:
            for s, n in out.get(timeout=timeout).items():
                total[s] = total.get(s, 0) + n
        except Exception:  # queue.Empty: a process that never reported
            missing += 1
    reap(children)
    return total, missing

def run_rows(name, doc, rows, run):
    """The main of a benchmark of rows: `name BINARY [row ...]` runs the rows
    named (every row when none is), each through run(binary, row), and says
    how long each took."""
    if len(sys.argv) < 2:
        raise SystemExit(doc)
    binary = sys.argv[1]
    chosen = sys.argv[2:] or rows
    for row in chosen:
        if row not in rows:
            raise SystemExit(f"{name}: no row {row} (rows: {', '.join(rows)})")
    for row in chosen:
        t0 = time.monotonic()
        run(binary, row)
        print(f"{row}: row took {time.monotonic() - t0:.0f} s", flush=True)
    return 0
