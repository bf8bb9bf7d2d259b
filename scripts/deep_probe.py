#!/usr/bin/env python3
"""Sends the deepest JSON the twin's reader accepts to every kind of route and
checks that the twin lives through each.

Usage: scripts/deep_probe.py BASE_URL

Every field of every write route, the GraphQL variables of a query and of a
mutation, the control plane's bodies (every field of a network profile): each
gets a value nested as deep as the reader accepts (10,000 levels counting the
body's own), once as objects and once as arrays; what was kept is then read
back by every route that shows it (REST, GraphQL, and the network profile and
version after each profile posted), and the world reset. A route may refuse
such a value (422, nothing kept); no read back may fail (a 5xx). One level
more must be answered as an unreadable body is (400 where the route refuses
one). GraphQL documents run as deep as the checks admit, on the binary's own
connection stacks. After each case the twin must still answer GET pulls/41
with 200. Exits 1 naming the first case after which it does not.
"""
import http.client
import json
import sys
import urllib.parse

MAX_DEPTH = 10000  # levels the reader accepts, the body's own included
REPO = "/repos/tb-owner/tb-repo"
HEAD_SHA = "a764a92a780c462d2f9da21248a5bee287937d58"  # pull request 41's head
DEEP = object()  # where a template takes the deep value


def deep_text(levels, kind):
    """A JSON text nested `levels` deep (levels >= 1)."""
    if kind == "objects":
        return '{"a":' * levels + "1" + "}" * levels
    return "[" * levels + "]" * levels


class Twin:
    def __init__(self, base):
        u = urllib.parse.urlsplit(base)
        self.host, self.port = u.hostname, u.port or 80

    def call(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=60)
        try:
            h = {"Content-Type": "application/json"}
            h.update(headers or {})
            conn.request(method, path, body=body, headers=h)
            r = conn.getresponse()
            return r.status, r.read()
        finally:
            conn.close()

    def alive(self):
        try:
            status, body = self.call("GET", REPO + "/pulls/41")
        except OSError:
            return False
        return status == 200 and b'"number":41' in body


def leaves(template, path=()):
    """The paths of a template's places for a value: every leaf, and a new
    member of every object."""
    if isinstance(template, dict):
        yield path + ("extra_member",)
        for k, v in template.items():
            yield from leaves(v, path + (k,))
    elif isinstance(template, list):
        for i, v in enumerate(template):
            yield from leaves(v, path + (i,))
    else:
        yield path


def with_deep(template, path, text):
    """The template's JSON text with `text` at `path`."""
    def put(node, rest):
        if not rest:
            return DEEP
        key = rest[0]
        if isinstance(node, dict):
            out = dict(node)
            out[key] = put(node.get(key), rest[1:])
            return out
        out = list(node)
        out[key] = put(node[key], rest[1:])
        return out

    placed = put(template, path)
    marker = '"@@deep@@"'
    encoded = json.dumps(placed, default=lambda o: "@@deep@@")
    assert encoded.count(marker) == 1
    return encoded.replace(marker, text)


