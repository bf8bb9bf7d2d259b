#!/usr/bin/env bash
# HTTP load on loopback with wrk against the Release quayside, next to nginx
# serving the very same answer bytes as static files in the same run: GET one
# pull request, GET the pull request list, GET one issue (#41, a pull request
# shown as an issue), GET the issue list, GET the reviews of #42 and the
# comments of one review (both made by one POST before the load), GET the
# requested reviewers of #42, PATCH of a
# pull request's title, the no-route answer and GET /_velmor/version. Prints
# requests per second and
# the 50th and 99th latency percentiles of each, and quayside's share of
# nginx's rate; GET one pull request again while another client keeps
# sending 200 MB JSON bodies that are refused; the three check-run reads (one
# run, its annotations, the runs of a ref) on 1,000 runs of one commit
# (CHECK_RUNS); the three issue comment reads (one comment, an issue's list, the
# repository's list) on 1,000 comments of one issue (ISSUE_COMMENTS); POST
# /graphql with the `issue list` document on 1,000 issues made through REST
# (ISSUES); the three review comment reads (one comment, a pull request's list,
# the repository's list) on 1,000 comments of pull request 41
# (REVIEW_COMMENTS) and the reactions of one of them; then the start-up time, the peak memory of the twin that
# served the load and the latency of POST /_velmor/reset; the two GETs again
# on a twin that keeps the API's URLs as the service writes them
# (VELMOR_PRESERVE_SERVICE_URLS=1). When the build holds
# the 10,000 pull request world (bench/scale_world.py, embedded in the bench
# build's quayside_scale binary), the GETs are measured again on it.
#
#   bench/http_bench.sh [BUILD_DIR]     (default build-bench)
#
# Settings from the environment: DURATION (5s), WARMUP (1s), THREADS (2),
# CONNECTIONS (16), CONNECTION_SWEEP ("1 64": the two GETs again with each of
# these connection counts), STARTS (7), RESETS (200), SCALE_SCENARIO
# (quayside_scale_10k), SCALE_LIST_CONNECTIONS (1). wrk never runs more
# threads than connections. Needs wrk, nginx, curl and python3
# (scripts/install-deps --bench).
# Everything runs as foreground children of this script on free loopback
# ports, with a temporary prefix that is removed at the end; nginx runs
# unprivileged (as nobody when this script runs as root).
set -euo pipefail

build=${1:-build-bench}
binary="$build/quayside"
duration=${DURATION:-5s}
warmup=${WARMUP:-1s}
threads=${THREADS:-2}
connections=${CONNECTIONS:-16}
starts=${STARTS:-7}
resets=${RESETS:-200}
scale_scenario=${SCALE_SCENARIO:-quayside_scale_10k}
here=$(cd "$(dirname "$0")" && pwd)

for tool in wrk nginx curl python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "http_bench: $tool is not installed (scripts/install-deps --bench)" >&2; exit 1; }
done
[ -x "$binary" ] || { echo "http_bench: no quayside binary at $binary" >&2; exit 1; }

