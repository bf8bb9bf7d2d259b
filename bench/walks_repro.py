#!/usr/bin/env python3
"""GraphQL documents whose reads walk long lists, on worlds grown at run
time, each timed with a client GETting pull request 43 over and over beside
it (as budget_repro.py times its rows).

  walks_repro.py BINARY [ROW...]

Rows (all by default); each starts a twin of its own and makes its world over
REST and git:
  clients   96 pull requests added (a branch of one commit each, pushed in
            one push), 25 check runs on each head: the pull request list with
            each one's status-check rollup, the status document (that list
            and two searches of open pull requests, by author and by review
            request) and a search with the rollup's state, shaped as the
            official command-line client sends them
  slices    40,000 comments on pull request 42; 3,000 aliases of
            comments(last: 1, before: "<cursor>") { nodes { databaseId } }
  commits   a pull request of 40,000 commits (made with git fast-import and
            pushed); GET its commits, 100 a page: pages 1 to 3 (the list
            stops at 250 commits) and page 1 again; then two documents of 10
            aliases of pullRequest(number: N) { commits { totalCount } }
            (the second with owner spellings of its own), one alias more,
            and 300 aliases of pullRequests(first: 100) { nodes { commits
            { totalCount } } }
  pages     on a twin without the address-space cap (as users run it, so
            that its threads share four malloc arenas and a new connection's
            thread may draw the one the push left behind), 40,000 commits
            each setting a one-line file (made with git fast-import and
            pushed): GET commits page 1 (the walk), then pages 2 and 3 eight
            times each, each time on a connection of its own and with a
            query of its own (so that no kept answer serves it): every page
            after the first, longest and median, then page 1 again
  pushed    the same history pushed as 7 nested branches (its tip and
            the 6 commits below it) in one push, then in the order every
            build takes, 7 pull requests of about 40,000 commits each on
            them; GET commits pages 1 to 3 of the first and its commits
            { totalCount }, then after a one-commit push to another branch
            pages 2 and 3 and the count again; then 10 rounds of (such a push,
            pullRequests(first: 100) { nodes { number commits { totalCount }
            } }): the document's median and longest time, and the GETs
            beside the rounds (median, 90th percentile, longest)

Each document prints what budget_repro.py prints: time, processor time,
status, answer size, what the answer says, resident memory added, and the
GETs during it (how many, p50, longest).
"""
import base64
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

from budget_repro import PROBE, ROW_TIMEOUT, run_rows, spelling, summary, timed
from post_many import Prober, Twin, graphql

OWNER, NAME = "tb-owner", "tb-repo"
BASE = "tb-base-branch"
REPO = f'repository(owner: "{OWNER}", name: "{NAME}")'

CONTEXTS = ("contexts(first: 100) { nodes { __typename ... on StatusContext { context state targetUrl } "
            "... on CheckRun { name status conclusion startedAt completedAt detailsUrl } } "
            "pageInfo { hasNextPage endCursor } }")
ROLLUP = "statusCheckRollup: commits(last: 1) { nodes { commit { oid statusCheckRollup { " + CONTEXTS + " } } } }"
PR_FIELDS = ("number title state url headRefName isDraft author { login } createdAt " + ROLLUP)
PR_LIST = ("query PullRequestList($owner: String!, $repo: String!, $limit: Int!) { "
           "repository(owner: $owner, name: $repo) { pullRequests(states: [OPEN], first: $limit, "
           "orderBy: {field: CREATED_AT, direction: DESC}) { totalCount nodes { " + PR_FIELDS + " } "
           "pageInfo { hasNextPage endCursor } } } }")
PR_STATUS = ("query PullRequestStatus($owner: String!, $repo: String!, $viewerQuery: String!, "
             "$reviewerQuery: String!, $per_page: Int = 100) { "
             "repository(owner: $owner, name: $repo) { defaultBranchRef { name } "
             "pullRequests(states: [OPEN], first: $per_page, orderBy: {field: CREATED_AT, direction: DESC}) "
             "{ totalCount edges { node { " + PR_FIELDS + " } } } } "
             "viewerCreated: search(query: $viewerQuery, type: ISSUE, first: $per_page) { totalCount: issueCount "
             "edges { node { ... on PullRequest { " + PR_FIELDS + " } } } } "
             "reviewRequested: search(query: $reviewerQuery, type: ISSUE, first: $per_page) { "
             "totalCount: issueCount edges { node { ... on PullRequest { " + PR_FIELDS + " } } } } }")
