#!/usr/bin/env bash
# stream_bench.sh: throughput of audio streaming (GET /stream/{id}) next to nginx with sendfile.
#
# What it measures, in one run on the same machine, on one 50 MB file:
#   1. full requests (the whole file) with 1 and with 32 concurrent keep-alive clients;
#   2. ranged requests (Range: bytes=X-Y, 1 MiB from the middle, as a seeking player sends
#      them) with 1 and with 32 clients;
# each against quaverdeck and against nginx (one worker per core, sendfile on) serving the same file,
# measured with wrk as bytes per second; the table gives both and the ratio. Then 256 clients
# stream the whole file at once from quaverdeck while its thread count and resident memory
# (VmRSS) are sampled every second: both must stay flat.
#
# Build and run (from the repository root; needs the Debian packages wrk, nginx and sqlite3):
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release
#   ninja -C build-bench quaverdeck
#   bench/stream_bench.sh [path/to/quaverdeck]
# Environment: DURATION (10s), THREADS (2), PORT (18490; nginx uses PORT+1), SIZE_MB (50).
set -euo pipefail

BIN=$(realpath "${1:-build-bench/quaverdeck}")
DURATION=${DURATION:-10s}
THREADS=${THREADS:-2}
PORT=${PORT:-18490}
NGINX_PORT=$((PORT + 1))
SIZE_MB=${SIZE_MB:-50}

. "$(dirname "$0")/common.sh"
bench_require wrk nginx sqlite3 curl
bench_workdir

# The one file both servers send.
mkdir -p "$work/media"
chmod 755 "$work/media"
head -c "$((SIZE_MB * 1024 * 1024))" /dev/urandom >"$work/media/big.mp3"
chmod 644 "$work/media/big.mp3"
size=$(stat -c %s "$work/media/big.mp3")

# quaverdeck with an empty library; the track row is added once its database exists.
bench_start_quaverdeck
bench_start_nginx "$work/media" audio/mpeg auto 2048 "sendfile on; tcp_nopush on;"

bench_wait_up "http://127.0.0.1:$PORT/health" -r 0-0
id=$(sqlite3 "$work/qd/data/library.db" \
  "INSERT INTO tracks(path,filename,container,size,modified_at,added_at) VALUES('$work/media/big.mp3','big.mp3','mp3',$size,0,0) RETURNING id;")
QD="http://127.0.0.1:$PORT/stream/$id"
NG="http://127.0.0.1:$NGINX_PORT/big.mp3"
bench_wait_up "$QD" -r 0-0
bench_wait_up "$NG" -r 0-0

range_start=$((size / 2))
RANGE="Range: bytes=$range_start-$((range_start + 1048575))"

# mbps URL CONNS [HEADER]: megabytes (10^6) per second that wrk reports moved.
mbps() {
  local t=$THREADS
  [ "$2" -lt "$t" ] && t=$2
  # A whole file takes seconds per request under load; wrk's 2 s default would count those
  # as time-outs.
  local args=(-t"$t" -c"$2" -d"$DURATION" --timeout 120s)
  [ $# -ge 3 ] && args+=(-H "$3")
  wrk "${args[@]}" "$1" >"$work/wrk.txt"
  local errors
  errors=$(grep -E 'Non-2xx|Socket errors' "$work/wrk.txt" || true)
  [ -n "$errors" ] && echo "  wrk: $errors" >&2
  awk '/^Transfer\/sec/ {
    v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[A-Za-z]+$/, "", v)
    f = unit == "GB" ? 1073741824 : unit == "MB" ? 1048576 : unit == "KB" ? 1024 : 1
    printf "%.0f", v * f / 1e6
  }' "$work/wrk.txt"
}

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); file $size bytes; wrk -t$THREADS -d$DURATION"
echo "quaverdeck at rest: $(threads) threads, $(rss) kB RSS"
wrk -t"$THREADS" -c4 -d2s --timeout 120s "$QD" >/dev/null
wrk -t"$THREADS" -c4 -d2s --timeout 120s "$NG" >/dev/null

echo
echo "| requests | clients | nginx MB/s | quaverdeck MB/s | quaverdeck / nginx |"
echo "|---|---:|---:|---:|---:|"
for conns in 1 32; do
  n=$(mbps "$NG" "$conns"); q=$(mbps "$QD" "$conns")
  echo "| full file | $conns | $n | $q | $(ratio "$q" "$n") |"
done
for conns in 1 32; do
  n=$(mbps "$NG" "$conns" "$RANGE"); q=$(mbps "$QD" "$conns" "$RANGE")
  echo "| 1 MiB range | $conns | $n | $q | $(ratio "$q" "$n") |"
done

# 256 clients at once: sample threads and memory while they stream.
(
  while sleep 1; do echo "$(threads) $(rss)"; done
) >"$work/samples.txt" &
sampler_pid=$!
q256=$(mbps "$QD" 256)
kill "$sampler_pid" 2>/dev/null || true
sampler_pid=""
echo
echo "256 clients streaming the full file: $q256 MB/s in all"
awk 'NR == 1 { tmin = tmax = $1; rmin = rmax = $2 }
     { if ($1 < tmin) tmin = $1; if ($1 > tmax) tmax = $1; if ($2 < rmin) rmin = $2; if ($2 > rmax) rmax = $2 }
     END { printf "  threads during the load: %d to %d; RSS: %d to %d kB (%d samples)\n", tmin, tmax, rmin, rmax, NR }' \
  "$work/samples.txt"
echo "quaverdeck afterwards: $(threads) threads, $(rss) kB RSS"
