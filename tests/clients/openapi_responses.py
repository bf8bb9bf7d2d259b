#!/usr/bin/env python3
"""The canonical world's answers checked against the service's published
response schemas: each step of STEPS is sent to the quayside binary and its
answer validated against the schema that openapi/rest_responses.json (cut
from the public description by openapi/extract_responses.py) gives its
operation and status; an answer described without a body must have none.

    openapi_responses.py QUAYSIDE_BINARY

Steps run in order on one twin: later ones name what earlier answers made
({name} in a path or body is a value saved by an earlier step). Every
schema error fails the run, except those listed in RENDERER_GAPS, which
must still happen (a gap that closed is to be struck from the list). Exit
status 0 when all holds, 1 naming each failure, 77 (a skip for ctest) only
when python3-jsonschema is missing.
"""

import json
import os
import re
import sys
import urllib.error
import urllib.request

from twin_process import Twin, binary_and_module

REPO = "/repos/tb-owner/tb-repo/"
EXTRACT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "openapi", "rest_responses.json")

ANNOTATION = {"path": "pkg/page/cursor.go", "start_line": 3, "end_line": 3, "annotation_level": "warning", "message": "unused"}

# (method, path under the repository, body, status, saved as {name: dotted path in the answer})
STEPS = [
    ("GET", "pulls/41", None, 200, {"sha41": "head.sha"}),
    ("GET", "pulls/44", None, 200, {}),
    ("GET", "pulls", None, 200, {}),
    ("GET", "pulls?state=all&sort=updated", None, 200, {}),
    ("GET", "pulls/41/commits", None, 200, {}),
    ("GET", "pulls/41/files", None, 200, {}),
    ("GET", "pulls/43/files", None, 200, {}),
    ("GET", "pulls/41/requested_reviewers", None, 200, {}),
    # the boot world's conversation on #41: a review with two line comments,
    # and three comments
    ("GET", "pulls/41/reviews", None, 200, {}),
    ("GET", "pulls/41/reviews/9041001/comments", None, 200, {}),
    ("GET", "pulls/41/comments", None, 200, {}),
    ("GET", "issues/41/comments", None, 200, {}),
    ("POST", "pulls/41/requested_reviewers", {"reviewers": ["tb-maintainer"]}, 201, {}),
    ("DELETE", "pulls/41/requested_reviewers", {"reviewers": ["tb-maintainer"]}, 200, {}),
    ("PATCH", "pulls/42", {"body": "Retries 503s with a budget."}, 200, {"sha42": "head.sha"}),
    # reviews: one submitted, one pending with a comment then submitted,
    # one approved and dismissed, one pending and deleted
    ("POST", "pulls/42/reviews", {"body": "Looks right.", "event": "COMMENT"}, 200, {"commented": "id"}),
    ("GET", "pulls/42/reviews", None, 200, {}),
    ("GET", "pulls/42/reviews/{commented}", None, 200, {}),
    ("POST", "pulls/42/reviews", {"comments": [{"path": "pkg/http/retry.go", "line": 30, "body": "Why 4?"}]}, 200,
     {"pending": "id"}),
    ("GET", "pulls/42/reviews/{pending}/comments", None, 200, {}),
    ("PUT", "pulls/42/reviews/{pending}", {"body": "One question."}, 200, {}),
    ("POST", "pulls/42/reviews/{pending}/events", {"event": "COMMENT", "body": "Two notes."}, 200, {}),
    ("POST", "pulls/42/reviews", {"body": "Ship it.", "event": "APPROVE"}, 200, {"approved": "id"}),
    ("PUT", "pulls/42/reviews/{approved}/dismissals", {"message": "Superseded."}, 200, {}),
    ("POST", "pulls/43/reviews", {}, 200, {"draft": "id"}),
    ("DELETE", "pulls/43/reviews/{draft}", None, 200, {}),
    # review comments: one on a line, a reply to it, an edit; a reaction
    # added, added again (the first answers), withdrawn; the reply deleted
    ("POST", "pulls/42/comments", {"body": "Cap the budget?", "commit_id": "{sha42}", "path": "pkg/http/retry.go",
                                   "line": 30, "side": "RIGHT"}, 201, {"review_comment": "id"}),
    ("POST", "pulls/42/comments/{review_comment}/replies", {"body": "Four is the cap."}, 201, {"reply": "id"}),
    ("GET", "pulls/42/comments", None, 200, {}),
    ("GET", "pulls/comments", None, 200, {}),
    ("GET", "pulls/comments/{review_comment}", None, 200, {}),
    ("PATCH", "pulls/comments/{review_comment}", {"body": "Cap the retry budget?"}, 200, {}),
    ("POST", "pulls/comments/{review_comment}/reactions", {"content": "heart"}, 201, {"reaction": "id"}),
    ("POST", "pulls/comments/{review_comment}/reactions", {"content": "heart"}, 200, {}),
    ("GET", "pulls/comments/{review_comment}/reactions", None, 200, {}),
    ("DELETE", "pulls/comments/{review_comment}/reactions/{reaction}", None, 204, {}),
    ("DELETE", "pulls/comments/{reply}", None, 204, {}),
    # issues and their comments
    ("GET", "issues", None, 200, {}),
    ("GET", "issues/41", None, 200, {}),
    ("POST", "issues", {"title": "Document the cursor format", "body": "Clients ask."}, 201, {"issue": "number"}),
    ("PATCH", "issues/{issue}", {"state": "closed"}, 200, {}),
    ("POST", "issues/43/comments", {"body": "first look"}, 201, {"issue_comment": "id"}),
    ("GET", "issues/43/comments", None, 200, {}),
    ("GET", "issues/comments", None, 200, {}),
    ("GET", "issues/comments/{issue_comment}", None, 200, {}),
    ("PATCH", "issues/comments/{issue_comment}", {"body": "second look"}, 200, {}),
    # check runs
    ("POST", "check-runs", {"name": "ci", "head_sha": "{sha41}", "status": "in_progress",
                            "output": {"title": "lint", "summary": "1 finding", "annotations": [ANNOTATION]}},
     201, {"run": "id"}),
    ("PATCH", "check-runs/{run}", {"conclusion": "success"}, 200, {}),
    ("GET", "check-runs/{run}", None, 200, {}),
    ("GET", "check-runs/{run}/annotations", None, 200, {}),
    ("GET", "commits/{sha41}/check-runs", None, 200, {}),
    ("POST", "check-runs/{run}/rerequest", None, 201, {}),
    ("POST", "pulls/41/codespaces", {}, 201, {}),
    # merging, last: it changes every pull request's base
    ("PUT", "pulls/41/merge", {}, 200, {}),
    ("PUT", "pulls/42/update-branch", {}, 202, {}),
]

