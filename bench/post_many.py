"""Helpers the benchmark scripts share: starting a quayside on a free
loopback port, and posting many bodies to a running one over one keep-alive
connection (each answer must be 201, and the id of the first is handed
back)."""
import http.client
import json
import os
import re
import subprocess
import sys
import time


def start_twin(binary, home, who):
    """Starts BINARY on a free loopback port with HOME as its home (so that
    its install id stays there) and its standard error in HOME/twin.err;
    gives back the process and the port it listens on, or exits naming WHO
    when it does not start within 30 s."""
    err = open(os.path.join(home, "twin.err"), "w+")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"))
    proc = subprocess.Popen([binary, "--addr", "127.0.0.1:0", "--events=off"], stdout=subprocess.DEVNULL,
                            stderr=err, env=env)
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
