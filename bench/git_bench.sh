#!/usr/bin/env bash
# Times the real git client against the twin and, in the same run, against
# git's own server (git http-backend behind a tiny CGI wrapper) holding the
# same repository, and prints the ratios:
#   - a clone of the canonical repository (the twin serves the dumb
#     protocol, git http-backend the smart one);
#   - a push of a ~10 MB history (100 commits of 100 KB each) to a new
#     branch, into the canonical world (the twin is reset before each push)
#     and into a fresh copy of the same repository.
# Usage: bench/git_bench.sh [build dir] (default build-bench). Loopback only.
set -euo pipefail
build=${1:-build-bench}
bin="$build/quayside"
[ -x "$bin" ] || { echo "git_bench: no $bin" >&2; exit 1; }
clones=${GIT_BENCH_CLONES:-10}
pushes=${GIT_BENCH_PUSHES:-3}

work=$(mktemp -d)
twin_pid=""
cgi_pid=""
. "$(dirname "$0")/common.sh"
cleanup() {
  local status=$?
  stop_child "$twin_pid"
  stop_child "$cgi_pid"
  rm -rf "$work"
  finish git_bench "$status"
}
trap cleanup EXIT

# git with no user or system configuration and fixed identities.
export HOME="$work/home" GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_TERMINAL_PROMPT=0 LC_ALL=C
export GIT_AUTHOR_NAME=Bench GIT_AUTHOR_EMAIL=bench@example.com GIT_COMMITTER_NAME=Bench
export GIT_COMMITTER_EMAIL=bench@example.com GIT_AUTHOR_DATE="1760000000 +0000" GIT_COMMITTER_DATE="1760000000 +0000"
mkdir -p "$HOME"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# ---- the twin ----
step="starting the twin"
"$bin" --addr 127.0.0.1:0 --events=off 2>"$work/twin.log" &
twin_pid=$!
for _ in $(seq 100); do
  grep -q " listening on " "$work/twin.log" 2>/dev/null && break
  sleep 0.1
done
twin_port=$(sed -n 's/.* listening on [^ ]*:\([0-9]*\) (model.*/\1/p' "$work/twin.log" | head -n1)
[ -n "$twin_port" ] || { echo "git_bench: the twin did not start" >&2; cat "$work/twin.log" >&2; exit 1; }
twin_url="http://127.0.0.1:$twin_port/tb-owner/tb-repo.git"

# ---- git http-backend behind a CGI wrapper ----
step="starting git http-backend"
cat >"$work/cgi.py" <<'PY'
import http.server, os, subprocess, sys

