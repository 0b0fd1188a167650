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

. "$(dirname "$0")/common.sh"
bench_require wrk nginx curl
bench_workdir

# quaverdeck with an empty library in its own folder.
bench_start_quaverdeck

# nginx: one worker, no access log, a static file as small as the health reply.
mkdir -p "$work/nginx/www"
printf '{"ok":true,"scanning":false}\n' >"$work/nginx/www/health.json"
bench_start_nginx "$work/nginx/www" application/json 1 1024

bench_wait_up "http://127.0.0.1:$PORT/health"
bench_wait_up "http://127.0.0.1:$NGINX_PORT/health.json"

# rate URL: requests per second that wrk reports.
rate() {
  wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency "$1" >"$work/wrk.txt"
  local errors
  errors=$(grep -E 'Non-2xx|Socket errors' "$work/wrk.txt" || true)
  [ -n "$errors" ] && echo "  wrk: $errors" >&2
  awk '/^Requests\/sec/ {print $2}' "$work/wrk.txt"
}

echo "machine: $(nproc) cores; wrk -t$THREADS -c$CONNS -d$DURATION"
echo "quaverdeck RSS at rest:           $(rss) kB"
wrk -t"$THREADS" -c"$CONNS" -d2s "http://127.0.0.1:$PORT/health" >/dev/null
echo "quaverdeck RSS after warm-up:     $(rss) kB"

health=$(rate "http://127.0.0.1:$PORT/health")
echo "quaverdeck RSS after /health:     $(rss) kB"
status=$(rate "http://127.0.0.1:$PORT/api/scan/status")
echo "quaverdeck RSS after scan status: $(rss) kB"
wrk -t"$THREADS" -c"$CONNS" -d2s "http://127.0.0.1:$NGINX_PORT/health.json" >/dev/null
static=$(rate "http://127.0.0.1:$NGINX_PORT/health.json")

echo
echo "| target | requests/s | vs nginx |"
echo "|---|---:|---:|"
echo "| nginx, static file | $static | 100 % |"
echo "| quaverdeck GET /health | $health | $(ratio "$health" "$static") |"
echo "| quaverdeck GET /api/scan/status | $status | $(ratio "$status" "$static") |"