# What a renderer itself leaves out or shows otherwise, by operation:
# "METHOD path template" -> ["where: message"], indexes in "where" as "*".
CHECK_RUN_APP_GAPS = [f"{{where}}app: '{key}' is a required property" for key in (
    "created_at", "description", "events", "external_url", "html_url", "permissions", "updated_at")]
# A comment that a review made by line carries no diff position, where a
# comment made alone on the same line has one.
POSITIONLESS_GAPS = [f"*.{key}: None is not of type 'integer'" for key in ("original_position", "position")]
RENDERER_GAPS = {
    "GET /repos/{owner}/{repo}/pulls/{pull_number}/reviews/{review_id}/comments": [
        "*.original_position: None is not of type 'integer'"],
    "GET /repos/{owner}/{repo}/pulls/comments": POSITIONLESS_GAPS,
    "GET /repos/{owner}/{repo}/pulls/{pull_number}/comments": POSITIONLESS_GAPS,
    "POST /repos/{owner}/{repo}/check-runs": [g.format(where="") for g in CHECK_RUN_APP_GAPS],
    "PATCH /repos/{owner}/{repo}/check-runs/{check_run_id}": [g.format(where="") for g in CHECK_RUN_APP_GAPS],
    "GET /repos/{owner}/{repo}/check-runs/{check_run_id}": [g.format(where="") for g in CHECK_RUN_APP_GAPS],
    "GET /repos/{owner}/{repo}/commits/{ref}/check-runs": [g.format(where="check_runs.*.") for g in CHECK_RUN_APP_GAPS],
}


