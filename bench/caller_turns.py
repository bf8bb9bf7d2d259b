#!/usr/bin/env python3
"""Whose turn it is: large answers read at once, a reset and a stop after a
large push, a stranger's stream of large error answers, and the memory a
short load leaves. Each row starts a fresh Release twin on a free loopback
port in a home of its own and stops it by its id at the end.

  parallel   100 issues opened by the owner (the default actor) whose bodies
             are 65,536 U+1F600 each (GET .../issues?per_page=100 is about
             26.4 MB; its size is printed). The owner then reads that list 8
             at a time (8 connections at once, each with a query of its own,
             `&r=...`, so no kept answer serves another), 3 rounds, then 16 at
             a time, 1 round. Every reader runs in a process of its own,
             opens its connection first, sends when all are ready and reads
             its answer whole as fast as it can. Prints per batch size the
             statuses with their counts, and the longest and the median time
             from sending to the last byte (of all, and of the 200s alone when
             some were not 200); and the twin's peak resident memory (VmHWM).
  reset      80,000 one-line commits (as push_cost.py's line40000 row: one.txt
             set to a line of its own each time) built with `git fast-import`
             in a clone made from the twin and pushed as the owner in two
             pushes of 40,000 to two new branches (the second on top of the
             first); then POST /_velmor/reset and, from another connection
             opened beforehand, GET /repos/tb-owner/tb-repo/pulls/43 sent 50 ms
             after it (once the reset holds the twin's lock); prints each
             one's status and time from its sending to its last byte, and
             VmRSS before the reset, 1 s after the answers, and when it is
             back under a tenth of that (sampled every 0.25 s, 15 s at most).
  stop       the same 80,000-commit world on a twin of its own, started with
             its events printed to standard output (the default scope, into a
             file); then one POST of an issue whose line is the last the
             twin should print, 1 s of nothing, SIGTERM, and the time until
             the process has exited (waitpid). Prints that time, the exit
             status, and the last line of its standard output (and whether it
             is that issue's, whole) and of its standard error, and how many
             bytes each gained after the signal.
  documents  40 connections from `X-Velmor-Actor: mallory` each POST to
             /graphql a 339 KB document of 50,000 unknown fields (as
             slow_callers.py's stranger row; a 10.2 MB error answer) over and
             over on keep-alive connections, reading each answer at once, for
             SECONDS_DOCUMENTS (20); meanwhile the owner GETs
             /repos/tb-owner/tb-repo/pulls/43 over and over on a keep-alive
             connection of its own. The senders run in SENDER_PROCESSES (4)
             processes of 10 threads, so the GET's client shares no
             interpreter lock with them. Prints how many documents were
             answered, by status, the GETs' median, 90th percentile and
             longest wait, and VmHWM.
  footprint  wrk on GET /repos/tb-owner/tb-repo/pulls/41 as http_bench.sh's
             connection sweep runs it (see footprint_row), then VmHWM and
             VmRSS.

Every wait has a limit (a client gives up after PATIENCE seconds, 120; git
and wrk are cut after theirs; a stop is waited for 120 s) and a row says
when one was reached. Each row ends with the seconds it took.

    bench/caller_turns.py BINARY [parallel|reset|stop|documents|footprint ...]
"""
import http.client
import json
import multiprocessing
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from hostile_bodies import status_kb
from post_many import Prober, Twin, forked_senders, keep_posting, post_many, reap
from push_cost import git_env, line_stream
from slow_callers import unknown_fields

REPO = "/repos/tb-owner/tb-repo"
GET_AFTER = 0.05  # seconds between the reset's request and the GET's
PATIENCE = float(os.environ.get("PATIENCE", "120"))
SECONDS = float(os.environ.get("SECONDS_DOCUMENTS", "20"))
SENDERS = 40
SENDER_PROCESSES = int(os.environ.get("SENDER_PROCESSES", "4"))
COMMITS = 80000
GIT_LIMIT = 600
STOP_LIMIT = 120


def mb(kb):
    return f"{kb / 1024:,.0f} MB"


def counted(statuses):
    """{status: count} as `200 x8, 503 x2`."""
    return ", ".join(f"{s} x{n}" for s, n in sorted(statuses.items(), key=lambda kv: str(kv[0])))


# ---- parallel ------------------------------------------------------------------------