tmp=$(mktemp -d /tmp/quayside-http-bench.XXXXXX)
twin_pid=""
time_pid=""
nginx_pid=""
sender_pid=""
. "$here/common.sh"
cleanup() {
  local status=$?
  stop_child "$nginx_pid"
  stop_child "$sender_pid"
  # The twin is a child of time, which is this script's child.
  [ -z "$twin_pid" ] || kill "$twin_pid" 2>/dev/null || true
  stop_child "$time_pid"
  rm -rf "$tmp"
  finish http_bench "$status"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# ---- the twin -----------------------------------------------------------------
# Started under /usr/bin/time -v, which reports the peak resident set size
# when the twin exits at the end of the load. Extra arguments go to the twin.
start_twin() {
  mkdir -p "$tmp/home"
  : >"$tmp/twin.err"
  HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/config" /usr/bin/time -v -o "$tmp/time.txt" \
    "$binary" --addr 127.0.0.1:0 --events=off "$@" >"$tmp/twin.out" 2>"$tmp/twin.err" &
  time_pid=$!
  twin_port=""
  for _ in $(seq 600); do
    twin_port=$(sed -n 's/.* listening on 127\.0\.0\.1:\([0-9]*\) (model.*/\1/p' "$tmp/twin.err" | head -n1)
    [ -n "$twin_port" ] && break
    sleep 0.05
  done
  [ -n "$twin_port" ] || { echo "http_bench: quayside did not start" >&2; cat "$tmp/twin.err" >&2; exit 1; }
  twin_pid=$(pgrep -P "$time_pid" | head -n1)
}
# Stops the twin (a graceful exit, so time reports) and sets rss to its peak
# resident set size in KB. Not in a subshell: only this shell can wait for it.
stop_twin() {
  kill "$twin_pid"
  wait "$time_pid" || true
  twin_pid=""
  time_pid=""
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$tmp/time.txt")
}
step="starting quayside"
start_twin

# ---- nginx with the same bytes ------------------------------------------------------
step="starting nginx with the same answers"
www="$tmp/nginx/www"
mkdir -p "$www" "$tmp/nginx/logs" "$tmp/nginx/temp"
one="/repos/tb-owner/tb-repo/pulls/41"
list="/repos/tb-owner/tb-repo/pulls"
issue="/repos/tb-owner/tb-repo/issues/41"
issues="/repos/tb-owner/tb-repo/issues"
noroute="/no/such/route"
version="/_velmor/version"
reviews="/repos/tb-owner/tb-repo/pulls/42/reviews"
review_comments="$reviews/9100001/comments"
requested="/repos/tb-owner/tb-repo/pulls/42/requested_reviewers"
patch_body='{"title":"Add retry budget to the fetch client"}'
# The PATCH answer as the load will see it (its updated_at moves with the
# clock); first, so the GET answers below are those of the patched world.
curl -sf -X PATCH -H 'Content-Type: application/json' -d "$patch_body" "http://127.0.0.1:$twin_port$one" \
  -o "$www/patch.json"
# One submitted review of #42 with a comment on its patch, for the review
# reads.
curl -sf -X POST -H 'Content-Type: application/json' \
  -d '{"event":"COMMENT","body":"Looks right.","comments":[{"path":"pkg/http/retry.go","body":"Why 4?","line":30}]}' \
  "http://127.0.0.1:$twin_port$reviews" -o /dev/null
curl -sf "http://127.0.0.1:$twin_port$one" -o "$www/pull_41.json"
curl -sf "http://127.0.0.1:$twin_port$list" -o "$www/pulls.json"
curl -sf "http://127.0.0.1:$twin_port$issue" -o "$www/issue_41.json"
curl -sf "http://127.0.0.1:$twin_port$issues" -o "$www/issues.json"
curl -sf "http://127.0.0.1:$twin_port$reviews" -o "$www/reviews.json"
curl -sf "http://127.0.0.1:$twin_port$review_comments" -o "$www/review_comments.json"
curl -sf "http://127.0.0.1:$twin_port$requested" -o "$www/requested.json"
curl -s "http://127.0.0.1:$twin_port$noroute" -o "$www/noroute.json"
# The GraphQL documents the official command-line client sends for `pr view
# 41`, `pr list` and `issue list`, and their answers for nginx to serve.
python3 - "$tmp" <<'PY'
import json, sys
view = """query PullRequestByNumber($owner: String!, $repo: String!, $pr_number: Int!) {
  repository(owner: $owner, name: $repo) { pullRequest(number: $pr_number) {
    id url number title state closed body author { login } isDraft maintainerCanModify mergeable additions deletions
    commitsCount: commits { totalCount } baseRefName headRefName headRepositoryOwner { id login }
    headRepository { id name } isCrossRepository
    reviewRequests(first: 100) { nodes { requestedReviewer { __typename ... on User { login } ... on Team { name slug } } } totalCount }
    reviews(first: 100) { nodes { author { login } state body submittedAt } totalCount }
    assignees(first: 100) { nodes { id login name } totalCount }
    labels(first: 100) { nodes { id name description color } totalCount }
    milestone { number title description dueOn } comments(last: 1) { nodes { author { login } body } totalCount }
    reactionGroups { content users { totalCount } } reviewDecision
    statusCheckRollup: commits(last: 1) { nodes { commit { oid statusCheckRollup { state } } } } } } }"""
lst = """query PullRequestList($owner: String!, $repo: String!, $limit: Int!, $state: [PullRequestState!] = OPEN) {
  repository(owner: $owner, name: $repo) { pullRequests(states: $state, first: $limit,
    orderBy: {field: CREATED_AT, direction: DESC}) { totalCount
    nodes { number title state url headRefName headRepositoryOwner { login } isCrossRepository isDraft createdAt
      author { login } } pageInfo { hasNextPage endCursor } } } }"""
issues = """query IssueList($owner: String!, $repo: String!, $limit: Int, $endCursor: String,
    $states: [IssueState!] = OPEN, $assignee: String, $author: String, $mention: String) {
  repository(owner: $owner, name: $repo) { hasIssuesEnabled
    issues(first: $limit, after: $endCursor, orderBy: {field: CREATED_AT, direction: DESC}, states: $states,
      filterBy: {assignee: $assignee, createdBy: $author, mentioned: $mention}) { totalCount
      nodes { number title url state updatedAt labels(first: 100) { nodes { name color } totalCount }
        author { login } } pageInfo { hasNextPage endCursor } } } }"""
repo = {"owner": "tb-owner", "repo": "tb-repo"}
for name, q, v in (("view", view, {"pr_number": 41}), ("list", lst, {"limit": 30}), ("list100", lst, {"limit": 100}),
                   ("issues", issues, {"limit": 30})):
    open(f"{sys.argv[1]}/gql_{name}.body", "w").write(json.dumps({"query": q, "variables": dict(repo, **v)}))
# The first page of a search for the repository's open pull requests.
search = """query Search($q: String!) { search(query: $q, type: ISSUE, first: 30) { issueCount
  nodes { ... on PullRequest { number title url state isDraft createdAt author { login } labels(first: 10) { nodes { name } } } }
  pageInfo { hasNextPage endCursor } } }"""
open(f"{sys.argv[1]}/gql_search.body", "w").write(
    json.dumps({"query": search, "variables": {"q": "repo:tb-owner/tb-repo is:pr is:open"}}))
PY
curl -sf -X POST --data-binary @"$tmp/gql_view.body" "http://127.0.0.1:$twin_port/graphql" -o "$www/gql_view.json"
curl -sf -X POST --data-binary @"$tmp/gql_list.body" "http://127.0.0.1:$twin_port/graphql" -o "$www/gql_list.json"
grep -q '"errors"' "$www/gql_view.json" "$www/gql_list.json" && { echo "http_bench: GraphQL errors" >&2; exit 1; }
curl -sf "http://127.0.0.1:$twin_port$version" -o "$www/version.json"
nginx_port=$(free_port)
cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/temp/body;
  proxy_temp_path $tmp/nginx/temp/proxy;
  fastcgi_temp_path $tmp/nginx/temp/fastcgi;
  uwsgi_temp_path $tmp/nginx/temp/uwsgi;
  scgi_temp_path $tmp/nginx/temp/scgi;
  default_type application/json;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $www;
    location = /one { try_files /pull_41.json =404; }
    location = /list { try_files /pulls.json =404; }
    location = /issue { try_files /issue_41.json =404; }
    location = /issues { try_files /issues.json =404; }
    location = /reviews { try_files /reviews.json =404; }
    location = /review_comments { try_files /review_comments.json =404; }
    location = /requested { try_files /requested.json =404; }
    location = /patch { try_files /patch.json =404; }
    location = /noroute { try_files /noroute.json =404; }
    location = /version { try_files /version.json =404; }
    location = /gqlview { try_files /gql_view.json =404; }
    location = /gqllist { try_files /gql_list.json =404; }
    location = /gqllist100 { try_files /gql_list100.json =404; }
    location = /gqlsearch { try_files /gql_search.json =404; }
    location = /check_run { try_files /check_run.json =404; }
    location = /annotations { try_files /annotations.json =404; }
    location = /check_runs { try_files /check_runs.json =404; }
    location = /issue_comment { try_files /issue_comment.json =404; }
    location = /issue_comments { try_files /issue_comments.json =404; }
    location = /repo_comments { try_files /repo_comments.json =404; }
    location = /gqlissues { try_files /gql_issues.json =404; }
    location = /review_comment { try_files /review_comment.json =404; }
    location = /pull_review_comments { try_files /pull_review_comments.json =404; }
    location = /repo_review_comments { try_files /repo_review_comments.json =404; }
    location = /review_reactions { try_files /review_reactions.json =404; }
  }
}
EOF
run_as=()
if [ "$(id -u)" = 0 ]; then
  chown -R nobody "$tmp/nginx"
  chmod 755 "$tmp"
  run_as=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
