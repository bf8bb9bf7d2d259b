#!/usr/bin/env python3
"""What the GraphQL work budget admits on grown worlds, and what a GET waits
behind it: the documents that once held the twin for seconds (text scanned
by a filter, stored bytes, large answers, reused answers), each timed with a
client GETting pull request 43 over and over beside it.

  budget_repro.py BINARY [ROW...]

Rows (all by default); each starts a twin of its own, makes its world over
REST, then POSTs its documents one at a time:
  text       ten issues with 10,000,000-character bodies; 200 aliases of
             issues(first: 1, filterBy: {mentioned: "uN"}) { totalCount },
             then 50 and 200 aliases of issue(number: N) { body } on one of
             them
  store      4,000 aliased addComment on pull request 41 handing each the
             same 1 MB variable as its body
  world3     2,000 issues of 2 KB bodies, 3,000 more issue comments and 1,000
             review comments on pull request 41, 500 reviews and 500 check
             runs: 1,000 aliases of search, 400 of the mention filter, 1,000
             letter-case spellings of the repository each reading 100
             comments, pull requests nested 8 deep, 3,000 aliases of
             comments(first: 1..100) { nodes { body bodyText } }
  answer     300 more comments on pull request 41; 4,900 aliases of the
             pull request's first 100 comments with their texts, times and
             authors
  slowest    world3's world; for each of its document shapes the largest
             number of aliases the budget admits (found by halving), and
             the time that one takes
  arguments  20,000 aliases handing one 14 MiB variable to __type(name:)
             and to @skip(if:), 16,000 to a connection under the node limit
  escaped    an issue whose body is 65,536 '<' (written as six bytes
             each); 600 aliases of issue(number: N) { body } on it

Each document prints its time (and the twin's processor time during it,
which a busy machine inflates far less), status, answer size, what the answer says,
the resident memory it added (peak), and the GETs during it (how many, p50,
longest). The twin runs with its address space capped at MEMORY_CAP_MB
(default 3072), so a document that would take the machine's memory ends the
twin instead ("out of memory"); a document whose answer takes longer than
ROW_TIMEOUT seconds (default 60) is cut and its twin started afresh.
"""
import http.client
import json
import os
import resource
import statistics
import sys
import time

from post_many import Prober, Twin, graphql

ROW_TIMEOUT = float(os.environ.get("ROW_TIMEOUT", "60"))
MEMORY_CAP = int(os.environ.get("MEMORY_CAP_MB", "3072")) << 20
PROBE = "/repos/tb-owner/tb-repo/pulls/43"
REPO = 'repository(owner: "tb-owner", name: "tb-repo")'
HEAD_41 = "a764a92a780c462d2f9da21248a5bee287937d58"


def capped():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_CAP, MEMORY_CAP))


