#pragma once
// The library records the pages, the page script and the JSON interface exchange, and their
// JSON form. Members are written in field order under the field name itself, capital letter
// included; only Track and Chapter write their ID as "id" (the page script reads exactly these
// keys, so renaming a field here is a change of the page's contract).
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace musiclib {

// One row of the tracks table.
struct Track {
  std::int64_t ID = 0;
  std::string Path;
  std::string Filename;
  std::string Title;
  std::string Artist;
  std::string AlbumArtist;
  std::string Album;
  std::string Genre;
  std::string Codec;
  std::string Container;
  std::string Cover;  // path of the cover image, empty if none
  std::int32_t Year = 0;
  std::int32_t TrackNumber = 0;
  std::int32_t DiscNumber = 0;
  std::int32_t SampleRate = 0;
  std::int32_t Channels = 0;
  double Duration = 0;       // seconds
  std::int64_t Bitrate = 0;  // bits per second
  std::int64_t Size = 0;     // bytes
  bool Favorite = false;
  std::int32_t PlayCount = 0;
  double PlaybackPosition = 0;  // seconds
};

// One group of tracks with the same album and album artist.
struct Album {
  std::int64_t ID = 0;  // smallest track id of the group
  std::string Title;
  std::string Artist;
  std::string Cover;      // greatest cover path of the group
  std::int32_t Year = 0;  // greatest year of the group
  std::int32_t Tracks = 0;
  double Duration = 0;
};

// One group of chapters with the same book folder and book title.
struct Audiobook {
  std::int64_t ID = 0;  // smallest chapter id
  std::string Path;     // book folder
  std::string Title;
  std::string Cover;
  std::int32_t Chapters = 0;
  double Duration = 0;
  std::int32_t Completed = 0;  // number of completed chapters
};

// A chapter mark inside one chapter's file (a book that is a single file with marks).
struct ChapterMark {
  std::string Title;
  double Start = 0;  // seconds
};

// One row of the audiobook_chapters table.
struct Chapter {
  std::int64_t ID = 0;
  std::string Path;
  std::string Filename;
  std::string BookPath;
  std::string BookTitle;
  std::string Title;
  std::string Container;
  std::string Cover;
  double Duration = 0;
  double PlaybackPosition = 0;
  bool Completed = false;
  std::vector<ChapterMark> Marks;  // the marks inside the file, by start; empty for most
};

// A book the listener has started and not finished, for "Weiterhören": the chapter to resume
// (its PlaybackPosition is the second), its place in the book and what is left to hear.
struct Resume {
  std::string BookPath;
  std::string BookTitle;
  std::string Cover;
  Chapter At;
  std::int32_t Index = 0;     // At's place in the book's natural order, from 0
  std::int32_t Chapters = 0;  // chapters of the book
  double Left = 0;            // seconds not yet heard in the chapters not completed
};

struct Playlist {
  std::int64_t ID = 0;
  std::string Name;
  std::int32_t Tracks = 0;  // number of entries
  double Duration = 0;      // sum of the durations of its tracks, 0 when empty
};

struct Stats {
  std::int32_t Tracks = 0;
  std::int32_t Artists = 0;  // distinct track artists
  std::int32_t Albums = 0;   // distinct (album artist, album) pairs
  double Duration = 0;
};

// toJSON writes one record as a JSON object. A non-finite floating value (which the database
// cannot hold) leaves the writer failed; callers check JsonWriter::ok().
void toJSON(core::JsonWriter& w, const Track& t);
void toJSON(core::JsonWriter& w, const Album& a);
void toJSON(core::JsonWriter& w, const Audiobook& b);
void toJSON(core::JsonWriter& w, const Chapter& c);
void toJSON(core::JsonWriter& w, const Playlist& p);
void toJSON(core::JsonWriter& w, const Stats& s);

// A list of records is an array, [] when empty.
template <class T>
void toJSON(core::JsonWriter& w, const std::vector<T>& items) {
  w.beginArray();
  for (const auto& item : items) toJSON(w, item);
  w.endArray();
}

}  // namespace musiclib