fi
"${run_as[@]}" nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' 2>>"$tmp/nginx/logs/stderr.log" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$nginx_port/one" -o /dev/null && break
  sleep 0.05
done
for pair in "one:$one" "list:$list" "issue:$issue" "issues:$issues" "reviews:$reviews" "review_comments:$review_comments" "requested:$requested" "version:$version"; do
  cmp -s <(curl -sf "http://127.0.0.1:$nginx_port/${pair%%:*}") <(curl -sf "http://127.0.0.1:$twin_port${pair#*:}") ||
    { echo "http_bench: nginx does not serve the twin's bytes for ${pair#*:}" >&2; exit 1; }
done

# ---- load ---------------------------------------------------------------------------
# wrk prints latency percentiles with units (us, ms, s); keep them as printed.
# measure URL [2xx|any] [wrk script]
measure() {
  local url=$1 expect=${2:-2xx} script=()
  [ -n "${3:-}" ] && script=(-s "$3")
  wrk -t1 -c"$((connections < 4 ? connections : 4))" -d"$warmup" "${script[@]}" "$url" >/dev/null
  wrk -t"$((threads < connections ? threads : connections))" -c"$connections" -d"$duration" --latency "${script[@]}" "$url" >"$tmp/wrk.txt"
  local rps p50 p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$tmp/wrk.txt")
  p50=$(awk '$1 == "50%" {print $2}' "$tmp/wrk.txt")
  p99=$(awk '$1 == "99%" {print $2}' "$tmp/wrk.txt")
  if [ "$expect" = 2xx ] && grep -q "Non-2xx" "$tmp/wrk.txt"; then
    echo "http_bench: non-2xx answers for $url" >&2
    exit 1
  fi
  if grep -q "Socket errors" "$tmp/wrk.txt"; then echo "http_bench: socket errors for $url" >&2; exit 1; fi
  echo "$rps $p50 $p99"
}