# Every write route with a body that reaches its handler's reading of each
# field: (name, method, path, template).
REST_WRITES = [
    ("issue create", "POST", REPO + "/issues",
     {"title": "t", "body": "b", "labels": ["x"], "assignees": ["member"], "milestone": 1}),
    ("issue update", "PATCH", REPO + "/issues/41",
     {"title": "t", "body": "b", "state": "open", "state_reason": "reopened"}),
    ("issue comment", "POST", REPO + "/issues/41/comments", {"body": "b"}),
    ("issue comment edit", "PATCH", REPO + "/issues/comments/6041001", {"body": "b"}),
    ("issue lock", "PUT", REPO + "/issues/42/lock", {"lock_reason": "off-topic"}),
    ("pull create", "POST", REPO + "/pulls",
     {"title": "t", "head": "tb-fix-pagination", "base": "main", "body": "b", "draft": False,
      "maintainer_can_modify": True, "issue": 1}),
    ("pull update", "PATCH", REPO + "/pulls/41",
     {"title": "t", "body": "b", "state": "open", "base": "tb-base-branch", "maintainer_can_modify": True}),
    ("pull merge", "PUT", REPO + "/pulls/43/merge",
     {"commit_title": "t", "commit_message": "m", "sha": "0" * 40, "merge_method": "merge"}),
    ("pull update branch", "PUT", REPO + "/pulls/43/update-branch", {"expected_head_sha": "0" * 40}),
    ("codespace", "POST", REPO + "/pulls/41/codespaces",
     {"location": "WestUs2", "machine": "basicLinux32gb", "devcontainer_path": "p", "display_name": "d",
      "idle_timeout_minutes": 30, "retention_period_minutes": 60}),
    ("review comment", "POST", REPO + "/pulls/41/comments",
     {"body": "b", "commit_id": HEAD_SHA, "path": "README.md", "line": 1, "side": "RIGHT",
      "start_line": 1, "start_side": "RIGHT", "position": 1, "subject_type": "line", "in_reply_to": 8041001}),
    ("review comment reply", "POST", REPO + "/pulls/41/comments/8041001/replies", {"body": "b"}),
    ("review comment edit", "PATCH", REPO + "/pulls/comments/8041001", {"body": "b"}),
    ("reaction", "POST", REPO + "/pulls/comments/8041001/reactions", {"content": "heart"}),
    ("review requests", "POST", REPO + "/pulls/41/requested_reviewers",
     {"reviewers": ["tb-maintainer"], "team_reviewers": ["t"]}),
    ("review requests withdrawn", "DELETE", REPO + "/pulls/41/requested_reviewers",
     {"reviewers": ["tb-maintainer"], "team_reviewers": ["t"]}),
    ("review", "POST", REPO + "/pulls/41/reviews",
     {"body": "b", "event": "COMMENT", "commit_id": HEAD_SHA,
      "comments": [{"path": "README.md", "position": 1, "body": "b", "line": 1, "side": "RIGHT",
                    "start_line": 1, "start_side": "RIGHT"}]}),
    ("review edit", "PUT", REPO + "/pulls/41/reviews/9041001", {"body": "b"}),
    ("review submit", "POST", REPO + "/pulls/41/reviews/{pending_review}/events", {"body": "b", "event": "COMMENT"}),
    ("review dismissal", "PUT", REPO + "/pulls/41/reviews/9041001/dismissals",
     {"message": "m", "event": "DISMISS"}),
    ("check run", "POST", REPO + "/check-runs",
     {"name": "n", "head_sha": HEAD_SHA, "status": "completed", "conclusion": "success",
      "details_url": "https://example.com/d", "external_id": "e", "started_at": "2026-01-01T00:00:00Z",
      "completed_at": "2026-01-01T00:00:01Z",
      "output": {"title": "t", "summary": "s", "text": "x",
                 "annotations": [{"path": "README.md", "start_line": 1, "end_line": 1,
                                  "annotation_level": "notice", "message": "m", "title": "t",
                                  "raw_details": "r"}],
                 "images": [{"alt": "a", "image_url": "https://example.com/i.png", "caption": "c"}]},
      "actions": [{"label": "l", "description": "d", "identifier": "i"}]}),
    ("check run update", "PATCH", REPO + "/check-runs/{check_run}",
     {"name": "n", "status": "completed", "conclusion": "failure", "details_url": "https://example.com/d",
      "external_id": "e", "started_at": "2026-01-01T00:00:00Z", "completed_at": "2026-01-01T00:00:01Z",
      "output": {"title": "t", "summary": "s", "text": "x",
                 "annotations": [{"path": "README.md", "start_line": 1, "end_line": 1, "start_column": 1,
                                  "end_column": 2, "annotation_level": "warning", "message": "m", "title": "t",
                                  "raw_details": "r"}],
                 "images": [{"alt": "a", "image_url": "https://example.com/i.png", "caption": "c"}]},
      "actions": [{"label": "l", "description": "d", "identifier": "i"}]}),
    ("check run rerequest", "POST", REPO + "/check-runs/{check_run}/rerequest", {"reason": "r"}),
]

