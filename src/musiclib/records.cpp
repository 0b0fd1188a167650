/*
 * Turns a record into one JSON object, with an overload per record type that opens the object,
 * writes the fields by hand and closes it. The overloads return nothing, so a failure shows only
 * in the writer, which belongs to the caller. Each call writes one complete value, which lets the
 * list template in the header call them element by element inside an array.
 */
#include "musiclib/records.hpp"

namespace musiclib {

// A field added to Track reaches the JSON only when a line is added here as well; nothing ties the
// two together.
void toJSON(core::JsonWriter& w, const Track& t) {
  w.beginObject();
  w.field("id", t.ID);
  w.field("Path", t.Path);
  w.field("Filename", t.Filename);
  w.field("Title", t.Title);
  w.field("Artist", t.Artist);
  w.field("AlbumArtist", t.AlbumArtist);
  w.field("Album", t.Album);
  w.field("Genre", t.Genre);
  w.field("Codec", t.Codec);
  w.field("Container", t.Container);
  w.field("Cover", t.Cover);
  w.field("Year", t.Year);
  w.field("TrackNumber", t.TrackNumber);
  w.field("DiscNumber", t.DiscNumber);
  w.field("SampleRate", t.SampleRate);
  w.field("Channels", t.Channels);
  w.field("Duration", t.Duration);
  w.field("Bitrate", t.Bitrate);
  w.field("Size", t.Size);
  w.field("Favorite", t.Favorite);
  w.field("PlayCount", t.PlayCount);
  w.field("PlaybackPosition", t.PlaybackPosition);
  w.endObject();
}

void toJSON(core::JsonWriter& w, const Album& a) {
  w.beginObject();
  w.field("ID", a.ID);
  w.field("Title", a.Title);
  w.field("Artist", a.Artist);
  w.field("Cover", a.Cover);
  w.field("Year", a.Year);
  w.field("Tracks", a.Tracks);
  w.field("Duration", a.Duration);
  w.endObject();
}

void toJSON(core::JsonWriter& w, const Audiobook& b) {
  w.beginObject();
  w.field("ID", b.ID);
  w.field("Path", b.Path);
  w.field("Title", b.Title);
  w.field("Cover", b.Cover);
  w.field("Chapters", b.Chapters);
  w.field("Duration", b.Duration);
  // A count here, for example 3 of 12 chapters, while a Chapter object writes a boolean under the
  // same key.
  w.field("Completed", b.Completed);
  w.endObject();
}

void toJSON(core::JsonWriter& w, const Chapter& c) {
  w.beginObject();
  w.field("id", c.ID);
  w.field("Path", c.Path);
  w.field("Filename", c.Filename);
  w.field("BookPath", c.BookPath);
  w.field("BookTitle", c.BookTitle);
  w.field("Title", c.Title);
  w.field("Container", c.Container);
  w.field("Cover", c.Cover);
  w.field("Duration", c.Duration);
  w.field("PlaybackPosition", c.PlaybackPosition);
  w.field("Completed", c.Completed);
  // ChapterMark has no toJSON overload, so its objects are written in place. The key is written
  // even without marks, so a reader finds an empty array rather than a missing member.
  w.key("Marks");
  w.beginArray();
  for (const ChapterMark& m : c.Marks) {
    w.beginObject();
    w.field("Title", m.Title);
    w.field("Start", m.Start);
    w.endObject();
  }
  w.endArray();
  w.endObject();
}

void toJSON(core::JsonWriter& w, const Playlist& p) {
  w.beginObject();
  w.field("ID", p.ID);
  w.field("Name", p.Name);
  w.field("Tracks", p.Tracks);
  w.field("Duration", p.Duration);
  w.endObject();
}

void toJSON(core::JsonWriter& w, const Stats& s) {
  w.beginObject();
  w.field("Tracks", s.Tracks);
  w.field("Artists", s.Artists);
  w.field("Albums", s.Albums);
  w.field("Duration", s.Duration);
  w.endObject();
}

}  // namespace musiclib