# row LABEL NGINX_NAME QUAYSIDE_PATH [2xx|any] [wrk script]
row() {
  local label=$1 name=$2 path=$3 expect=${4:-2xx} script=${5:-}
  local twin_figures nginx_figures
  twin_figures=$(measure "http://127.0.0.1:$twin_port$path" "$expect" "$script")
  nginx_figures=$(measure "http://127.0.0.1:$nginx_port/$name")
  read -r q_rps q_p50 q_p99 <<<"$twin_figures"
  read -r n_rps n_p50 n_p99 <<<"$nginx_figures"
  printf '%-30s %-8s %12s %10s %10s\n' "$label" quayside "$q_rps" "$q_p50" "$q_p99"
  printf '%-30s %-8s %12s %10s %10s\n' "" nginx "$n_rps" "$n_p50" "$n_p99"
  printf '%-30s %-8s %11s%%\n' "" ratio "$(python3 -c "print(f'{100*$q_rps/$n_rps:.1f}')")"
}

step="measuring the load"
printf 'http_bench: wrk %s threads, %s connections, %s per run after a %s warm-up\n' \
  "$threads" "$connections" "$duration" "$warmup"
printf '%-30s %-8s %12s %10s %10s\n' "request" "server" "requests/s" "p50" "p99"
row "GET pull request 41 ($(wc -c <"$www/pull_41.json") B)" one "$one"
row "GET pull request list ($(wc -c <"$www/pulls.json") B)" list "$list"
row "GET issue 41 ($(wc -c <"$www/issue_41.json") B)" issue "$issue"
row "GET issue list ($(wc -c <"$www/issues.json") B)" issues "$issues"
row "GET reviews of #42 ($(wc -c <"$www/reviews.json") B)" reviews "$reviews"
row "GET a review's comments ($(wc -c <"$www/review_comments.json") B)" review_comments "$review_comments"
row "GET requested reviewers of #42 ($(wc -c <"$www/requested.json") B)" requested "$requested"
row "PATCH pull request 41 title" patch "$one" 2xx "$here/patch_title.lua"
row "no route (404, $(wc -c <"$www/noroute.json") B)" noroute "$noroute" any
row "GET /_velmor/version" version "$version"
# nginx serves each GraphQL answer's bytes to a GET.
GRAPHQL_BODY="$tmp/gql_view.body" row "POST /graphql pr view 41 ($(wc -c <"$www/gql_view.json") B)" gqlview /graphql 2xx "$here/graphql_post.lua"
GRAPHQL_BODY="$tmp/gql_list.body" row "POST /graphql pr list ($(wc -c <"$www/gql_list.json") B)" gqllist /graphql 2xx "$here/graphql_post.lua"
# One client, and many clients at once: the server lock is shared by all.
for c in ${CONNECTION_SWEEP-1 64}; do
  connections=$c row "GET pull request 41, $c conn." one "$one"
  connections=$c row "GET pull request list, $c conn." list "$list"
