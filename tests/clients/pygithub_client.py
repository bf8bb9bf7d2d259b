#!/usr/bin/env python3
"""A real client's view of the twin: PyGithub (Debian's python3-github)
drives the quayside binary on the canonical world, the way a user's script
would, following the URLs the answers carry.

    pygithub_client.py QUAYSIDE_BINARY

Each capability is one function taking a Client; CAPABILITIES runs them in
order against one twin started for the run. A new capability adds its
function below its neighbours and one line to CAPABILITIES. Exit status 0
when every check holds, 1 with the failing check named, 77 (a skip for
ctest) only when python3-github is not installed.
"""

import sys

from twin_process import Twin, binary_and_module

OWNER_REPO = "tb-owner/tb-repo"


class Client:
    """What every capability needs: the twin, a PyGithub client on it (and
    one that asks for pages of one row), and the canonical repository."""

    def __init__(self, github, twin):
        self.twin = twin
        self.github = github
        self.gh = github.Github(base_url=twin.base_url)
        self.gh_paged = github.Github(base_url=twin.base_url, per_page=1)
        self.repo = self.gh.get_repo(OWNER_REPO, lazy=True)

    def on_twin(self, url):
        """Whether a URL from an answer leads back to this twin."""
        return url.startswith(self.twin.base_url + "/")


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def refused(c, call, message):
    """The call fails with the service's 422 whose first error says message."""
    try:
        call()
    except c.github.GithubException as e:
        errors = (e.data or {}).get("errors") or [{}]
        check(e.status == 422 and errors[0].get("message") == message, f"refusal: {e.status} {e.data}")
        return
    raise AssertionError(f"not refused: {message}")


# ---- pull requests ---------------------------------------------------------------

def list_open_pulls(c):
    pulls = list(c.repo.get_pulls(state="open"))
    check([p.number for p in pulls] == [44, 43, 42, 41], f"open pulls: {[p.number for p in pulls]}")
    check(all(c.on_twin(p.url) for p in pulls), "every pull's url leads to the twin")


def get_pull(c):
    pr = c.repo.get_pull(41)
    check(pr.number == 41 and pr.state == "open", f"#41: {pr.number} {pr.state}")
    check(c.on_twin(pr.url), f"url of #41: {pr.url}")
    check(pr.html_url == "https://example.com/tb-owner/tb-repo/pull/41", f"html_url of #41: {pr.html_url}")
    check(pr.head.ref == "tb-fix-pagination", f"head of #41: {pr.head.ref}")


def pull_commits_and_files(c):
    # PyGithub reads both lists under the pull request's url from the answer.
    pr = c.repo.get_pull(41)
    commits = list(pr.get_commits())
    check(len(commits) == pr.commits and commits, f"commits of #41: {len(commits)} of {pr.commits}")
    check(commits[-1].sha == pr.head.sha, "the last commit of #41 is its head")
    check(all(c.on_twin(x.url) for x in commits), "every commit's url leads to the twin")
    files = list(pr.get_files())
    check(len(files) == pr.changed_files and files, f"files of #41: {len(files)} of {pr.changed_files}")
    check(sum(f.additions for f in files) == pr.additions, "the files' additions add up to the pull's")


def page_pulls_one_by_one(c):
    # Pages of one row, each next page taken from the previous answer's Link.
    # (PaginatedList.totalCount is left out: PyGithub 1.55 reads the last
    # page's number only when "page" is not the link's first parameter.)
    pulls = c.gh_paged.get_repo(OWNER_REPO, lazy=True).get_pulls(state="open")
    first = pulls.get_page(0)
    check([p.number for p in first] == [44], f"first page: {[p.number for p in first]}")
    check([p.number for p in pulls] == [44, 43, 42, 41], f"paged pulls: {[p.number for p in pulls]}")


def edit_title(c):
    pr = c.repo.get_pull(42)
    pr.edit(title="Retry 503s with a budget")
    check(pr.title == "Retry 503s with a budget", f"edited title in the answer: {pr.title}")
    check(c.repo.get_pull(42).title == "Retry 503s with a budget", "edited title read back")


def merged_state(c):
    pr = c.repo.get_pull(41)
    check(pr.merged is False and pr.is_merged() is False, "#41 is not merged")


# ---- reviews ---------------------------------------------------------------------