class BudgetTwin(Twin):
    """A twin with its address space capped, and what it uses."""

    def __init__(self, binary):
        super().__init__(binary, "budget_repro", preexec=capped, timeout=ROW_TIMEOUT)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def memory(self, key):
        """VmRSS or VmHWM of the twin in MB, or None."""
        try:
            with open(f"/proc/{self.proc.pid}/status") as f:
                for line in f:
                    if line.startswith(key + ":"):
                        return int(line.split()[1]) / 1024
        except OSError:
            return None
        return None

    def cpu(self):
        """The twin's processor time so far (user and system), in seconds:
        on a busy machine a document's wall time grows with the load, its
        processor time much less."""
        try:
            with open(f"/proc/{self.proc.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except (OSError, IndexError, ValueError):
            return None

    def request(self, method, path, body=None, headers=None, timeout=None):
        return super().request(method, path, body, headers or {"Content-Type": "application/json"}, timeout)

    def post_all(self, path, bodies):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        for body in bodies:
            conn.request("POST", path, json.dumps(body), {"Content-Type": "application/json"})
            r = conn.getresponse()
            data = r.read()
            if r.status not in (200, 201):
                raise SystemExit(f"budget_repro: POST {path}: {r.status} {data[:200]!r}")
        conn.close()


def summary(data):
    """Top-level fields answered, and errors by type; large answers are only
    searched for the budget's error."""
    if len(data) > 50 << 20:
        n = data.count(b"RESOURCE_LIMITS_EXCEEDED")
        return f"{n} resource-limits error" if n else "no resource-limits error"
    try:
        doc = json.loads(data)
    except ValueError:
        return "not JSON"
    parts = []
    top = doc.get("data")
    if isinstance(top, dict):
        answered = sum(1 for v in top.values() if v is not None)
        parts.append(f"{answered} of {len(top)} fields answered")
    kinds = {}
    for e in doc.get("errors") or []:
        k = e.get("type") or (e.get("extensions") or {}).get("code") or "error"
        kinds[k] = kinds.get(k, 0) + 1
    if kinds:
        parts.append("errors: " + ", ".join(f"{v} {k}" for k, v in sorted(kinds.items())))
    return "; ".join(parts)


def timed(twin, name, body):
    """POSTs one document beside the prober; prints and gives back
    (seconds, status, answer) or None when cut or the twin died."""
    if not twin.alive():
        twin.start()
    rss = twin.memory("VmRSS") or 0
    prober = Prober(twin.port, PROBE, ROW_TIMEOUT + 30)
    prober.start()
    time.sleep(0.2)
    cpu0 = twin.cpu()
    t0 = time.perf_counter()
    status, data, cut = 0, b"", False
    try:
        status, data = twin.request("POST", "/graphql", body)
    except (OSError, http.client.HTTPException):
        cut = True
    took = time.perf_counter() - t0
    cpu1 = twin.cpu()
    peak = twin.memory("VmHWM")
    time.sleep(0.2)
    prober.halt.set()
    pending = prober.inflight
    still = time.perf_counter() - pending if pending is not None else None
    died = not twin.alive()
    if cut and not died:
        twin.stop()
    prober.join(timeout=10)
    waits = sorted(prober.waits)
    gets = f"{len(waits)} GETs, p50 {1000 * statistics.median(waits):.1f} ms, longest {1000 * waits[-1]:.1f} ms" \
        if waits else "no GET answered"
    if still is not None and still > 1:
        gets += f", one still waiting after {still:.1f} s"
    size = f"body {len(body) / 1024:,.0f} KB"
    if died:
        print(f"  {name}: {size}: the twin ended after {took:.1f} s (out of memory under "
              f"{MEMORY_CAP >> 20} MB); {gets}", flush=True)
        return None
    if cut:
        print(f"  {name}: {size}: no answer within {ROW_TIMEOUT:.0f} s (cut); {gets}", flush=True)
        return None
    grew = f", resident peak +{peak - rss:,.0f} MB" if peak else ""
    # The prober's GETs take a little of it too.
    cpu = f" ({cpu1 - cpu0:.2f} s of processor)" if cpu0 is not None and cpu1 is not None else ""
    print(f"  {name}: {size}: {took:.3f} s{cpu}, {status}, {len(data):,} B answer ({summary(data)}){grew}; {gets}",
          flush=True)
    return took, status, data


# ---- worlds -------------------------------------------------------------------------

def text_world(twin):
    big = "@x " + "Y" * 10_000_000
    twin.post_all("/repos/tb-owner/tb-repo/issues", ({"title": "big", "body": big} for _ in range(10)))


def world3(twin):
    body = "lorem ipsum @tb-maintainer " * 80  # about 2 KB
    twin.post_all("/repos/tb-owner/tb-repo/issues",
                  ({"title": f"issue {i}", "body": body[:2048]} for i in range(2000)))
    twin.post_all("/repos/tb-owner/tb-repo/issues/41/comments", ({"body": f"comment {i}"} for i in range(3000)))
    twin.post_all("/repos/tb-owner/tb-repo/pulls/41/comments",
                  ({"body": f"review comment {i}", "commit_id": HEAD_41, "path": "pkg/page/cursor.go",
                    "line": 45 + i % 16} for i in range(1000)))
    twin.post_all("/repos/tb-owner/tb-repo/pulls/41/reviews",
                  ({"body": f"review {i}", "event": "COMMENT"} for i in range(500)))
    twin.post_all("/repos/tb-owner/tb-repo/check-runs",
                  ({"name": f"check-{i:04d}", "head_sha": HEAD_41, "conclusion": "success"} for i in range(500)))


# ---- documents ----------------------------------------------------------------------

def aliases(n, make):
    return "{" + " ".join(make(i) for i in range(n)) + "}"


def mention_doc(n, who="u"):
    return graphql(aliases(n, lambda i: f'm{i}: {REPO} {{ issues(first: 1, filterBy: {{mentioned: "{who}{i}"}}) '
                                        "{ totalCount } }"))


def body_doc(n, number):
    return graphql(aliases(n, lambda i: f"b{i}: {REPO} {{ issue(number: {number}) {{ body }} }}"))


def store_doc(n):
    q = "mutation($b: String!) {" + " ".join(
        f'c{i}: addComment(input: {{subjectId: "tb-pr-41-node-id", body: $b}}) {{ clientMutationId }}'
        for i in range(n)) + "}"
    return graphql(q, {"b": "Z" * 1_000_000})


def search_doc(n):
    return graphql(aliases(n, lambda i: f's{i}: search(query: "repo:tb-owner/tb-repo is:issue author:tb-owner x{i}", '
                                        "type: ISSUE) { issueCount }"))


def spelling(i):
    """The i-th letter-case spelling of tb-owner and tb-repo."""
    def case(word, bits):
        out, k = [], 0
        for ch in word:
            if ch.isalpha():
                out.append(ch.upper() if bits >> k & 1 else ch)
                k += 1
            else:
                out.append(ch)
        return "".join(out)
    return case("tb-owner", i & 0x7F), case("tb-repo", i >> 7)


def case_doc(n):
    def one(i):
        owner, name = spelling(i)
        return (f'r{i}: repository(owner: "{owner}", name: "{name}") {{ pullRequest(number: 41) '
                "{ comments(last: 100) { nodes { body } } } }")
    return graphql(aliases(n, one))


def nest_doc(depth):
    q = "{ " + REPO + " { "
    for _ in range(depth):
        q += "pullRequests(first: 4) { nodes { number repository { "
    q += "name" + " } } }" * depth + " } }"
    return graphql(q)


def comments_doc(n):
    return graphql("{ " + REPO + " { pullRequest(number: 41) { " + " ".join(
        f"c{i}: comments(first: {1 + i % 100}) {{ nodes {{ body bodyText }} }}" for i in range(n)) + " } } }")


def answer_doc(n):
    return graphql(aliases(n, lambda i: f"a{i}: {REPO} {{ pullRequest(number: 41) {{ comments(first: 100) "
                                        "{ nodes { body bodyText createdAt author { login } } } } }"))


# ---- rows ---------------------------------------------------------------------------

def text_row(twin):
    text_world(twin)
    status, data = twin.request("GET", "/repos/tb-owner/tb-repo/issues?per_page=1")
    number = json.loads(data)[0]["number"]
    timed(twin, "mention x200 on ten 10 MB bodies", mention_doc(200))
    timed(twin, "issue body x50 (10 MB)", body_doc(50, number))
    timed(twin, "issue body x200 (10 MB)", body_doc(200, number))


def store_row(twin):
    before = comment_count(twin)
    timed(twin, "addComment x4,000 with a 1 MB body", store_doc(4000))
    if twin.alive():
        print(f"  pull request 41 gained {comment_count(twin) - before} comments", flush=True)


def comment_count(twin):
    status, data = twin.request("GET", "/repos/tb-owner/tb-repo/issues/41")
    return json.loads(data).get("comments", 0) if status == 200 else 0


SHAPES3 = [
    ("search", search_doc, 1000),
    ("mention", lambda n: mention_doc(n, "tb-maintainer"), 400),
    ("case spellings", case_doc, 1000),
    ("comments(first: 1..100)", comments_doc, 3000),
]


def world3_row(twin):
    world3(twin)
    for name, make, n in SHAPES3:
        timed(twin, f"{name} x{n:,}", make(n))
    timed(twin, "pullRequests nested 8 deep", nest_doc(8))


def answer_row(twin):
    twin.post_all("/repos/tb-owner/tb-repo/issues/41/comments", ({"body": f"note {i} " * 8} for i in range(300)))
    timed(twin, "comments x4,900 (303 comments)", answer_doc(4900))


def admitted(twin, body):
    """(seconds, admitted) for one document, quietly."""
    t0 = time.perf_counter()
    status, data = twin.request("POST", "/graphql", body)
    return time.perf_counter() - t0, status == 200 and b"RESOURCE_LIMITS_EXCEEDED" not in data


def slowest_row(twin):
    world3(twin)
    shapes = SHAPES3 + [("pullRequests nested", nest_doc, 8)]
    worst = None
    for name, make, top in shapes:
        lo, hi = 0, top  # lo admitted (or none), hi the first refused found
        took, ok = admitted(twin, make(hi))
        if ok:
            lo = hi
        else:
            while hi - lo > max(1, hi // 64):
                mid = (lo + hi) // 2
                took, ok = admitted(twin, make(mid))
                lo, hi = (mid, hi) if ok else (lo, mid)
        if lo == 0:
            print(f"  {name}: not even one admitted", flush=True)
            continue
        # Its bytes once more with a blank added: a document new to the twin,
        # which no kept answer serves.
        body = make(lo).replace(b'{"query": "', b'{"query": " ', 1)
        res = timed(twin, f"{name} x{lo:,}, the most admitted", body)
        if res and (worst is None or res[0] > worst[0]):
            worst = (res[0], name, lo)
    if worst:
        print(f"  slowest admitted: {worst[1]} x{worst[2]:,}: {worst[0]:.3f} s", flush=True)


def arguments_row(twin):
    big = {"v": "x" * (14 << 20)}
    n = 20_000
    timed(twin, f"__type(name: $v) x{n:,} (14 MiB $v)",
          graphql("query($v: String) " + aliases(n, lambda i: f"t{i}: __type(name: $v) {{ name }}"), big))
    timed(twin, f"__typename @skip(if: $v) x{n:,} (14 MiB $v)",
          graphql("query($v: Boolean) " + aliases(n, lambda i: f"t{i}: __typename @skip(if: $v)"), big))
    n = 16_000  # three selections each, within the 50,000 allowed
    timed(twin, f"issues(first: 1, x: $v) x{n:,} (14 MiB $v)",
          graphql("query($v: String) { " + REPO + " " +
                  aliases(n, lambda i: f"t{i}: issues(first: 1, x: $v) {{ nodes {{ number }} }}") + " }", big))


def escaped_row(twin):
    status, data = twin.request("POST", "/repos/tb-owner/tb-repo/issues",
                                json.dumps({"title": "escaped", "body": "<" * 65536}))
    number = json.loads(data)["number"]
    timed(twin, "issue body x600 (65,536 '<')", body_doc(600, number))


ROWS = {"text": text_row, "store": store_row, "world3": world3_row, "answer": answer_row,
        "slowest": slowest_row, "arguments": arguments_row, "escaped": escaped_row}


def run_rows(rows, usage, names=None):
    """Runs the rows sys.argv names (all by default; or those of names), each
    on a twin of its own started from the binary sys.argv[1] names."""
    if len(sys.argv) < 2:
        raise SystemExit(usage)
    binary = sys.argv[1]
    for row in names or sys.argv[2:] or list(rows):
        print(f"{row}:", flush=True)
        twin = BudgetTwin(binary)
        twin.start()
        try:
            rows[row](twin)
        finally:
            twin.stop()


if __name__ == "__main__":
    run_rows(ROWS, __doc__)