# What some routes act on, made anew after every reset: {name} in a path.
SETUP = [
    ("check_run", "POST", REPO + "/check-runs", {"name": "setup", "head_sha": HEAD_SHA, "status": "completed",
                                                  "conclusion": "success"}),
    ("pending_review", "POST", REPO + "/pulls/42/reviews", {"body": "pending"}),
]

# Reads of what the writes kept.
READS = [
    REPO + "/issues?state=all&per_page=100",
    REPO + "/issues/41", REPO + "/issues/45",
    REPO + "/issues/41/comments", REPO + "/issues/comments",
    REPO + "/pulls?state=all", REPO + "/pulls/41", REPO + "/pulls/45",
    REPO + "/pulls/41/comments", REPO + "/pulls/comments", REPO + "/pulls/comments/8041001/reactions",
    REPO + "/pulls/41/reviews", REPO + "/pulls/41/reviews/9041001",
    REPO + "/pulls/41/requested_reviewers",
    REPO + "/commits/" + HEAD_SHA + "/check-runs", REPO + "/check-runs/{check_run}",
    REPO + "/check-runs/{check_run}/annotations", REPO + "/pulls/42/reviews",
    "/_velmor/network",
]

GRAPHQL_READ = """query {
  repository(owner: "tb-owner", name: "tb-repo") {
    issues(first: 100, states: [OPEN, CLOSED]) { nodes { number title body bodyText
      comments(first: 100) { nodes { body } } } }
    pullRequests(first: 100, states: [OPEN, CLOSED, MERGED]) { nodes { number title body
      reviews(first: 100) { nodes { body comments(first: 100) { nodes { body } } } }
      commits(last: 1) { nodes { commit { statusCheckRollup { contexts(first: 100) { nodes {
        ... on CheckRun { name title summary text detailsUrl } } } } } } } } }
    issueOrPullRequest(number: 45) { ... on Issue { body bodyText } ... on PullRequest { body } }
  }
  search(query: "repo:tb-owner/tb-repo", type: ISSUE, first: 100) { issueCount nodes {
    ... on Issue { body } ... on PullRequest { body } } }
  node(id: "tb-pr-41-node-id") { ... on PullRequest { title body bodyText } }
}"""

# GraphQL documents given a deep variable: (name, query, variables template).
GRAPHQL_VARIABLES = [
    ("query variable", "query($o: String!) { repository(owner: $o, name: \"tb-repo\") { id } }",
     {"o": "tb-owner"}),
    ("unused variable", "query { viewer { login } }", {"v": 1}),
    ("mutation variable", "mutation($b: String!) { addComment(input: {subjectId: \"tb-pr-41-node-id\", "
     "body: $b}) { clientMutationId } }", {"b": "b"}),
    ("mutation input variable", "mutation($i: AddCommentInput!) { addComment(input: $i) { clientMutationId } }",
     {"i": {"subjectId": "tb-pr-41-node-id", "body": "b", "clientMutationId": "c"}}),
    ("issue input variable", "mutation($i: CreateIssueInput!) { createIssue(input: $i) { issue { number } } }",
     {"i": {"repositoryId": "tb-repo-node-id", "title": "t", "body": "b", "clientMutationId": "c"}}),
]

# Bodies that are no JSON are read as forms, whose keys can nest as deep as
# their length allows: 100,000 levels, of objects and of lists.
FORM_WRITES = [
    ("issue create, a form", "POST", REPO + "/issues", "title=t&body" + "[a]" * 100000 + "=1"),
    ("issue create, a form of lists", "POST", REPO + "/issues", "title=t&body" + "[0]" * 100000 + "=1"),
    ("issue update, a form", "PATCH", REPO + "/issues/41", "body" + "[a]" * 100000 + "=1"),
]