root, portfile = sys.argv[1], sys.argv[2]

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.run(b"")

    def do_POST(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                body += self.rfile.read(size)
                self.rfile.readline()
        else:
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.run(bytes(body))

    def run(self, body):
        path, _, query = self.path.partition("?")
        env = {"PATH": os.environ["PATH"], "HOME": root, "GIT_CONFIG_NOSYSTEM": "1",
               "GIT_PROJECT_ROOT": root, "GIT_HTTP_EXPORT_ALL": "1", "REMOTE_USER": "bench",
               "REMOTE_ADDR": "127.0.0.1", "REQUEST_METHOD": self.command, "PATH_INFO": path,
               "QUERY_STRING": query, "CONTENT_TYPE": self.headers.get("Content-Type", ""),
               "CONTENT_LENGTH": str(len(body))}
        if self.headers.get("Content-Encoding"):
            env["HTTP_CONTENT_ENCODING"] = self.headers["Content-Encoding"]
        if self.headers.get("Git-Protocol"):
            env["GIT_PROTOCOL"] = self.headers["Git-Protocol"]
        out = subprocess.run(["git", "http-backend"], input=body, env=env, capture_output=True).stdout
        sep = b"\r\n\r\n" if b"\r\n\r\n" in out else b"\n\n"
        head, _, payload = out.partition(sep)
        status, headers = 200, []
        for line in head.replace(b"\r\n", b"\n").split(b"\n"):
            name, _, value = line.decode("latin-1").partition(":")
            if name.lower() == "status":
                status = int(value.strip().split()[0])
            elif name:
                headers.append((name, value.strip()))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(portfile, "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()
PY
mkdir -p "$work/served"
python3 "$work/cgi.py" "$work/served" "$work/cgi.port" &
cgi_pid=$!
for _ in $(seq 100); do
  [ -s "$work/cgi.port" ] && break
  sleep 0.1
done
cgi_port=$(cat "$work/cgi.port")

# The same repository for git's server: a bare clone of what the twin serves.
step="copying the canonical repository"
git clone -q --bare "$twin_url" "$work/canonical.git"
git -C "$work/canonical.git" fetch -q "$twin_url" '+refs/heads/*:refs/heads/*'
cp -r "$work/canonical.git" "$work/served/tb-repo.git"
backend_url="http://127.0.0.1:$cgi_port/tb-repo.git"

# ---- a ~10 MB history: 100 commits, each adding 100 KB of base64 text ----
step="building the pushed history"
git init -q "$work/history"
python3 - "$work/stream" <<'PY'
import base64, random, sys
rng = random.Random(7)
with open(sys.argv[1], "wb") as out:
    for i in range(100):
        data = base64.encodebytes(rng.randbytes(75 * 1024))
        out.write(b"commit refs/heads/history\n")
        out.write(b"committer Bench <bench@example.com> %d +0000\n" % (1760000000 + i))
        msg = b"add part %d\n" % i
        out.write(b"data %d\n%s" % (len(msg), msg))
        out.write(b"M 100644 inline data/part-%03d.txt\n" % i)
        out.write(b"data %d\n%s\n" % (len(data), data))
PY
git -C "$work/history" fast-import --quiet <"$work/stream"
history_bytes=$(git -C "$work/history" count-objects -v | awk '/size-pack/ {print $2 * 1024}')

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

time_clone() {  # url -> one clone's milliseconds
  local dir="$work/clone"
  rm -rf "$dir"
  local t0 t1
  t0=$(now_ms)
  git clone -q "$1" "$dir"
  t1=$(now_ms)
  git -C "$dir" fsck --full --no-progress >/dev/null 2>&1 || { echo "git_bench: clone of $1 failed fsck" >&2; exit 1; }
  echo $((t1 - t0))
}

time_push() {  # url -> one push's milliseconds
  local t0 t1
  t0=$(now_ms)
  git -C "$work/history" push -q "$1" history:refs/heads/bench-history 2>"$work/push.err" ||
    { cat "$work/push.err" >&2; exit 1; }
  t1=$(now_ms)
  echo $((t1 - t0))
}

step="timing clones"
twin_clone=$(for _ in $(seq "$clones"); do time_clone "$twin_url"; done | median)
backend_clone=$(for _ in $(seq "$clones"); do time_clone "$backend_url"; done | median)
step="timing pushes"
twin_push=$(for _ in $(seq "$pushes"); do
  curl -s -o /dev/null -X POST "http://127.0.0.1:$twin_port/_velmor/reset"
  time_push "$twin_url"
done | median)
backend_push=$(for _ in $(seq "$pushes"); do
  rm -rf "$work/served/tb-repo.git"
  cp -r "$work/canonical.git" "$work/served/tb-repo.git"
  time_push "$backend_url"
done | median)

step="printing the table"
objects=$(git -C "$work/canonical.git" count-objects -v | awk '/in-pack|^count/ {n += $2} END {print n}')
printf 'git over HTTP, median of %s clones and %s pushes (ms; ratio = quayside / git http-backend)\n' "$clones" "$pushes"
printf '%-44s %10s %18s %8s\n' "operation" "quayside" "git http-backend" "ratio"
printf '%-44s %10s %18s %8.2f\n' "clone canonical repository ($objects objects)" "$twin_clone" "$backend_clone" \
  "$(awk -v a="$twin_clone" -v b="$backend_clone" 'BEGIN {print (b > 0) ? a / b : 0}')"
printf '%-44s %10s %18s %8.2f\n' "push 100 commits, $((history_bytes / 1048576)) MB packed" "$twin_push" "$backend_push" \
  "$(awk -v a="$twin_push" -v b="$backend_push" 'BEGIN {print (b > 0) ? a / b : 0}')"
