#!/usr/bin/env bash
# convert_bench.sh: converted streams (GET /stream/{id}?format=opus), the first byte and the
# memory they cost.
#
# What it measures, on one 10-minute FLAC file (pink noise, 44.1 kHz stereo, made with ffmpeg):
#   1. time to the first body byte of a converted stream (curl's time_starttransfer over a
#      fresh loopback connection), 20 requests one after another, from the start and from
#      t=300 (a seek into the middle); median and worst; goal < 300 ms;
#   2. memory per converted stream: quaverdeck's resident memory (VmRSS) at rest and with N
#      streams open at once (N = the conversion slots, two per core), each client reading
#      16 kB/s (slower than the stream, so every stream stays open and backpressure holds the
#      tool); (RSS with N - RSS at rest) / N, and next to it the memory of one ffmpeg child (a
#      process of its own, not in the server's figure): its RSS and the part of it that is its
#      own (private pages; the rest are shared libraries, in memory once for all);
#   3. 3 x N clients at once: how many ffmpeg run at the most (never more than N) and how many
#      clients got 503 after the wait.
#
# Build and run (from the repository root; needs curl and sqlite3):
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release
#   ninja -C build-bench quaverdeck
#   bench/convert_bench.sh [path/to/quaverdeck]
# Environment: PORT (18497).
set -euo pipefail

BIN=$(realpath "${1:-build-bench/quaverdeck}")
PORT=${PORT:-18497}
NGINX_PORT=0

. "$(dirname "$0")/common.sh"
bench_require curl sqlite3 ffmpeg
bench_workdir

mkdir -p "$work/media"
ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "anoisesrc=d=600:c=pink:r=44100" \
  -ac 2 -c:a flac "$work/media/long.flac"

bench_start_quaverdeck
bench_wait_up "http://127.0.0.1:$PORT/health"
id=$(sqlite3 "$work/qd/data/library.db" \
  "INSERT INTO tracks(path,filename,container,size,modified_at,added_at,duration) VALUES('$work/media/long.flac','long.flac','flac',0,0,0,600) RETURNING id;")
URL="http://127.0.0.1:$PORT/stream/$id?format=opus"

slots=$((2 * $(nproc)))
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $slots conversion slots"

# first_bytes URL: time to the first body byte of 20 requests, "median worst" in ms. Each
# request reads 64 kB and hangs up.
first_bytes() {
  local i
  for i in $(seq 1 20); do
    { curl -s -N -w '%{stderr}%{time_starttransfer}\n' "$1" 2>&3 | head -c 65536 >/dev/null; } 3>&1 |
      awk '{ printf "%.1f\n", $1 * 1000 }' || true
  done | sort -n | awk '{ v[NR] = $1 } END { printf "%s %s", v[int((NR + 1) / 2)], v[NR] }'
}

# Warm up the tool's libraries in the page cache.
curl -s -N "$URL" | head -c 65536 >/dev/null || true

# tool_first_byte ARGS...: the same figures for ffmpeg run directly (no server), the floor
# under the server's figure on this machine at this load.
tool_first_byte() {
  local i t0 t1
  for i in $(seq 1 20); do
    t0=$(date +%s%N)
    "$@" 2>/dev/null | head -c 1 >/dev/null || true
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 100000)) | awk '{ printf "%.1f\n", $1 / 10 }'
  done | sort -n | awk '{ v[NR] = $1 } END { printf "%s %s", v[int((NR + 1) / 2)], v[NR] }'
}

echo
echo "| stream | first byte, median ms | first byte, worst ms |"
echo "|---|---:|---:|"
read -r med worst <<<"$(tool_first_byte ffmpeg -hide_banner -version)"
echo "| (floor) ffmpeg -version, no server | $med | $worst |"
read -r med worst <<<"$(tool_first_byte ffmpeg -nostdin -loglevel error -i "$work/media/long.flac" \
  -c:a libopus -b:a 128k -flush_packets 1 -f ogg pipe:1)"
echo "| (floor) the same conversion by ffmpeg alone, no server | $med | $worst |"
read -r med worst <<<"$(first_bytes "$URL")"
echo "| opus 128 kbit/s from the start | $med | $worst |"
read -r med worst <<<"$(first_bytes "$URL&t=300")"
echo "| opus 128 kbit/s from t=300 | $med | $worst |"
read -r med worst <<<"$(first_bytes "http://127.0.0.1:$PORT/stream/$id?format=mp3")"
echo "| mp3 128 kbit/s from the start | $med | $worst |"

# ffmpeg children of the server and their resident memory in kB.
tools() { pgrep -P "$qd_pid" -x ffmpeg || true; }
# tool_mem: "RSS private" of the tools in kB; private = what is theirs alone (the shared
# libraries' pages counted once in the machine, not per tool).
tool_mem() {
  local p rss=0 priv=0
  for p in $(tools); do
    rss=$((rss + $(awk '/^VmRSS/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)))
    priv=$((priv + $(awk '/^Private_(Clean|Dirty)/ {s += $2} END {print s + 0}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)))
  done
  echo "$rss $priv"
}

sleep 1
rest=$(rss)
pids=()
for _ in $(seq 1 "$slots"); do
  curl -s -o /dev/null --limit-rate 16k "$URL" &
  pids+=($!)
done
sleep 4
open=$(rss)
running=$(tools | wc -l)
read -r tools_kb tools_priv <<<"$(tool_mem)"
kill "${pids[@]}" 2>/dev/null || true
wait "${pids[@]}" 2>/dev/null || true
echo
n=$((running > 0 ? running : 1))
echo "| streams open | server RSS at rest kB | server RSS with them kB | server kB per stream | ffmpeg RSS per stream kB | ffmpeg private kB per stream |"
echo "|---:|---:|---:|---:|---:|---:|"
echo "| $running | $rest | $open | $(((open - rest) / n)) | $((tools_kb / n)) | $((tools_priv / n)) |"

sleep 1
echo
echo "after the clients left: $(tools | wc -l) ffmpeg running"

# More clients than slots: the extra ones wait up to 10 s, then get 503.
clients=$((3 * slots))
most=0
codes="$work/codes"
: >"$codes"
pids=()
for _ in $(seq 1 "$clients"); do
  curl -s -o /dev/null -w '%{http_code}\n' --limit-rate 64k --max-time 14 "$URL" >>"$codes" &
  pids+=($!)
done
for _ in $(seq 1 12); do
  n=$(tools | wc -l)
  [ "$n" -gt "$most" ] && most=$n
  sleep 1
done
wait "${pids[@]}" 2>/dev/null || true
echo "$clients clients at once: at most $most ffmpeg at a time; replies: $(sort "$codes" | uniq -c | awk '{ printf "%s x %s, ", $1, $2 }')"