def reviews(c):
    pr = c.repo.get_pull(42)
    review = pr.create_review(body="Looks right.", event="COMMENT")
    check((review.state, review.commit_id) == ("COMMENTED", pr.head.sha), f"review: {review.state} {review.commit_id}")
    listed = [r.id for r in pr.get_reviews() if r.state != "DISMISSED"]
    check(listed == [review.id], f"the review is listed: {listed}")
    check(pr.get_review(review.id).body == "Looks right.", "the review read back")
    # An empty event leaves the review pending, with its comment placed on
    # a line of the pull request's patch.
    pending = pr.create_review(event="", comments=[{"path": "pkg/http/retry.go", "line": 30, "body": "Why 4?"}])
    check(pending.state == "PENDING", f"pending review: {pending.state}")
    comments = list(pr.get_single_review_comments(pending.id))
    check(len(comments) == 1 and comments[0].path == "pkg/http/retry.go", "the pending review's comment")
    check(comments[0].diff_hunk.startswith("@@ "), f"diff hunk: {comments[0].diff_hunk[:40]}")


def review_requests(c):
    pr = c.repo.get_pull(41)
    pr.create_review_request(reviewers=["tb-maintainer"])
    users, teams = pr.get_review_requests()
    logins = [u.login for u in users]
    check(logins == ["tb-reviewer-login", "tb-maintainer"], f"requested on #41: {logins}")
    check(list(teams) == [], "no team is requested on #41")
    pr.delete_review_request(reviewers=["tb-maintainer"])
    logins = [u.login for u in pr.get_review_requests()[0]]
    check(logins == ["tb-reviewer-login"], f"requested on #41 after the removal: {logins}")


# ---- check runs ------------------------------------------------------------------

def check_runs(c):
    pr = c.repo.get_pull(41)
    sha = pr.head.sha
    run = c.repo.create_check_run(name="ci", head_sha=sha, status="in_progress", output={
        "title": "lint", "summary": "1 finding", "annotations": [{
            "path": "src/fetch.go", "start_line": 3, "end_line": 3, "annotation_level": "warning",
            "message": "unused"}]})
    check([p.number for p in run.pull_requests] == [41], "the run lists the pull request whose head it is on")
    run.edit(conclusion="success")
    check(c.repo.get_check_run(run.id).conclusion == "success", "the run's conclusion read back")
    check([a.message for a in run.get_annotations()] == ["unused"], "the run's annotations")
    # The twin serves no commit resource; the commit object is built from
    # its URL, as PyGithub does for a commit named inside another answer.
    commit = c.github.Commit.Commit(c.repo._requester, {}, {"sha": sha, "url": f"{c.repo.url}/commits/{sha}"},
                                    completed=False)
    check([r.id for r in commit.get_check_runs(check_name="ci")] == [run.id], "the commit's runs")


# ---- issues ----------------------------------------------------------------------

def issues(c):
    listed = list(c.repo.get_issues(state="open"))
    check([i.number for i in listed] == [44, 43, 42, 41], f"open issues: {[i.number for i in listed]}")
    check(listed[-1].pull_request is not None, "a pull request is shown as an issue")
    check(c.repo.get_issue(41).html_url.endswith("/tb-owner/tb-repo/pull/41"), "#41's html_url")
    refused(c, lambda: c.repo.create_issue(title="t" * 257), "title is too long (maximum is 256 characters)")
    created = c.repo.create_issue(title="From PyGithub", body="hello")
    check(created.number == 45 and c.on_twin(created.url), f"created issue: {created.number} {created.url}")
    created.edit(state="closed")
    check(created.state == "closed", "the issue closed")
    check(c.repo.get_issue(45).closed_by.login == "tb-owner", "closed by the caller")


# ---- review comments ---------------------------------------------------------------

