#!/usr/bin/env bash
# Generates the browser tests' small library with ffmpeg into the folder given:
#   <out>/music: an album whose first track has no cover (the card must name a covered one),
#                a compilation (album artist "Various Artists", each track its own artist),
#                a solo album, and a track whose tags are hostile markup;
#   <out>/books: one book (blank and '&' in its folder name) with chapters that sort
#                naturally (1, 2, 10), short enough to run into each other; and a book ripped
#                disc by disc (CD1/, CD2/, CD10/, whose file names alone would mix the discs);
#                and a book that is one .m4b file with three chapter marks.
set -euo pipefail
out=${1:?usage: make-media.sh <folder>}
mkdir -p "$out/music" "$out/books"
cover="$out/cover.jpg"
ffmpeg -hide_banner -loglevel error -y -f lavfi -i "color=c=0x48d7ff:s=320x320" -frames:v 1 "$cover"

# track <file> <seconds> <frequency> <with cover: yes|no> then -metadata pairs
track() {
  local file=$1 seconds=$2 freq=$3 withCover=$4
  shift 4
  local meta=()
  while [ $# -gt 0 ]; do meta+=(-metadata "$1"); shift; done
  mkdir -p "$(dirname "$file")"
  if [ "$withCover" = yes ]; then
    ffmpeg -hide_banner -loglevel error -y -f lavfi -i "sine=frequency=$freq:duration=$seconds" \
      -i "$cover" -map 0:a -map 1:v -c:a libmp3lame -b:a 64k -ar 44100 -ac 2 -c:v copy \
      -disposition:v attached_pic -id3v2_version 3 "${meta[@]}" "$file"
  else
    ffmpeg -hide_banner -loglevel error -y -f lavfi -i "sine=frequency=$freq:duration=$seconds" \
      -c:a libmp3lame -b:a 64k -ar 44100 -ac 2 -id3v2_version 3 "${meta[@]}" "$file"
  fi
}

m="$out/music"
track "$m/Band/Debut/01 Erster.mp3" 30 330 no title="Erster Titel" artist=Band album_artist=Band album=Debut track=1 genre=Rock
track "$m/Band/Debut/02 Zweiter.mp3" 30 392 yes title="Zweiter Titel" artist=Band album_artist=Band album=Debut track=2 genre=Rock
track "$m/Band/Debut/03 Dritter.mp3" 30 440 yes title="Dritter Titel" artist=Band album_artist=Band album=Debut track=3 genre=Rock
track "$m/Various/Hits 2020/01.mp3" 30 494 yes title="Eins" artist=Anna album_artist="Various Artists" album="Hits 2020" track=1 genre=Pop
track "$m/Various/Hits 2020/02.mp3" 30 523 no title="Zwei" artist=Bert album_artist="Various Artists" album="Hits 2020" track=2 genre=Pop
track "$m/Anna/Solo/01.mp3" 30 587 no title="Love Song" artist=Anna album_artist=Anna album=Solo track=1 genre=Pop
track "$m/Evil/x.mp3" 30 659 no \
  title='</script><script>window.__pwned=1</script><img src=x onerror="window.__pwned=2">' \
  artist="O'Brien \"Q\" & Co" album_artist="O'Brien \"Q\" & Co" album="Böse <b>Sachen</b>" track=1 genre=Punk

b="$out/books/Mein Buch & Co"
for n in 1 2 10; do
  track "$b/Kapitel $n.mp3" 3 $((200 + n * 20)) no title="Kapitel $n" artist=Erzähler album="Mein Buch"
done

d="$out/books/Zwei CDs"
n=0
for part in CD1/01 CD1/02 CD2/01 CD10/01; do
  n=$((n + 1))
  track "$d/$part.mp3" 2 $((300 + n * 30)) no title="Teil $n" artist=Erzähler album="Zwei CDs"
done

# A book that is one file with three chapter marks of 20 s each.
n="$out/books/Nachtgeschichten"
mkdir -p "$n"
cat >"$out/marks.txt" <<MARKS
;FFMETADATA1
title=Nachtgeschichten
artist=Erzählerin
[CHAPTER]
TIMEBASE=1/1000
START=0
END=20000
title=Der Mond
[CHAPTER]
TIMEBASE=1/1000
START=20000
END=40000
title=Die Eule
[CHAPTER]
TIMEBASE=1/1000
START=40000
END=60000
title=Der Morgen
MARKS
ffmpeg -hide_banner -loglevel error -y -f lavfi -i "sine=frequency=300:duration=60" \
  -i "$out/marks.txt" -map 0:a -map_metadata 1 -map_chapters 1 -c:a aac -b:a 48k "$n/Nachtgeschichten.m4b"