def read_one(port, path, ready, go, out):
    """In a process of its own: opens a connection, says so, waits for go,
    GETs path and reads the answer whole; puts (status, bytes, seconds from
    sending to the last byte) on out (status "no answer (...)" when the
    connection failed or PATIENCE passed)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=PATIENCE)
    try:
        conn.connect()
    except OSError as e:
        ready.put(1)
        out.put((f"no connection ({type(e).__name__})", 0, 0.0))
        return
    ready.put(1)
    if not go.wait(PATIENCE):
        out.put(("never told to go", 0, 0.0))
        return
    t0 = time.perf_counter()
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        data = resp.read()
        out.put((resp.status, len(data), time.perf_counter() - t0))
    except (OSError, http.client.HTTPException) as e:
        out.put((f"no answer ({type(e).__name__})", 0, time.perf_counter() - t0))
    finally:
        conn.close()


def read_batch(port, paths):
    """Reads every path at once, each in a process of its own; gives back
    their (status, bytes, seconds)."""
    forked = multiprocessing.get_context("fork")
    ready, out, go = forked.Queue(), forked.Queue(), forked.Event()
    children = [forked.Process(target=read_one, args=(port, p, ready, go, out)) for p in paths]
    for c in children:
        c.start()
    for _ in children:
        ready.get(timeout=60)
    go.set()
    results = []
    for _ in children:
        try:
            results.append(out.get(timeout=PATIENCE + 30))
        except Exception:  # queue.Empty: a reader that never reported
            results.append(("no report", 0, 0.0))
    reap(children)
    return results


def parallel_row(binary, work):
    twin = Twin(binary, "caller_turns", timeout=PATIENCE)
    twin.start()
    try:
        bodies = ({"title": f"wide {i}", "body": "\U0001F600" * 65536} for i in range(100))
        if post_many(twin.port, REPO + "/issues", bodies, "caller_turns") is None:
            raise SystemExit("caller_turns: the issues could not be opened")
        status, data = twin.request("GET", REPO + "/issues?per_page=100")
        print(f"parallel: 100 issues of 65,536 U+1F600; GET {REPO}/issues?per_page=100 {status}, "
              f"{len(data):,} B ({len(data) / 1e6:.1f} MB)", flush=True)
        for readers, rounds in ((8, 3), (16, 1)):
            results = []
            for r in range(rounds):
                paths = [f"{REPO}/issues?per_page=100&r={readers}-{r}-{i}" for i in range(readers)]
                results += read_batch(twin.port, paths)
            statuses = {}
            for s, _, _ in results:
                statuses[s] = statuses.get(s, 0) + 1
            times = sorted(t for _, _, t in results)
            full = sorted({n for s, n, _ in results if s == 200})
            whole = sorted(t for s, _, t in results if s == 200)
            print(f"parallel: {readers} at a time x {rounds} round{'s' if rounds > 1 else ''}: {counted(statuses)}"
                  f" ({', '.join(f'{n:,} B' for n in full) or 'no 200'}); send to last byte: longest "
                  f"{times[-1]:.2f} s, median {statistics.median(times):.2f} s"
                  + (f" (the 200s: longest {whole[-1]:.2f} s, median {statistics.median(whole):.2f} s)"
                     if whole and len(whole) < len(times) else ""), flush=True)
        print(f"parallel: resident peak (VmHWM) {mb(status_kb(twin.proc.pid, 'VmHWM'))}, "
              f"now {mb(status_kb(twin.proc.pid, 'VmRSS'))}", flush=True)
    finally:
        twin.end()


# ---- the 80,000-commit world ------------------------------------------------------------

def git(args, cwd, env, stdin=None):
    try:
        r = subprocess.run(["git"] + args, cwd=cwd, env=env, stdin=stdin, capture_output=True, timeout=GIT_LIMIT)
    except subprocess.TimeoutExpired:
        raise SystemExit(f"caller_turns: git {' '.join(args)} took more than {GIT_LIMIT} s (cut)")
    if r.returncode != 0:
        raise SystemExit(f"caller_turns: git {' '.join(args)} failed: {r.stderr.decode(errors='replace')}")
    return r.stdout.decode().strip()


class Commits:
    """A clone of tb-owner/tb-repo holding the branch `pushed`: COMMITS
    one-line commits on the default branch, and `half`, its first half.
    Made once from the first twin that needs it (every fresh twin has the
    same repository) and pushed to each."""

    def __init__(self, work):
        self.work = work
        self.env = git_env(work)
        self.repo = None

    def push_to(self, twin):
        url = f"http://127.0.0.1:{twin.port}/tb-owner/tb-repo.git"
        if self.repo is None:
            repo = os.path.join(self.work, "commits")
            git(["clone", "-q", url, repo], self.work, self.env)
            base = git(["rev-parse", "HEAD"], repo, self.env).encode()
            stream = os.path.join(self.work, "commits.stream")
            with open(stream, "wb") as out:
                line_stream(out, COMMITS, base)
            with open(stream, "rb") as stdin:
                git(["fast-import", "--quiet"], repo, self.env, stdin=stdin)
            os.remove(stream)
            git(["branch", "half", f"pushed~{COMMITS // 2}"], repo, self.env)
            self.repo = repo
        took = []
        for ref, branch in (("half", "pushed1"), ("pushed", "pushed2")):
            t0 = time.monotonic()
            git(["push", "-q", url, f"{ref}:refs/heads/{branch}"], self.repo, self.env)
            took.append(time.monotonic() - t0)
        return took


def reset_row(binary, work, commits):
    twin = Twin(binary, "caller_turns", timeout=PATIENCE)
    twin.start()
    try:
        pushes = commits.push_to(twin)
        time.sleep(0.5)
        before = status_kb(twin.proc.pid, "VmRSS")
        conns = {name: http.client.HTTPConnection("127.0.0.1", twin.port, timeout=PATIENCE)
                 for name in ("reset", "get")}
        for c in conns.values():
            c.connect()
        answers = {}

        def answer(name, t0):
            try:
                resp = conns[name].getresponse()
                resp.read()
                answers[name] = (str(resp.status), time.perf_counter() - t0)
            except (OSError, http.client.HTTPException) as e:
                answers[name] = (f"no answer within {PATIENCE:.0f} s ({type(e).__name__})",
                                 time.perf_counter() - t0)

        t_reset = time.perf_counter()
        conns["reset"].request("POST", "/_velmor/reset")
        # Sent once the reset has had time to take the twin's lock.
        time.sleep(GET_AFTER)
        t_get = time.perf_counter()
        conns["get"].request("GET", REPO + "/pulls/43")
        readers = [threading.Thread(target=answer, args=("reset", t_reset)),
                   threading.Thread(target=answer, args=("get", t_get))]
        for t in readers:
            t.start()
        for t in readers:
            t.join()
        # Resident memory 1 s after the answers, and when it is back under a
        # tenth of what it was (sampled every 0.25 s for 15 s at most).
        t_done = time.perf_counter()
        after, back = None, None
        while time.perf_counter() - t_done < 15:
            time.sleep(0.25)
            now = status_kb(twin.proc.pid, "VmRSS")
            if after is None and time.perf_counter() - t_done >= 1:
                after = now
            if back is None and now < before / 10:
                back = (time.perf_counter() - t_done, now)
            if after is not None and back is not None:
                break
        for c in conns.values():
            c.close()
    finally:
        twin.end()
    (r_status, r_time), (g_status, g_time) = answers["reset"], answers["get"]
    print(f"reset: {COMMITS:,} one-line commits in two pushes ({pushes[0]:.1f} s, {pushes[1]:.1f} s); "
          f"POST /_velmor/reset {r_status} in {r_time:.3f} s; GET pulls/43 sent {GET_AFTER * 1000:.0f} ms after it "
          f"{g_status} in {g_time:.3f} s; resident {mb(before)} before, {mb(after)} 1 s after, "
          + (f"{mb(back[1])} {back[0]:.1f} s after" if back else "not under a tenth of it within 15 s"),
          flush=True)


def start_printing(binary, home):
    """The binary on a free loopback port with its events (the default
    scope) in HOME/twin.out and its standard error in HOME/twin.err; gives
    back the process and its port."""
    out = open(os.path.join(home, "twin.out"), "wb")
    err = open(os.path.join(home, "twin.err"), "w+")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"))
    env.pop("VELMOR_EVENTS", None)
    proc = subprocess.Popen([binary, "--addr", "127.0.0.1:0"], stdout=out, stderr=err, env=env)
    out.close()
    deadline = time.time() + 30
    while time.time() < deadline:
        err.seek(0)
        m = re.search(r"listening on 127\.0\.0\.1:(\d+) \(model", err.read())
        if m:
            err.close()
            return proc, int(m.group(1))
        time.sleep(0.05)
    proc.kill()
    proc.wait()
    raise SystemExit("caller_turns: quayside did not start")


def last_line(path):
    with open(path, "rb") as f:
        data = f.read()
    lines = data.splitlines()
    return (lines[-1].decode(errors="replace") if lines else ""), data.endswith(b"\n"), len(data)


def stop_row(binary, work, commits):
    twin = Twin(binary, "caller_turns", timeout=PATIENCE)
    twin.proc, twin.port = start_printing(binary, twin.home)
    out_path, err_path = os.path.join(twin.home, "twin.out"), os.path.join(twin.home, "twin.err")
    try:
        commits.push_to(twin)
        status, _ = twin.request("POST", REPO + "/issues", json.dumps({"title": "the last line"}),
                                 {"Content-Type": "application/json"})
        time.sleep(1)
        _, _, out_before = last_line(out_path)
        _, _, err_before = last_line(err_path)
        rss = status_kb(twin.proc.pid, "VmRSS")
        t0 = time.monotonic()
        twin.proc.send_signal(signal.SIGTERM)
        try:
            code = twin.proc.wait(timeout=STOP_LIMIT)
            ended = f"exited after {time.monotonic() - t0:.2f} s (status {code})"
        except subprocess.TimeoutExpired:
            ended = f"had not exited {STOP_LIMIT} s after the signal (killed)"
        line, whole, out_after = last_line(out_path)
        err_line, _, err_after = last_line(err_path)
    finally:
        twin.stop()
    shutil.rmtree(twin.home, ignore_errors=True)
    marker = re.search(r"POST /repos/tb-owner/tb-repo/issues -> 201", line) is not None
    print(f"stop: {COMMITS:,} commits pushed, resident {mb(rss)}, nothing under way; SIGTERM: the process {ended}",
          flush=True)
    print(f"stop: standard output's last line {line!r} ({'whole' if whole else 'cut'}; "
          f"{'the issue POSTed last (' + str(status) + ')' if marker else 'NOT the issue POSTed last'}), "
          f"+{out_after - out_before} B after the signal; standard error's last {err_line!r}, "
          f"+{err_after - err_before} B after the signal", flush=True)


# ---- documents ---------------------------------------------------------------------------

def send_documents(port, body, senders, out):
    """In a process of its own: SENDERS connections re-post body as mallory
    for SECONDS, each on a keep-alive connection, reading each answer at
    once; puts {status: count} on out (None: a connection that failed)."""
    stop = threading.Event()
    statuses = {}
    lock = threading.Lock()

    def heard(status, data):
        with lock:
            statuses[status] = statuses.get(status, 0) + 1

    headers = {"Content-Type": "application/json", "X-Velmor-Actor": "mallory"}
    threads = [threading.Thread(target=keep_posting, args=(port, "POST", "/graphql", body, headers, stop, heard),
                                kwargs={"timeout": PATIENCE}, daemon=True) for _ in range(senders)]
    for t in threads:
        t.start()
    time.sleep(SECONDS)
    stop.set()
    for t in threads:
        t.join(timeout=PATIENCE + 10)
    still = sum(t.is_alive() for t in threads)
    with lock:
        out.put((dict(statuses), still))


def documents_row(binary, work):
    body = unknown_fields()
    twin = Twin(binary, "caller_turns", timeout=PATIENCE)
    twin.start()
    try:
        status, data = twin.request("GET", REPO + "/pulls/43")
        if status != 200:
            raise SystemExit(f"caller_turns: GET pulls/43 answered {status}")
        out, children = forked_senders(send_documents, (twin.port, body, SENDERS // SENDER_PROCESSES),
                                       SENDER_PROCESSES)
        prober = Prober(twin.port, REPO + "/pulls/43", PATIENCE)
        prober.start()
        statuses, still, missing = {}, 0, 0
        for _ in children:
            try:
                got, alive = out.get(timeout=SECONDS + PATIENCE + 40)
            except Exception:  # queue.Empty: a process that never reported
                missing += 1
                continue
            still += alive
            for s, n in got.items():
                statuses[s] = statuses.get(s, 0) + n
        prober.halt.set()
        pending = prober.inflight
        waiting = time.perf_counter() - pending if pending is not None else None
        prober.join(timeout=PATIENCE + 10)
        reap(children)
        hwm = status_kb(twin.proc.pid, "VmHWM")
    finally:
        twin.end()
    answered = {("connection failed" if s is None else s): n for s, n in statuses.items()}
    extra = ""
    if still:
        extra += f"; {still} senders still waiting {PATIENCE:.0f} s after the end"
    if missing:
        extra += f"; {missing} sender processes never reported"
    print(f"documents: {SENDERS} connections from mallory re-posting a {len(body) / 1e3:.0f} KB document of 50,000 "
          f"unknown fields for {SECONDS:.0f} s: {sum(n for s, n in statuses.items() if s is not None)} answered "
          f"({counted(answered) or 'none'}){extra}; resident peak (VmHWM) {mb(hwm)}", flush=True)
    waits = sorted(prober.waits)
    p = lambda q: waits[min(len(waits) - 1, int(q * len(waits)))] if waits else 0.0
    gets = (f"{len(waits)} answered ({counted(prober.statuses)}), wait median {statistics.median(waits) * 1000:.1f} ms, "
            f"p90 {p(0.9) * 1000:.1f} ms, longest {waits[-1] * 1000:.1f} ms" if waits else "none answered")
    if waiting is not None and waiting > 1:
        gets += f"; one still waiting after {waiting:.1f} s when the row ended"
    print(f"documents: the owner's GET pulls/43 ({len(data):,} B) beside them, one keep-alive connection: {gets}",
          flush=True)


# ---- footprint ---------------------------------------------------------------------------

def wrk(args, url):
    """Runs wrk ARGS URL; gives back its requests/s and a note of non-2xx
    answers or socket errors (or of a run cut after 60 s)."""
    try:
        r = subprocess.run(["wrk"] + args + [url], capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        return "cut after 60 s"
    rps = re.search(r"^Requests/sec:\s*([\d.]+)", r.stdout, re.M)
    note = "".join(f", {m.group(0).strip()}" for m in re.finditer(r"^\s*(Non-2xx.*|Socket errors.*)$", r.stdout, re.M))
    return (f"{float(rps.group(1)):,.0f} requests/s" if rps else f"no figure (exit {r.returncode})") + note


def footprint_row(binary, work):
    if shutil.which("wrk") is None:
        print("footprint: wrk is not installed (scripts/install-deps --bench); row skipped", flush=True)
        return
    twin = Twin(binary, "caller_turns", timeout=PATIENCE)
    twin.start()
    try:
        pid = twin.proc.pid
        url = f"http://127.0.0.1:{twin.port}{REPO}/pulls/41"
        time.sleep(0.5)
        boot = (status_kb(pid, "VmHWM"), status_kb(pid, "VmRSS"))
        # http_bench.sh's sweep of GET pulls/41 (CONNECTION_SWEEP "1 64"), each
        # pass after its own warm-up as its measure() runs them: wrk -t1 -c1 -d1s,
        # wrk -t1 -c1 -d5s, then wrk -t1 -c4 -d1s, wrk -t2 -c64 -d5s. So the
        # reading below follows exactly these four runs on a fresh twin; in
        # http_bench.sh the twin has served every earlier row (a PATCH of #41's
        # title among them) and the pull list's passes in between as well.
        wrk(["-t1", "-c1", "-d1s"], url)
        one = wrk(["-t1", "-c1", "-d5s"], url)
        wrk(["-t1", "-c4", "-d1s"], url)
        many = wrk(["-t2", "-c64", "-d5s"], url)
        time.sleep(0.5)
        hwm, rss = status_kb(pid, "VmHWM"), status_kb(pid, "VmRSS")
    finally:
        twin.end()
    print(f"footprint: GET pulls/41, wrk -c1 5 s {one}, wrk -t2 -c64 5 s {many}; resident peak (VmHWM) "
          f"{mb(hwm)} (at boot {mb(boot[0])}), VmRSS {mb(rss)} (at boot {mb(boot[1])})", flush=True)


ROWS = ["parallel", "reset", "stop", "documents", "footprint"]


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    binary = sys.argv[1]
    rows = sys.argv[2:] or ROWS
    for row in rows:
        if row not in ROWS:
            raise SystemExit(f"caller_turns: no row {row} (rows: {', '.join(ROWS)})")
    work = tempfile.mkdtemp(prefix="quayside-caller_turns.")
    commits = Commits(work)
    try:
        for row in rows:
            t0 = time.monotonic()
            if row in ("reset", "stop"):
                globals()[row + "_row"](binary, work, commits)
            else:
                globals()[row + "_row"](binary, work)
            print(f"{row}: row took {time.monotonic() - t0:.0f} s", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