def review_comments(c):
    import inspect
    pr = c.repo.get_pull(41)
    before = pr.review_comments
    commit = c.github.Commit.Commit(c.repo._requester, {}, {"sha": pr.head.sha, "url": f"{c.repo.url}/commits/{pr.head.sha}"},
                                    completed=False)
    # Older PyGithub places a comment by diff position only; line 48 of the
    # old side is position 4 of cursor.go's one hunk.
    if "line" in inspect.signature(pr.create_review_comment).parameters:
        comment = pr.create_review_comment("first look", commit, "pkg/page/cursor.go", line=48, side="LEFT")
    else:
        comment = pr.create_review_comment("first look", commit, "pkg/page/cursor.go", 4)
    line = comment.raw_data.get("line")
    check((comment.position, line) == (4, 48) and c.on_twin(comment.url),
          f"new review comment: {comment.position} {line} {comment.url}")
    reply = pr.create_review_comment_reply(comment.id, "second look")
    check(reply.in_reply_to_id == comment.id, f"the reply answers the comment: {reply.in_reply_to_id}")
    listed = [x.id for x in pr.get_review_comments()]
    check(listed[-2:] == [comment.id, reply.id], f"#41 lists its review comments, the new ones last: {listed}")
    check(pr.get_review_comment(reply.id).body == "second look", "the reply read back")
    count = c.repo.get_pull(41).review_comments
    check(count == before + 2 == len(listed), f"#41 counts what it lists: {count} of {listed}")
    reaction = comment.create_reaction("rocket")
    check((reaction.content, reaction.user.login) == ("rocket", "tb-owner"),
          f"new reaction: {reaction.content} {reaction.user.login}")
    check([r.id for r in comment.get_reactions()] == [reaction.id], "the comment lists its reaction")
    check(comment.delete_reaction(reaction.id), "the reaction withdrawn")
    check(list(comment.get_reactions()) == [], "no reaction left")
    comment.edit("first look, again")
    check(comment.body == "first look, again", f"edited review comment: {comment.body}")
    reply.delete()
    listed = [x.id for x in pr.get_review_comments()]
    check(listed[-1] == comment.id and reply.id not in listed,
          f"#41 lists the comment without the deleted reply: {listed}")


# ---- bringing a branch up to date (merges #41, so it runs last) -------------------

def update_branch(c):
    # #42 starts from the base: nothing to take in until #41 is merged.
    pr = c.repo.get_pull(42)
    check(pr.update_branch() is False, "#42 is already up to date")
    check(c.repo.get_pull(41).merge().merged, "#41 merged")
    check(pr.update_branch(expected_head_sha=pr.head.sha) is True, "#42 brought up to date")
    after = c.repo.get_pull(42)
    check(after.head.sha != pr.head.sha, "the head of #42 moved")
    check(after.commits == pr.commits + 1, f"commits of #42: {after.commits}")
    check(len(after.head.sha) == 40, f"head of #42: {after.head.sha}")


def dismiss_review(c):
    # PyGithub dismisses under the review's pull_request_url from the answer.
    # It runs before `reviews`, whose pending review would refuse another.
    pr = c.repo.get_pull(42)
    review = pr.create_review(body="Ship it.", event="APPROVE")
    check(review.state == "APPROVED", f"new review: {review.state}")
    review.dismiss("Superseded.")
    check(pr.get_review(review.id).state == "DISMISSED", "dismissed review read back")


# ---- issue comments ----------------------------------------------------------------

def issue_comments(c):
    issue = c.repo.get_issue(43)
    before = issue.comments
    refused(c, lambda: issue.create_comment("\u00e9" * 65537), "Body is too long (maximum is 65536 characters)")
    comment = issue.create_comment("first look")
    check(comment.body == "first look" and c.on_twin(comment.url), f"new comment: {comment.body} {comment.url}")
    check([x.id for x in issue.get_comments()] == [comment.id], "the issue lists its comment")
    comment.edit("second look")
    check(comment.body == "second look", f"edited comment in the answer: {comment.body}")
    check(issue.get_comment(comment.id).body == "second look", "edited comment read back")
    comment.delete()
    check(list(issue.get_comments()) == [], "the deleted comment is gone")
    check(c.repo.get_issue(43).comments == before, "the issue's count is back where it was")


CAPABILITIES = [
    list_open_pulls,
    get_pull,
    pull_commits_and_files,
    page_pulls_one_by_one,
    edit_title,
    merged_state,
    dismiss_review,
    reviews,
    review_requests,
    check_runs,
    issues,
    issue_comments,
    review_comments,
    update_branch,
]


def main(argv):
    binary, github = binary_and_module(argv, __doc__, "github", "python3-github")
    with Twin(binary) as twin:
        client = Client(github, twin)
        for capability in CAPABILITIES:
            try:
                capability(client)
            except Exception as e:  # noqa: BLE001 - any failure names its check
                print(f"FAIL {capability.__name__}: {type(e).__name__}: {e}", file=sys.stderr)
                print(twin.log, file=sys.stderr)
                return 1
            print(f"ok   {capability.__name__}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
