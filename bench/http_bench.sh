#!/usr/bin/env bash
# HTTP load on loopback: GET one pull request and GET the pull request list
# from the Release quayside, next to nginx serving the very same answer bytes
# as static files in the same run, with wrk. Prints requests per second and
# the 50th and 99th latency percentiles of each, and quayside's share of
# nginx's rate.
#
#   bench/http_bench.sh [BUILD_DIR]     (default build-bench)
#
# Settings from the environment: DURATION (5s), WARMUP (1s), THREADS (2),
# CONNECTIONS (16). Needs wrk, nginx and curl (scripts/install-deps --bench).
# Everything runs as foreground children of this script on free loopback
# ports, with a temporary prefix that is removed at the end; nginx runs
# unprivileged (as nobody when this script runs as root).
set -euo pipefail

build=${1:-build-bench}
binary="$build/src/twin/quayside"
duration=${DURATION:-5s}
warmup=${WARMUP:-1s}
threads=${THREADS:-2}
connections=${CONNECTIONS:-16}

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "http_bench: $tool is not installed (scripts/install-deps --bench)" >&2; exit 1; }
done
[ -x "$binary" ] || { echo "http_bench: no quayside binary at $binary" >&2; exit 1; }

tmp=$(mktemp -d /tmp/quayside-http-bench.XXXXXX)
twin_pid=""
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  [ -n "$twin_pid" ] && kill "$twin_pid" 2>/dev/null && wait "$twin_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# ---- the twin -----------------------------------------------------------------
mkdir -p "$tmp/home"
HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/config" "$binary" --addr 127.0.0.1:0 --events=off \
  >"$tmp/twin.out" 2>"$tmp/twin.err" &
twin_pid=$!
twin_port=""
for _ in $(seq 100); do
  twin_port=$(sed -n 's/.* listening on 127\.0\.0\.1:\([0-9]*\) (model.*/\1/p' "$tmp/twin.err" | head -n1)
  [ -n "$twin_port" ] && break
  sleep 0.05
done
[ -n "$twin_port" ] || { echo "http_bench: quayside did not start" >&2; cat "$tmp/twin.err" >&2; exit 1; }

# ---- nginx with the same bytes ------------------------------------------------------
www="$tmp/nginx/www"
mkdir -p "$www" "$tmp/nginx/logs" "$tmp/nginx/temp"
one="/repos/tb-owner/tb-repo/pulls/41"
list="/repos/tb-owner/tb-repo/pulls"
curl -sf "http://127.0.0.1:$twin_port$one" -o "$www/pull_41.json"
curl -sf "http://127.0.0.1:$twin_port$list" -o "$www/pulls.json"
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
for pair in "one:$one" "list:$list"; do
  cmp -s <(curl -sf "http://127.0.0.1:$nginx_port/${pair%%:*}") <(curl -sf "http://127.0.0.1:$twin_port${pair#*:}") ||
    { echo "http_bench: nginx does not serve the twin's bytes for ${pair#*:}" >&2; exit 1; }
done

# ---- load ---------------------------------------------------------------------------
# wrk prints latency percentiles with units (us, ms, s); keep them as printed.
measure() {
  local url=$1
  wrk -t1 -c4 -d"$warmup" "$url" >/dev/null
  wrk -t"$threads" -c"$connections" -d"$duration" --latency "$url" >"$tmp/wrk.txt"
  local rps p50 p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$tmp/wrk.txt")
  p50=$(awk '$1 == "50%" {print $2}' "$tmp/wrk.txt")
  p99=$(awk '$1 == "99%" {print $2}' "$tmp/wrk.txt")
  if grep -q "Non-2xx" "$tmp/wrk.txt"; then echo "http_bench: non-2xx answers for $url" >&2; exit 1; fi
  echo "$rps $p50 $p99"
}

printf 'http_bench: wrk %s threads, %s connections, %s per run after a %s warm-up; %s and %s bytes\n' \
  "$threads" "$connections" "$duration" "$warmup" "$(wc -c <"$www/pull_41.json")" "$(wc -c <"$www/pulls.json")"
printf '%-26s %-8s %12s %10s %10s\n' "request" "server" "requests/s" "p50" "p99"
for pair in "one:$one" "list:$list"; do
  name=${pair%%:*}
  path=${pair#*:}
  twin_figures=$(measure "http://127.0.0.1:$twin_port$path")
  nginx_figures=$(measure "http://127.0.0.1:$nginx_port/$name")
  read -r q_rps q_p50 q_p99 <<<"$twin_figures"
  read -r n_rps n_p50 n_p99 <<<"$nginx_figures"
  label=$([ "$name" = one ] && echo "GET pull request 41" || echo "GET pull request list")
  printf '%-26s %-8s %12s %10s %10s\n' "$label" quayside "$q_rps" "$q_p50" "$q_p99"
  printf '%-26s %-8s %12s %10s %10s\n' "" nginx "$n_rps" "$n_p50" "$n_p99"
  printf '%-26s %-8s %11s%%\n' "" ratio "$(python3 -c "print(f'{100*$q_rps/$n_rps:.1f}')")"
done
