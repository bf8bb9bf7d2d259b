#!/usr/bin/env python3
"""What a push holds: the server lock and resident memory it costs against
what it brings. Each row starts a fresh twin, clones tb-owner/tb-repo from
it, builds a branch on the default branch with `git fast-import` and pushes
it as the owner (the default actor) to a new branch, while a client GETs
/repos/tb-owner/tb-repo/pulls/43 over and over on a keep-alive connection.

    bench/push_cost.py BINARY [ROW...]

Rows (all by default): flip100 and flip1000, 100 and 1,000 commits that
change one file back and forth between two 100,000-line texts ("alpha line
N" and "beta line N": two blobs, about 0.5 MB packed); line40000, 40,000
commits that each set a one-line file. Prints, per row, the push's time,
the longest and the median wait of the GETs beside it (a GET waits while the
push holds the lock), and how much the twin's resident memory (VmRSS) grew
from before the push to after it.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from hostile_bodies import status_kb
from post_many import Prober, Twin

LINES = 100_000


def write_stream(out, count, base, path, text_of):
    """count commits on base, the i-th setting path to text_of(i)."""
    for i in range(count):
        out.write(b"commit refs/heads/pushed\n")
        out.write(b"committer Bench <bench@example.com> %d +0000\n" % (1760000000 + i))
        msg = b"commit %d\n" % i
        out.write(b"data %d\n%s" % (len(msg), msg))
        if i == 0:
            out.write(b"from %s\n" % base)
        text = text_of(i)
        out.write(b"M 100644 inline %s\ndata %d\n%s\n" % (path, len(text), text))


def flip_stream(out, count, base):
    """big.txt set to the alpha and the beta text in turn."""
    texts = [b"".join(b"%s line %d\n" % (word, i) for i in range(LINES)) for word in (b"alpha", b"beta")]
    write_stream(out, count, base, b"big.txt", lambda i: texts[i % 2])


def line_stream(out, count, base):
    """one.txt set to a line of its own each time."""
    write_stream(out, count, base, b"one.txt", lambda i: b"line %d\n" % i)


ROWS = {
    "flip100": ("100 commits flipping a 100,000-line file", flip_stream, 100),
    "flip1000": ("1,000 commits flipping a 100,000-line file", flip_stream, 1000),
    "line40000": ("40,000 one-line commits", line_stream, 40000),
}


def git(args, cwd, env, stdin=None):
    r = subprocess.run(["git"] + args, cwd=cwd, env=env, stdin=stdin, capture_output=True)
    if r.returncode != 0:
        raise SystemExit(f"push_cost: git {' '.join(args)} failed: {r.stderr.decode(errors='replace')}")
    return r.stdout.decode().strip()


def git_env(work):
    """An environment in which git reads no configuration but its own."""
    return dict(os.environ, HOME=work, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL="/dev/null",
                GIT_TERMINAL_PROMPT="0", LC_ALL="C")


def clone_with_branch(twin, work, name, stream, count, env):
    """Clones tb-owner/tb-repo from the twin into work/name and builds the
    branch `pushed` there: count commits that stream writes on the default
    branch. Gives back the repository's URL and the clone's folder."""
    url = f"http://127.0.0.1:{twin.port}/tb-owner/tb-repo.git"
    repo = os.path.join(work, name)
    git(["clone", "-q", url, repo], work, env)
    base = git(["rev-parse", "HEAD"], repo, env).encode()
    path = os.path.join(work, name + ".stream")
    with open(path, "wb") as out:
        stream(out, count, base)
    with open(path, "rb") as stdin:
        git(["fast-import", "--quiet"], repo, env, stdin=stdin)
    os.remove(path)
    return url, repo


def run_row(binary, name, work):
    title, stream, count = ROWS[name]
    env = git_env(work)
    twin = Twin(binary, "push_cost", timeout=600)
    twin.start()
    try:
        url, repo = clone_with_branch(twin, work, name, stream, count, env)

        status, _ = twin.request("GET", "/repos/tb-owner/tb-repo/pulls/43")
        if status != 200:
            raise SystemExit(f"push_cost: GET pulls/43 answered {status}")
        before = status_kb(twin.proc.pid, "VmRSS")
        prober = Prober(twin.port, "/repos/tb-owner/tb-repo/pulls/43", 600)
        prober.start()
        time.sleep(0.3)
        t0 = time.monotonic()
        git(["push", "-q", url, "pushed:refs/heads/pushed"], repo, env)
        took = time.monotonic() - t0
        time.sleep(0.3)
        prober.halt.set()
        prober.join()
        after = status_kb(twin.proc.pid, "VmRSS")
        waits = sorted(prober.waits)
    finally:
        twin.stop()
        shutil.rmtree(twin.home, ignore_errors=True)
    longest = waits[-1] if waits else 0.0
    median = waits[len(waits) // 2] if waits else 0.0
    print(f"{title}: push {took:.2f} s; GET pulls/43 x{len(waits)} beside it waited {longest * 1000:.0f} ms "
          f"(longest), {median * 1000:.1f} ms (median); resident memory {before // 1024} -> {after // 1024} MB "
          f"(+{(after - before) // 1024} MB)", flush=True)


def run_rows(who, names, rows, run):
    """Runs run(name, work) for each row named (every row of rows when none
    is), in a scratch folder work removed at the end; a name that is no row
    stops the script before any runs."""
    names = names or list(rows)
    for name in names:
        if name not in rows:
            raise SystemExit(f"{who}: no row {name} (rows: {', '.join(rows)})")
    work = tempfile.mkdtemp(prefix=f"quayside-{who}.")
    try:
        for name in names:
            run(name, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


def main():
    binary = sys.argv[1]
    return run_rows("push_cost", sys.argv[2:], ROWS, lambda name, work: run_row(binary, name, work))


if __name__ == "__main__":
    sys.exit(main())
