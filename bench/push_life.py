#!/usr/bin/env python3
"""What a large push leaves behind, and how a stop ends beside one. Each row
starts a fresh twin, clones tb-owner/tb-repo from it and builds a branch of
40,000 one-line commits with `git fast-import` (as push_cost.py's line40000
row), then:

  reset  pushes it as the owner to a new branch, POSTs /_velmor/reset, and
         does the same once more: the twin's resident memory (VmRSS) at boot,
         after each push, one second after each reset and when it is back
         under a third of what the push left (sampled every 0.25 s, 15 s at
         most), and each push's and reset's time.
  stop   starts the push, sends SIGTERM 4 s into it and times the process's
         end; then the same on a fresh twin with a second signal (SIGINT)
         0.2 s after the first.

    bench/push_life.py BINARY [reset|stop ...]
"""
import signal
import subprocess
import sys
import time

from hostile_bodies import status_kb
from post_many import Twin
from push_cost import clone_with_branch, git, git_env, line_stream, run_rows

COMMITS = 40000


def prepared(binary, work, name):
    """A fresh twin and a clone of its repository holding the branch
    `pushed`; gives back (twin, url, repo, env)."""
    env = git_env(work)
    twin = Twin(binary, "push_life", timeout=600)
    twin.start()
    try:
        url, repo = clone_with_branch(twin, work, name, line_stream, COMMITS, env)
    except BaseException:
        twin.stop()
        raise
    return twin, url, repo, env


def reset_row(binary, work):
    twin, url, repo, env = prepared(binary, work, "reset")
    try:
        time.sleep(0.5)
        mb = lambda: status_kb(twin.proc.pid, "VmRSS") // 1024
        parts = [f"boot {mb()} MB"]
        for n in (1, 2):
            t0 = time.monotonic()
            git(["push", "-q", url, f"pushed:refs/heads/pushed{n}"], repo, env)
            pushed = time.monotonic() - t0
            after_push = mb()
            t0 = time.monotonic()
            status, _ = twin.request("POST", "/_velmor/reset")
            reset = time.monotonic() - t0
            # The old world is let go beside the requests: resident memory 1 s
            # after the reset, and when it is back under a third of what the
            # push left (sampled every 0.25 s, 15 s at most).
            one, back, t1 = None, None, time.monotonic()
            while time.monotonic() - t1 < 15 and (one is None or back is None):
                time.sleep(0.25)
                now = mb()
                if one is None and time.monotonic() - t1 >= 1:
                    one = now
                if back is None and now < after_push / 3:
                    back = (time.monotonic() - t1, now)
            gone = f"{back[1]} MB {back[0]:.1f} s after" if back else "not under a third within 15 s"
            parts.append(f"push {n} ({pushed:.1f} s) {after_push} MB, reset {status} ({reset:.2f} s) {one} MB 1 s "
                         f"after, {gone}")
    finally:
        twin.stop()
    print(f"reset: {COMMITS:,} one-line commits pushed, twice, each followed by a reset: resident "
          + "; ".join(parts), flush=True)


def stop_row(binary, work):
    ends = []
    for second in (False, True):
        twin, url, repo, env = prepared(binary, work, "stop2" if second else "stop")
        try:
            push = subprocess.Popen(["git", "push", "-q", url, "pushed:refs/heads/pushed"], cwd=repo, env=env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(4)
            t0 = time.monotonic()
            twin.proc.send_signal(signal.SIGTERM)
            if second:
                time.sleep(0.2)
                twin.proc.send_signal(signal.SIGINT)
            try:
                code = twin.proc.wait(timeout=120)
                ends.append(f"{time.monotonic() - t0:.2f} s (exit {code})")
            except subprocess.TimeoutExpired:
                ends.append("not within 120 s")
            push.kill()
            push.wait()
        finally:
            twin.stop()
    print(f"stop: SIGTERM 4 s into a push of {COMMITS:,} commits: the process ended after {ends[0]}; "
          f"with SIGINT 0.2 s after it: {ends[1]}", flush=True)


def main():
    binary = sys.argv[1]
    rows = {"reset": reset_row, "stop": stop_row}
    return run_rows("push_life", sys.argv[2:], rows, lambda name, work: rows[name](binary, work))


if __name__ == "__main__":
    sys.exit(main())