done

# GET latency while another client keeps sending 200 MB JSON bodies, each refused
# from its headers (413) and never held in memory or under the server lock.
step="measuring GETs beside refused 200 MB bodies"
python3 "$here/refused_body.py" "$twin_port" >"$tmp/refused.txt" &
sender_pid=$!
sleep 0.5
read -r q_rps q_p50 q_p99 <<<"$(measure "http://127.0.0.1:$twin_port$one")"
kill -TERM "$sender_pid"
wait "$sender_pid" || true
sender_pid=""
# The sender prints its counts when stopped; a run where it printed nothing
# still reports the GET figures.
read -r big_sent big_refused <"$tmp/refused.txt" || { big_sent="?"; big_refused="?"; }
printf '%-30s %-8s %12s %10s %10s\n' "GET pull request 41 beside" quayside "$q_rps" "$q_p50" "$q_p99"
printf '%-30s (%s bodies of 200 MB sent, %s answered 413)\n' "  refused 200 MB bodies" "$big_sent" "$big_refused"

# ---- check runs: the three reads on 1,000 runs of one commit ----------------------------
# Runs of distinct names, so the latest filter keeps every one: the ref list
# chooses among 1,000 and renders a page of 30. The reset below removes them.
step="measuring the check-run reads"
check_runs=${CHECK_RUNS:-1000}
first_run=$(python3 "$here/check_runs_world.py" "$twin_port" "$check_runs")
run="/repos/tb-owner/tb-repo/check-runs/$first_run"
curl -sf "http://127.0.0.1:$twin_port$run" -o "$www/check_run.json"
curl -sf "http://127.0.0.1:$twin_port$run/annotations" -o "$www/annotations.json"
curl -sf "http://127.0.0.1:$twin_port/repos/tb-owner/tb-repo/commits/tb-fix-pagination/check-runs" \
  -o "$www/check_runs.json"
row "GET check run ($(wc -c <"$www/check_run.json") B)" check_run "$run"
row "GET annotations, 30 of 31 ($(wc -c <"$www/annotations.json") B)" annotations "$run/annotations"
row "GET runs of a ref, 30 of $check_runs ($(wc -c <"$www/check_runs.json") B)" check_runs \
  "/repos/tb-owner/tb-repo/commits/tb-fix-pagination/check-runs"

# ---- issue comments: the three reads on 1,000 comments of one issue ------------------
# One issue's list and the repository's list choose among the 1,000 and render
# a page of 30. The reset below removes them.
step="measuring the issue comment reads"
issue_comments=${ISSUE_COMMENTS:-1000}
first_comment=$(python3 "$here/issue_comments_world.py" "$twin_port" "$issue_comments")
comment="/repos/tb-owner/tb-repo/issues/comments/$first_comment"
curl -sf "http://127.0.0.1:$twin_port$comment" -o "$www/issue_comment.json"
curl -sf "http://127.0.0.1:$twin_port/repos/tb-owner/tb-repo/issues/43/comments" -o "$www/issue_comments.json"
curl -sf "http://127.0.0.1:$twin_port/repos/tb-owner/tb-repo/issues/comments" -o "$www/repo_comments.json"
row "GET issue comment ($(wc -c <"$www/issue_comment.json") B)" issue_comment "$comment"
row "GET an issue's comments, 30 of $issue_comments ($(wc -c <"$www/issue_comments.json") B)" issue_comments \
  "/repos/tb-owner/tb-repo/issues/43/comments"