CONTROL = [
    ("network profile", "POST", "/_velmor/network",
     {"enabled": True, "profile": {"id": "p", "default": {"in": {"base_ms": 0}, "out": {"base_ms": 0},
                                                          "reject": {"rate": 0, "status": 503, "body": {"b": 1}}},
                                   "endpoints": {"GET /x": {"reject": {"rate": 0, "status": 500, "body": [1]}}},
                                   "effects": {"e": {"base_ms": 0}},
                                   "routes": {"GET /x": {"in": {"base_ms": 0}}}}}),
    ("reset", "POST", "/_velmor/reset", {"scenario": "quayside_open_queue"}),
]

# What a control route keeps is shown by these, read after each of its cases.
CONTROL_READS = {
    "/_velmor/network": ["/_velmor/network", "/_velmor/version"],
}

# GraphQL documents that run as deep as the checks admit (256 levels once
# expanded), each answered whole; one level more is refused with an error.
MAX_GRAPHQL_LEVELS = 256


def chain(levels, link):
    """A document `levels` fields deep: repository at the top, then `link` (a
    selection of a repository's `depth` fields deep whose innermost field is
    a repository again, with one {} to fill) repeated, and at the bottom a
    repository's fields one to three levels deep to make up the rest."""
    text, depth = link
    fillers = ["id", "pullRequest(number: 41) { title }", "pullRequest(number: 41) { author { login } }"]
    links = (levels - 2) // depth
    inner = fillers[levels - 1 - links * depth - 1]
    for _ in range(links):
        inner = text.replace("{}", "{ " + inner + " }", 1)
    return '{ repository(owner: "tb-owner", name: "tb-repo") { ' + inner + " } }"


GRAPHQL_CHAINS = [
    ("pull request chain", ("pullRequest(number: 41) { repository {} }", 2)),
    ("connection chain", ("pullRequests(first: 1) { nodes { baseRepository {} } }", 3)),
    ("head repository chain", ("pullRequest(number: 42) { headRepository {} }", 2)),
]


