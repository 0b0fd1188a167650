#!/usr/bin/env bash
# subsonic_bench.sh: what the app interface costs on a large library.
#
# What it measures, against the real program over loopback, on a database of N tracks (default
# 50,000; written by page_bench --make-db: 100 tracks an album, 500 albums):
#   1. getAlbumList2 with a page of 500 albums (alphabeticalByName, newest, random) and search3
#      with an empty query (the way apps sync a whole library) for pages of 500 songs at the
#      start, the middle and the end of the library, and one with the default 20 artists and
#      20 albums besides; each request RUNS times on a fresh connection, the median and the
#      slowest of the total time are shown (goal: below 50 ms);
#   2. a converted stream (Opus at 96 kbit/s from a 3-minute MP3 made with ffmpeg): the time to
#      its first byte, RUNS times (goal: below 300 ms); then CONVERSIONS streams at once, read
#      slowly, while the server's resident memory and that of its ffmpeg children are sampled:
#      the memory one converted stream costs.
#
# Build and run (from the repository root; needs curl, sqlite3 and ffmpeg):
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQD_BENCH=ON
#   ninja -C build-bench quaverdeck page_bench
#   bench/subsonic_bench.sh [path/to/quaverdeck] [path/to/page_bench]
# Environment: TRACKS (50000), RUNS (20), CONVERSIONS (4), PORT (18495).
set -euo pipefail

BIN=$(realpath "${1:-build-bench/quaverdeck}")
MAKEDB=$(realpath "${2:-$(dirname "$BIN")/bench/page_bench}")
TRACKS=${TRACKS:-50000}
RUNS=${RUNS:-20}
CONVERSIONS=${CONVERSIONS:-4}
PORT=${PORT:-18495}
PASSWORD=bench-passwort

. "$(dirname "$0")/common.sh"
bench_require curl sqlite3 ffmpeg
bench_workdir

mkdir -p "$work/qd/data"
"$MAKEDB" --make-db "$work/qd/data/library.db" --tracks "$TRACKS" >/dev/null
ffmpeg -hide_banner -loglevel error -f lavfi -i "sine=frequency=440:duration=180" \
  -c:a libmp3lame -b:a 192k "$work/long.mp3"
sqlite3 "$work/qd/data/library.db" \
  "INSERT INTO tracks(path,filename,title,artist,album_artist,album,duration,container,codec,bitrate,size,modified_at,added_at)
   VALUES('$work/long.mp3','long.mp3','Lang','Bench','Bench','Bench',180,'mp3','mp3',192000,$(stat -c %s "$work/long.mp3"),0,0)"
long=$(sqlite3 "$work/qd/data/library.db" "SELECT id FROM tracks WHERE path='$work/long.mp3'")

cat >"$work/qd/config.toml" <<CONF
listen_address = "127.0.0.1:$PORT"
database_path = "$work/qd/data/library.db"
CONF
printf '%s\n' "$PASSWORD" | (cd "$work/qd" && "$BIN" -config "$work/qd/config.toml" -set-password) >/dev/null 2>&1
(cd "$work/qd" && exec "$BIN" -config "$work/qd/config.toml" >"$work/qd/out.log" 2>&1) &
qd_pid=$!
base="http://127.0.0.1:$PORT/rest"
auth="u=bench&p=$PASSWORD&f=json"
bench_wait_up "$base/ping?$auth"

# timing NAME QUERY: RUNS requests, median and slowest total time in ms, and the reply size.
timing() {
  local name=$1 query=$2 times size
  times=$(for _ in $(seq 1 "$RUNS"); do
    curl -s -o /dev/null -w '%{time_total}\n' "$base/$name?$auth&$query"
  done | sort -n)
  size=$(curl -s "$base/$name?$auth&$query" | wc -c)
  awk -v n="$name" -v q="$query" -v s="$size" '{ t[NR] = $1 * 1000 }
    END { printf "| %s | %s | %.1f | %.1f | %d |\n", n, q, t[int((NR + 1) / 2)], t[NR], s }' <<<"$times"
}

echo "## $TRACKS tracks, $RUNS runs each"
echo
echo "| endpoint | parameters | median ms | slowest ms | reply bytes |"
echo "|---|---|---:|---:|---:|"
timing getAlbumList2 "type=alphabeticalByName&size=500"
timing getAlbumList2 "type=newest&size=500"
timing getAlbumList2 "type=random&size=500"
timing search3 "query=&songCount=500&songOffset=0&artistCount=0&albumCount=0"
timing search3 "query=&songCount=500&songOffset=$((TRACKS / 2))&artistCount=0&albumCount=0"
timing search3 "query=&songCount=500&songOffset=$((TRACKS - 500))&artistCount=0&albumCount=0"
timing search3 "query=&songCount=500&songOffset=0"
timing search3 "query=Nacht&songCount=500"

echo
echo "## converted stream (Opus 96 kbit/s from a 192 kbit/s MP3)"
# A reply that is not audio (an API error) would time nothing worth having: say so.
type=$(curl -s -o /dev/null --max-time 2 -w '%{content_type}' \
  "$base/stream?$auth&id=tr-$long&format=opus&maxBitRate=96" || true)
[ "$type" = audio/ogg ] || { echo "no converted stream: $type" >&2; curl -s "$base/stream?$auth&id=tr-$long&format=opus&maxBitRate=96" | head -c 400 >&2; }
starts=$(for _ in $(seq 1 "$RUNS"); do
  curl -s -o /dev/null --max-time 2 -w '%{time_starttransfer}\n' \
    "$base/stream?$auth&id=tr-$long&format=opus&maxBitRate=96" || true
  echo
done | grep -v '^$' | sort -n)
awk '{ t[NR] = $1 * 1000 } END { printf "first byte: median %.0f ms, slowest %.0f ms\n", t[int((NR + 1) / 2)], t[NR] }' <<<"$starts"

sleep 1
idle=$(rss)
readers=()
for _ in $(seq 1 "$CONVERSIONS"); do
  curl -s -o /dev/null --limit-rate 16k --max-time 8 \
    "$base/stream?$auth&id=tr-$long&format=opus&maxBitRate=96" &
  readers+=($!)
done
sleep 4
busy=$(rss)
children=$({ pgrep -P "$qd_pid" ffmpeg || true; } | while read -r p; do awk '/^VmRSS/ {print $2}' "/proc/$p/status"; done |
  awk '{ s += $1; n++ } END { printf "%d %d", n, s }')
wait "${readers[@]}" || true  # the readers end at their time limit
read -r nkids kidkb <<<"$children"
echo "$CONVERSIONS streams at once: server VmRSS $idle kB idle, $busy kB busy;" \
  "$nkids ffmpeg processes, $kidkb kB together ($((kidkb / (nkids > 0 ? nkids : 1))) kB each)"