PR_SEARCH = ("query PullRequestSearch($q: String!, $limit: Int!) { search(query: $q, type: ISSUE, first: $limit) "
             "{ issueCount nodes { ... on PullRequest { number title state "
             "statusCheckRollup: commits(last: 1) { nodes { commit { statusCheckRollup { state } } } } } } } }")
VARS = {"owner": OWNER, "repo": NAME}


def git(*args, cwd=None, stdin=None):
    subprocess.run(["git", *args], cwd=cwd, input=stdin, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def cloned(twin, work):
    """A clone of the twin's repository in work/clone."""
    repo = os.path.join(work, "clone")
    git("clone", "-q", f"http://127.0.0.1:{twin.port}/{OWNER}/{NAME}.git", repo)
    git("config", "user.email", "bench@example.com", cwd=repo)
    git("config", "user.name", "Bench", cwd=repo)
    return repo


def fast_import(repo, stream):
    git("fast-import", "--quiet", cwd=repo, stdin=stream)


def commit_lines(ref, parent, i, message):
    msg = message.encode()
    out = b"commit refs/heads/%s\ncommitter Bench <bench@example.com> %d +0000\ndata %d\n%s\n" % (
        ref.encode(), 1760000000 + i, len(msg), msg)
    if parent:
        out += b"from %s\n" % parent.encode()
    return out


def rev(repo, ref):
    return subprocess.run(["git", "rev-parse", ref], cwd=repo, check=True, capture_output=True,
                          text=True).stdout.strip()


def open_pull(twin, head, title):
    status, data = twin.request("POST", f"/repos/{OWNER}/{NAME}/pulls",
                                json.dumps({"title": title, "head": head, "base": BASE}))
    if status != 201:
        raise SystemExit(f"walks_repro: opening {head}: {status} {data[:200]!r}")
    return json.loads(data)["number"]


# ---- rows ---------------------------------------------------------------------------

def clients_row(twin):
    with tempfile.TemporaryDirectory(prefix="walks_repro.") as work:
        repo = cloned(twin, work)
        base = rev(repo, f"origin/{BASE}")
        fast_import(repo, b"".join(commit_lines(f"walk-{i:03d}", base, i, f"change {i}") for i in range(96)))
        git("push", "-q", "origin", *[f"walk-{i:03d}" for i in range(96)], cwd=repo)
        heads = [rev(repo, f"walk-{i:03d}") for i in range(96)]
    for i in range(96):
        open_pull(twin, f"walk-{i:03d}", f"walk {i}")
    twin.post_all(f"/repos/{OWNER}/{NAME}/check-runs",
                  ({"name": f"check-{k:02d}", "head_sha": sha, "conclusion": "success"}
                   for sha in heads for k in range(25)))
    timed(twin, "pr list with rollups (100)", graphql(PR_LIST, dict(VARS, limit=100)))
    timed(twin, "pr status (list and two searches)",
          graphql(PR_STATUS, dict(VARS, viewerQuery=f"repo:{OWNER}/{NAME} is:pr is:open author:tb-owner",
                                  reviewerQuery=f"repo:{OWNER}/{NAME} is:pr is:open review-requested:tb-owner")))
    timed(twin, "search with rollup state (100)",
          graphql(PR_SEARCH, {"q": f"repo:{OWNER}/{NAME} is:pr is:open", "limit": 100}))


def cursor(n):
    return base64.b64encode(f"cursor:{n}".encode()).decode()


def slices_row(twin):
    twin.post_all(f"/repos/{OWNER}/{NAME}/issues/42/comments", ({"body": f"c{i}"} for i in range(40000)))
    q = "{ " + REPO + " { pullRequest(number: 42) { " + " ".join(
        f'c{i}: comments(last: 1, before: "{cursor(40000 - i)}") {{ nodes {{ databaseId }} }}' for i in range(3000)) + \
        " } } }"
    timed(twin, "comments(last: 1, before:) x3,000 on 40,000 comments", graphql(q))


def long_history(twin, work, files=False):
    """A clone in work whose branch "long" holds 40,000 one-line commits over
    the base branch (with files, each also sets one.txt to a line of its
    own)."""
    repo = cloned(twin, work)
    parent = rev(repo, f"origin/{BASE}")
    stream = bytearray()
    for i in range(40000):
        stream += commit_lines("long", parent if i == 0 else None, i, f"step {i}")
        if files:
            text = b"line %d\n" % i
            stream += b"M 100644 inline one.txt\ndata %d\n%s\n" % (len(text), text)
    fast_import(repo, bytes(stream))
    return repo


def commits_row(twin):
    with tempfile.TemporaryDirectory(prefix="walks_repro.") as work:
        repo = long_history(twin, work)
        git("push", "-q", "origin", "long", cwd=repo)
    number = open_pull(twin, "long", "forty thousand commits")

    path = f"/repos/{OWNER}/{NAME}/pulls/{number}/commits?per_page=100&page="
    for page in (1, 2, 3, 1):
        fetched(twin, f"GET commits page {page} of 100 on 40,000 commits", path + str(page))

    def doc(spellings):
        def one(i):
            owner, name = spelling(i)
            return (f'a{i}: repository(owner: "{owner}", name: "{name}") '
                    f"{{ pullRequest(number: {number}) {{ commits {{ totalCount }} }} }}")
        return graphql("{ " + " ".join(one(i) for i in spellings) + " }")
    timed(twin, "commits { totalCount } x10 on 40,000 commits", doc(range(10)))
    timed(twin, "the same, 10 other spellings", doc(range(10, 20)))
    timed(twin, "commits { totalCount } x1, another spelling", doc(range(20, 21)))
    lists = " ".join(f"p{i}: pullRequests(first: 100) {{ nodes {{ commits {{ totalCount }} }} }}" for i in range(300))
    timed(twin, "pullRequests(first: 100) { nodes { commits { totalCount } } } x300",
          graphql("{ " + REPO + " { " + lists + " } }"))


def pages_row(twin):
    with tempfile.TemporaryDirectory(prefix="walks_repro.") as work:
        repo = long_history(twin, work, files=True)
        git("push", "-q", "origin", "long", cwd=repo)
    number = open_pull(twin, "long", "forty thousand commits")
    path = f"/repos/{OWNER}/{NAME}/pulls/{number}/commits?per_page=100&page="
    fetched(twin, "GET commits page 1 of 100 on 40,000 commits (the walk)", path + "1")
    times, statuses = [], {}
    for page in (2, 3):
        for i in range(8):
            t0 = time.perf_counter()
            status, _ = twin.request("GET", f"{path}{page}&read={i}")
            times.append(time.perf_counter() - t0)
            statuses[status] = statuses.get(status, 0) + 1
    print(f"  every page after the first (pages 2 and 3, 8 reads each, each on a connection and with a query "
          f"of its own): longest {max(times):.3f} s, median {statistics.median(times):.3f} s "
          f"({', '.join(f'{n} x {s}' for s, n in sorted(statuses.items()))}); in order: "
          f"{' '.join(f'{1000 * t:.0f}' for t in times)} ms", flush=True)
    fetched(twin, "GET commits page 1 again", path + "1")


def pushed_row(twin):
    with tempfile.TemporaryDirectory(prefix="walks_repro.") as work:
        repo = long_history(twin, work)
        # One push of the tip and the six commits below it, as clients send
        # them; then the branches it did not move, oldest first (which every
        # build takes), so that both builds have the same world.
        spec = [f"long~{k}:refs/heads/nest-{k}" for k in range(7)]
        t0 = time.perf_counter()
        subprocess.run(["git", "push", "-q", "origin", *spec], cwd=repo, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        took = time.perf_counter() - t0
        listing = twin.request("GET", f"/{OWNER}/{NAME}/info/refs")[1].decode()
        moved = sum(1 for k in range(7) if f"\trefs/heads/nest-{k}\n" in listing)
        print(f"  one push of 7 nested branches over 40,000 commits: {moved} of 7 moved, {took:.2f} s", flush=True)
        git("push", "-q", "origin", *reversed(spec), cwd=repo)
        numbers = [open_pull(twin, f"nest-{k}", f"nest {k}") for k in range(7)]

        path = f"/repos/{OWNER}/{NAME}/pulls/{numbers[0]}/commits?per_page=100&page="
        for page in (1, 2, 3):
            fetched(twin, f"GET commits page {page} of 100 on 40,000 commits", path + str(page))

        git("checkout", "-q", "-b", "side", f"origin/{BASE}", cwd=repo)
        rounds = iter(range(1000))

        def unrelated_push():
            i = next(rounds)
            with open(os.path.join(repo, "side.txt"), "w") as f:
                f.write(f"side {i}\n")
            git("add", "side.txt", cwd=repo)
            git("commit", "-q", "-m", f"side {i}", cwd=repo)
            git("push", "-q", "origin", "side", cwd=repo)

        one = graphql("{ " + REPO + f" {{ pullRequest(number: {numbers[0]}) {{ commits {{ totalCount }} }} }} }}")
        timed(twin, "commits { totalCount } of that pull request", one)
        unrelated_push()
        for page in (2, 3):
            fetched(twin, f"after a push to another branch, GET commits page {page}", path + str(page))
        timed(twin, "after that push, commits { totalCount } of that pull request", one)
        doc = graphql("{ " + REPO + " { pullRequests(first: 100) { nodes { number commits { totalCount } } } } }")
        prober = Prober(twin.port, PROBE, 120)
        prober.start()
        times, outcomes = [], {}
        for _ in range(10):
            unrelated_push()
            t0 = time.perf_counter()
            status, data = twin.request("POST", "/graphql", doc, timeout=120)
            times.append(time.perf_counter() - t0)
            counted = data.count(b'"totalCount":')
            outcome = f"{status}, {counted} of 7 counts, {summary(data)}"
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
        prober.halt.set()
        prober.join(timeout=130)
        waits = sorted(prober.waits)
        p90 = waits[min(len(waits) - 1, int(0.9 * len(waits)))] if waits else float("nan")
        print(f"  10 x (a push to another branch, pullRequests(first: 100) {{ nodes {{ number commits "
              f"{{ totalCount }} }} }}): document p50 {statistics.median(times):.3f} s, longest {max(times):.3f} s "
              f"({'; '.join(f'{n} x {o}' for o, n in outcomes.items())}); {len(waits)} GETs beside them, "
              f"p50 {1000 * statistics.median(waits):.1f} ms, p90 {1000 * p90:.1f} ms, "
              f"longest {1000 * waits[-1]:.1f} ms", flush=True)


def fetched(twin, name, path):
    """One GET on a connection of its own, timed as its client sees it."""
    t0 = time.perf_counter()
    status, data = twin.request("GET", path)
    took = time.perf_counter() - t0
    try:
        listed = f"{len(json.loads(data))} commits"
    except ValueError:
        listed = "not JSON"
    print(f"  {name}: {took:.3f} s, {status}, {len(data):,} B ({listed})", flush=True)


ROWS = {"clients": clients_row, "slices": slices_row, "commits": commits_row, "pages": pages_row,
        "pushed": pushed_row}
# Rows run on a twin without the address-space cap.
UNCAPPED = {"pages"}


if __name__ == "__main__":
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    for row in sys.argv[2:] or list(ROWS):
        if row not in UNCAPPED:
            run_rows(ROWS, __doc__, [row])
            continue
        print(f"{row}:", flush=True)
        twin = Twin(sys.argv[1], "walks_repro", timeout=ROW_TIMEOUT)
        twin.start()
        try:
            ROWS[row](twin)
        finally:
            twin.stop()