class Probe:
    """The probe's run; `died` says what happens when the twin stops
    answering (here: the run fails)."""

    def __init__(self, twin):
        self.twin = twin
        self.cases = 0
        self.made = {}

    def died(self, name):
        self.fail(f"the twin no longer answers GET pulls/41 after: {name}")

    def fail(self, message):
        sys.exit("deep_probe: " + message)

    def check(self, name):
        self.cases += 1
        if not self.twin.alive():
            self.died(name)

    def send(self, name, method, path, body=None, headers=None):
        try:
            status, answer = self.twin.call(method, path, body, headers)
        except OSError:
            status, answer = None, b""
        self.check(name)
        if status is None:
            self.fail(f"{name}: no answer")
        return status, answer

    def set_up(self):
        for key, method, path, body in SETUP:
            status, answer = self.twin.call(method, path, json.dumps(body))
            if status not in (200, 201):
                self.fail(f"setting up {key} answered {status}: {answer[:200]!r}")
            self.made[key] = str(json.loads(answer)["id"])

    def path(self, p):
        return p.format(**self.made) if "{" in p else p

    def read(self, name, path):
        """Reads back what was kept: a read never fails for what it shows."""
        status, answer = self.send(f"{name}: GET {path}", "GET", path)
        if status not in (200, 404):
            self.fail(f"{name}: GET {path} answered {status}: {answer[:200]!r}")

    def read_back(self, name):
        for p in READS:
            self.read(name, self.path(p))
        status, _ = self.send(f"{name}: GraphQL read", "POST", "/graphql", json.dumps({"query": GRAPHQL_READ}))
        if status != 200:
            self.fail(f"{name}: the GraphQL read answered {status}")
        self.send(f"{name}: reset", "POST", "/_velmor/reset", "")
        self.set_up()

    def over_the_top(self, name, method, path, template):
        """One level more is answered as any unreadable body is: 400
        where the route refuses such a body, else as the route treats one
        (some read it as no body at all)."""
        first = next(leaves(template))
        unreadable, _ = self.send(name + ": an unreadable body", method, path, '{"a":')
        body = with_deep(template, first, deep_text(MAX_DEPTH - len(first) + 1, "arrays"))
        status, _ = self.send(name + ": one level more", method, path, body)
        if status != unreadable:
            self.fail(f"{name}: one level more than the reader accepts answered {status}, "
                      f"an unreadable body {unreadable}")

    def run(self):
        self.set_up()
        for name, method, path, template in REST_WRITES + CONTROL:
            for kind in ("objects", "arrays"):
                for place in leaves(template):
                    body = with_deep(template, place, deep_text(MAX_DEPTH - len(place), kind))
                    label = f"{name} {'.'.join(map(str, place))} ({kind})"
                    self.send(label, method, self.path(path), body)
                    for p in CONTROL_READS.get(path, []):
                        self.read(label, p)
                self.read_back(f"{name} ({kind})")
            self.over_the_top(name, method, self.path(path), template)
            self.send(f"{name}: network off", "POST", "/_velmor/network", '{"enabled":false}')

        for name, method, path, body in FORM_WRITES:
            self.send(name, method, path, body, {"Content-Type": "application/x-www-form-urlencoded"})
            self.read_back(name)

        for name, query, variables in GRAPHQL_VARIABLES:
            for kind in ("objects", "arrays"):
                for place in leaves(variables):
                    doc = {"query": query, "variables": variables}
                    body = with_deep(doc, ("variables",) + place, deep_text(MAX_DEPTH - 1 - len(place), kind))
                    label = f"graphql {name} {'.'.join(map(str, place))} ({kind})"
                    status, _ = self.send(label, "POST", "/graphql", body)
                    if status not in (200, 400):
                        self.fail(f"{label}: answered {status}")
                self.read_back(f"graphql {name} ({kind})")
            self.over_the_top("graphql " + name, "POST", "/graphql", {"query": query, "variables": variables})

        # Documents that run as deep as the checks admit, on the connection
        # stack of the binary under test: answered whole, with no error.
        for name, link in GRAPHQL_CHAINS:
            for levels in (MAX_GRAPHQL_LEVELS, MAX_GRAPHQL_LEVELS + 1):
                query = chain(levels, link)
                label = f"graphql {name}, {levels} levels"
                status, answer = self.send(label, "POST", "/graphql", json.dumps({"query": query}))
                result = json.loads(answer) if status == 200 else {}
                whole = status == 200 and "errors" not in result and result.get("data")
                if levels <= MAX_GRAPHQL_LEVELS and not whole:
                    self.fail(f"{label}: answered {status}: {answer[:300]!r}")
                if levels > MAX_GRAPHQL_LEVELS and (status != 200 or "errors" not in result):
                    self.fail(f"{label}: one level more than the checks admit answered {status}: {answer[:300]!r}")

        # The deepest documents the GraphQL checks admit: a list argument and
        # inline fragments 250 levels deep.
        nested_list = "[" * 250 + "OPEN" + "]" * 250
        for name, query in [
            ("list argument", "{ repository(owner: \"tb-owner\", name: \"tb-repo\") { pullRequests(states: "
             + nested_list + ") { totalCount } } }"),
            ("inline fragments", "{ " + "... on Query { " * 250 + "viewer { login }" + " }" * 250 + " }"),
        ]:
            self.send("graphql " + name, "POST", "/graphql", json.dumps({"query": query}))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    twin = Twin(sys.argv[1])
    if not twin.alive():
        sys.exit("deep_probe: the twin does not answer GET pulls/41 before the probe")
    probe = Probe(twin)
    probe.run()
    print(f"deep_probe: the twin answered {probe.cases} requests of the deepest bodies and lives")


if __name__ == "__main__":
    main()