row "GET a repository's issue comments, 30 ($(wc -c <"$www/repo_comments.json") B)" repo_comments \
  "/repos/tb-owner/tb-repo/issues/comments"

# ---- GraphQL issue list: the `issue list` document on 1,000 issues ----------------------
# Issues opened through REST; the list chooses among the 1,000 and projects a
# page of 30. The reset below removes them.
step="measuring the GraphQL issue list"
issue_count=${ISSUES:-1000}
python3 "$here/issues_world.py" "$twin_port" "$issue_count" >/dev/null
curl -sf -X POST --data-binary @"$tmp/gql_issues.body" "http://127.0.0.1:$twin_port/graphql" -o "$www/gql_issues.json"
grep -q '"errors"' "$www/gql_issues.json" && { echo "http_bench: GraphQL errors in the issue list" >&2; exit 1; }
GRAPHQL_BODY="$tmp/gql_issues.body" row "POST /graphql issue list, 30 of $issue_count ($(wc -c <"$www/gql_issues.json") B)" \
  gqlissues /graphql 2xx "$here/graphql_post.lua"
# ---- review comments: the three reads on 1,000 comments of one pull request ----------
# Both lists choose among the 1,000 and render a page of 30, counting the
# page's reactions in one walk. The reset below removes them.
step="measuring the review comment reads"
review_comment_count=${REVIEW_COMMENTS:-1000}
first_review_comment=$(python3 "$here/review_comments_world.py" "$twin_port" "$review_comment_count")
review_comment="/repos/tb-owner/tb-repo/pulls/comments/$first_review_comment"
curl -sf "http://127.0.0.1:$twin_port$review_comment" -o "$www/review_comment.json"
curl -sf "http://127.0.0.1:$twin_port/repos/tb-owner/tb-repo/pulls/41/comments" -o "$www/pull_review_comments.json"
curl -sf "http://127.0.0.1:$twin_port/repos/tb-owner/tb-repo/pulls/comments" -o "$www/repo_review_comments.json"
row "GET review comment ($(wc -c <"$www/review_comment.json") B)" review_comment "$review_comment"
row "GET a pull's review comments, 30 of $review_comment_count ($(wc -c <"$www/pull_review_comments.json") B)" \
  pull_review_comments "/repos/tb-owner/tb-repo/pulls/41/comments"
row "GET a repository's review comments, 30 ($(wc -c <"$www/repo_review_comments.json") B)" repo_review_comments \
  "/repos/tb-owner/tb-repo/pulls/comments"
# The reaction list of one comment walks every reaction of the world: one
# on each of the 1,000 comments and all eight on the first.
python3 "$here/review_reactions_world.py" "$twin_port" "$first_review_comment" "$review_comment_count"
curl -sf "http://127.0.0.1:$twin_port$review_comment/reactions" -o "$www/review_reactions.json"
row "GET a comment's reactions, 8 of $((review_comment_count + 7)) ($(wc -c <"$www/review_reactions.json") B)" \
  review_reactions "$review_comment/reactions"

# ---- start-up, reset, memory ----------------------------------------------------------
step="measuring start-up, reset and memory"
reset_figures=$(python3 "$here/startup.py" reset "$twin_port" "$resets")
read -r reset_p50 reset_p99 <<<"$reset_figures"
nginx_rss=$(ps -o rss= --ppid "$nginx_pid" | awk '{s += $1} END {print s}')
stop_twin
start_ms=$(python3 "$here/startup.py" start "$binary" "$starts")
printf 'start-up, exec to first answer of /_velmor/version (median of %s): %s ms\n' "$starts" "$start_ms"
printf 'POST /_velmor/reset (%s in a row): p50 %s ms, p99 %s ms\n' "$resets" "$reset_p50" "$reset_p99"
printf 'peak resident memory of the twin that served the load: %s MB (nginx workers now: %s MB)\n' \
  "$((rss / 1024))" "$((nginx_rss / 1024))"