def nullable_to_json_schema(node):
    """OpenAPI 3.0's `nullable: true` as JSON Schema says it: null joins
    the schema's type (and its enum), or is allowed beside a schema
    without a type."""
    if isinstance(node, list):
        return [nullable_to_json_schema(n) for n in node]
    if not isinstance(node, dict):
        return node
    out = {k: nullable_to_json_schema(v) for k, v in node.items() if k != "nullable"}
    if node.get("nullable") is not True:
        return out
    if "type" not in out:
        return {"anyOf": [out, {"type": "null"}]}
    out["type"] = [out["type"], "null"]
    if "enum" in out and None not in out["enum"]:
        out["enum"] = out["enum"] + [None]
    return out


def operation_of(method, path, paths):
    """The description's path template that a concrete path matches."""
    concrete = (REPO + path.split("?")[0]).rstrip("/")
    for template, ops in paths.items():
        pattern = "^" + re.sub(r"\\\{[^/]+?\\\}", "[^/]+", re.escape(template)) + "$"
        if method.lower() in ops and re.match(pattern, concrete):
            return template
    return None


def filled(value, saved):
    if isinstance(value, str):
        return value.format(**saved)
    if isinstance(value, list):
        return [filled(v, saved) for v in value]
    if isinstance(value, dict):
        return {k: filled(v, saved) for k, v in value.items()}
    return value


def dig(answer, dotted):
    for part in dotted.split("."):
        answer = answer[int(part)] if isinstance(answer, list) else answer[part]
    return answer


def call(base_url, method, path, body):
    # Every call carries a credential, as a codespace needs one.
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base_url + REPO + path, data=data, method=method,
                                 headers={"Accept": "application/vnd.github+json", "Content-Type": "application/json",
                                          "Authorization": "Bearer quayside-schema-check"})
    try:
        with urllib.request.urlopen(req, timeout=60) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def schema_errors(jsonschema, doc, schema, answer):
    validator = jsonschema.Draft4Validator(schema, resolver=jsonschema.RefResolver.from_schema(doc))
    found = set()
    for error in validator.iter_errors(answer):
        # Within anyOf/oneOf the alternative closest to the answer speaks.
        while error.context:
            error = jsonschema.exceptions.best_match(error.context)
        where = ".".join("*" if isinstance(p, int) else str(p) for p in error.absolute_path)
        found.add(f"{where or '(answer)'}: {error.message}")
    return found


def main(argv):
    binary, jsonschema = binary_and_module(argv, __doc__, "jsonschema", "python3-jsonschema")
    with open(EXTRACT, encoding="utf-8") as f:
        doc = nullable_to_json_schema(json.load(f))
    failures, gaps_seen = [], set()
    with Twin(binary) as twin:
        saved = {}
        for method, path, body, status, save in STEPS:
            try:
                path, body = filled(path, saved), filled(body, saved)
            except KeyError as missing:
                failures.append(f"{method} {path}: not sent, no earlier answer gave {missing}")
                continue
            step = f"{method} {path}"
            got, raw = call(twin.base_url, method, path, body)
            if got != status:
                failures.append(f"{step}: status {got}, not {status}: {raw[:300]!r}")
                continue
            template = operation_of(method, path, doc["paths"])
            responses = doc["paths"].get(template, {}).get(method.lower(), {}).get("responses", {})
            if str(status) not in responses:
                failures.append(f"{step}: the extract has no {status} answer for it")
                continue
            schema = responses[str(status)].get("content", {}).get("application/json", {}).get("schema")
            if schema is None:
                # The description gives this answer no body.
                if raw.strip():
                    failures.append(f"{step}: a body where none is described: {raw[:300]!r}")
                print(f"{'FAIL' if raw.strip() else 'ok  '} {step}")
                continue
            answer = json.loads(raw)
            for name, dotted in save.items():
                saved[name] = dig(answer, dotted)
            op = f"{method} {template}"
            known = set(RENDERER_GAPS.get(op, []))
            errors = schema_errors(jsonschema, doc, schema, answer)
            gaps_seen.update((op, e) for e in errors & known)
            failures.extend(f"{step}: {e}" for e in sorted(errors - known))
            print(f"{'ok  ' if not errors - known else 'FAIL'} {step}")
    for op, gaps in RENDERER_GAPS.items():
        failures.extend(f"{op}: the listed gap no longer happens: {g}" for g in gaps if (op, g) not in gaps_seen)
    for f in failures:
        print("FAIL " + f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
