#!/usr/bin/env bash
# http_bench.sh: request rate of the HTTP server under keep-alive load, next to nginx.
#
# What it measures, in one run on the same machine:
#   1. quaverdeck, GET /health           (router, middleware, worker pool, JSON reply)
#   2. quaverdeck, GET /api/scan/status  (the same plus the scanner's status lock)
#   3. nginx (one worker process), GET of a small static file of the same size as /health's body
# each with wrk: THREADS client threads, CONNS keep-alive connections, DURATION per target,
# after a short warm-up. It prints requests per second, the ratio to nginx, and quaverdeck's
# resident memory (VmRSS) before the load, after the warm-up and after every run, so that a
# leak under load shows as growth.
#
# Build and run (from the repository root; needs the Debian packages wrk and nginx):
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release
#   ninja -C build-bench quaverdeck
#   bench/http_bench.sh [path/to/quaverdeck]
# Environment: DURATION (10s), CONNS (64), THREADS (2), PORT (18480; nginx uses PORT+1).
set -euo pipefail

BIN=$(realpath "${1:-build-bench/quaverdeck}")
DURATION=${DURATION:-10s}
CONNS=${CONNS:-64}
THREADS=${THREADS:-2}
PORT=${PORT:-18480}
NGINX_PORT=$((PORT + 1))

for tool in wrk nginx; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || {
    echo "missing: $tool (apt-get install $tool)" >&2
    exit 1
  }
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
# nginx workers drop to an unprivileged user when started as root; they must read the file.
chmod 755 "$work"
qd_pid=""
nginx_pid=""
cleanup() {
  [ -n "$qd_pid" ] && kill "$qd_pid" 2>/dev/null && wait "$qd_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# quaverdeck with an empty library in its own folder.
mkdir -p "$work/qd"
cat >"$work/qd/config.toml" <<EOF
listen_address = "127.0.0.1:$PORT"
database_path = "$work/qd/data/library.db"
EOF
(cd "$work/qd" && exec "$BIN" -config "$work/qd/config.toml" >"$work/qd/out.log" 2>&1) &
qd_pid=$!

# nginx: one worker, no access log, a static file as small as the health reply.
mkdir -p "$work/nginx/www" "$work/nginx/tmp"
printf '{"ok":true,"scanning":false}\n' >"$work/nginx/www/health.json"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $work/nginx/www;
    default_type application/json;
  }
}
EOF
"$NGINX" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!

wait_up() {
  for _ in $(seq 1 100); do
    curl -fsS -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "not answering: $1" >&2
  cat "$work/nginx/error.log" "$work/qd/out.log" >&2 || true
  exit 1
}
wait_up "http://127.0.0.1:$PORT/health"
wait_up "http://127.0.0.1:$NGINX_PORT/health.json"

rss() { awk '/^VmRSS/ {print $2 " kB"}' "/proc/$qd_pid/status"; }

# rate URL: requests per second that wrk reports.
rate() {
  wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency "$1" >"$work/wrk.txt"
  local errors
  errors=$(grep -E 'Non-2xx|Socket errors' "$work/wrk.txt" || true)
  [ -n "$errors" ] && echo "  wrk: $errors" >&2
  awk '/^Requests\/sec/ {print $2}' "$work/wrk.txt"
}

echo "machine: $(nproc) cores; wrk -t$THREADS -c$CONNS -d$DURATION"
echo "quaverdeck RSS at rest:           $(rss)"
wrk -t"$THREADS" -c"$CONNS" -d2s "http://127.0.0.1:$PORT/health" >/dev/null
echo "quaverdeck RSS after warm-up:     $(rss)"

health=$(rate "http://127.0.0.1:$PORT/health")
echo "quaverdeck RSS after /health:     $(rss)"
status=$(rate "http://127.0.0.1:$PORT/api/scan/status")
echo "quaverdeck RSS after scan status: $(rss)"
wrk -t"$THREADS" -c"$CONNS" -d2s "http://127.0.0.1:$NGINX_PORT/health.json" >/dev/null
static=$(rate "http://127.0.0.1:$NGINX_PORT/health.json")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f %%", 100 * a / b }'; }
echo
echo "| target | requests/s | vs nginx |"
echo "|---|---:|---:|"
echo "| nginx, static file | $static | 100 % |"
echo "| quaverdeck GET /health | $health | $(ratio "$health" "$static") |"
echo "| quaverdeck GET /api/scan/status | $status | $(ratio "$status" "$static") |"