# ---- the API's URLs kept ----------------------------------------------------------------
# The rows above have the API's URLs rewritten to the request's origin (the
# default). The same two GETs again on a twin that keeps them
# (VELMOR_PRESERVE_SERVICE_URLS=1), next to nginx serving that twin's bytes.
# Pure reads reuse their encoded answers, so over HTTP the rewriting costs
# only the first answer after each change; service_urls_bench measures it on
# every answer.
step="measuring with the API's URLs kept"
export VELMOR_PRESERVE_SERVICE_URLS=1
start_twin
unset VELMOR_PRESERVE_SERVICE_URLS
curl -sf "http://127.0.0.1:$twin_port$one" -o "$www/pull_41.json"
curl -sf "http://127.0.0.1:$twin_port$list" -o "$www/pulls.json"
grep -q 'https://api.example.com/' "$www/pull_41.json" ||
  { echo "http_bench: VELMOR_PRESERVE_SERVICE_URLS=1 did not keep the API's URLs" >&2; exit 1; }
row "URLs kept: GET pull request 41" one "$one"
row "URLs kept: GET pull request list" list "$list"
stop_twin

# ---- scale: the same GETs on a world of 10,000 pull requests --------------------------
# The world lives in a second binary of the bench build, bench/quayside_scale,
# so the quayside binary measured above boots exactly as the default build's.
scale_binary="$build/bench/quayside_scale"
if [ -x "$scale_binary" ] && grep -qaF "scenarios/$scale_scenario.json" "$scale_binary"; then
  step="measuring the 10k world"
  binary=$scale_binary
  t0=$(date +%s.%N)
  start_twin --scenario "$scale_scenario"
  boot_ms=$(python3 -c "print(f'{1000*($(date +%s.%N)-$t0):.0f}')")
  boot_rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$twin_pid/status")
  curl -sf "http://127.0.0.1:$twin_port$one" -o "$www/pull_41.json"
  curl -sf "http://127.0.0.1:$twin_port$list" -o "$www/pulls.json"
  curl -sf "http://127.0.0.1:$twin_port$issues" -o "$www/issues.json"
  printf 'scale: %s (boot about %s ms, resident memory after boot %s MB)\n' "$scale_scenario" "$boot_ms" \
    "$((boot_rss / 1024))"
  row "10k: GET pull request 41" one "$one"
  # About a second a list request under the server lock: one connection, or
  # wrk's 2 s timeout ends every queued request.
  threads=1 connections=${SCALE_LIST_CONNECTIONS:-1} row "10k: GET pull request list (1 connection)" list "$list"
  threads=1 connections=${SCALE_LIST_CONNECTIONS:-1} row "10k: GET issue list (1 connection)" issues "$issues"
  curl -sf -X POST --data-binary @"$tmp/gql_list100.body" "http://127.0.0.1:$twin_port/graphql" -o "$www/gql_list100.json"
  GRAPHQL_BODY="$tmp/gql_list100.body" threads=1 connections=${SCALE_LIST_CONNECTIONS:-1} \
    row "10k: POST /graphql pullRequests(first: 100) ($(wc -c <"$www/gql_list100.json") B, 1 connection)" gqllist100 /graphql 2xx "$here/graphql_post.lua"
  curl -sf -X POST --data-binary @"$tmp/gql_search.body" "http://127.0.0.1:$twin_port/graphql" -o "$www/gql_search.json"
  GRAPHQL_BODY="$tmp/gql_search.body" threads=1 connections=${SCALE_LIST_CONNECTIONS:-1} \
    row "10k: POST /graphql search, first page of 30 ($(wc -c <"$www/gql_search.json") B, 1 connection)" gqlsearch /graphql 2xx "$here/graphql_post.lua"
  stop_twin
  printf 'peak resident memory of the 10k twin: %s MB\n' "$((rss / 1024))"
else
  echo "scale: no $scale_scenario in this build (bench/README.md, Scale)"
fi
