/*
 * Reads tracks, albums, artists and audiobooks from the library and writes them as reply elements.
 * Query functions turn rows into plain structs, which the writers then put out attribute by
 * attribute, leaving out many values that are zero or empty. Hashed ids go the other way, from a
 * client's id back to an album pair, an artist name or a book. Audiobooks are presented in the
 * shape of music: a book as an album, its chapters as songs, all under one fixed artist.
 */
#include "musicsubsonic/catalog.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "core/unicode.hpp"
#include "musiclib/library.hpp"
#include "musiclib/scan.hpp"
#include "musicsubsonic/ids.hpp"
#include "musicweb/media_handlers.hpp"

namespace musicsubsonic {
namespace {

using musicdb::Row;
using musicdb::Value;

// albums() reads these columns by position, so both must change together. The aggregates describe
// one album only when the caller's tail groups the rows; without a GROUP BY the whole table
// collapses into a single row.
constexpr std::string_view kAlbumColumns =
    "SELECT album,album_artist,MIN(id),MAX(cover),MAX(year),COUNT(*),SUM(duration),"
    "MAX(added_at),MAX(genre),SUM(play_count),COALESCE(MAX(last_played),0),MIN(favorite) FROM "
    "tracks ";

// The extension in lower case without its dot: "Song.FLAC" gives "flac", while "Song" and "Song."
// both give an empty string.
std::string suffixOf(std::string_view filename) {
  auto dot = filename.rfind('.');
  if (dot == std::string_view::npos || dot + 1 >= filename.size()) return {};
  std::string s(filename.substr(dot + 1));
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}


// Columns 22 and 23 are the two that songs() appends after kTrackColumns. If that list grows or
// shrinks, these positions have to move with it.
core::Status readSongRow(const Row& row, Song& s) {
  if (auto st = musiclib::scan(row, s.t); !st) return st;
  s.added = row.int64(22);
  s.lastPlayed = row.int64(23);
  return core::ok();
}

}  // namespace

std::int64_t wholeSeconds(double seconds) {
  // 10^12 seconds is far beyond any file; the bound keeps the conversion defined.
  constexpr double kMax = 1e12;
  // Written as a negation so that NaN, which compares false with everything, also ends up here.
  if (!(seconds > 0)) return 0;
  // The cast truncates, so adding a half rounds to nearest: 179.5 becomes 180 and 179.4 becomes
  // 179.
  return static_cast<std::int64_t>(std::min(seconds, kMax) + 0.5);
}

std::int64_t millis(double seconds) {
  if (!(seconds > 0)) return 0;
  // The cap comes before the multiplication, so the result is at most 10^15 and fits. 12.3456
  // seconds give 12346.
  return static_cast<std::int64_t>(std::llround(std::min(seconds, 1e12) * 1000));
}

std::string isoTime(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  // gmtime_r fails when the year doesn't fit its field; such a time is shown as the epoch.
  if (::gmtime_r(&tt, &tm) == nullptr) return "1970-01-01T00:00:00Z";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The tail follows directly after "FROM tracks ", so it starts with WHERE, ORDER BY or the like.
// An empty tail returns the whole table in no defined order.
core::Result<std::vector<Song>> songs(Call& c, std::string_view tail,
                                      std::initializer_list<Value> params) {
  std::string sql = "SELECT ";
  sql += musiclib::kTrackColumns;
  sql += ",added_at,COALESCE(last_played,0) FROM tracks ";
  sql += tail;
  std::vector<Song> out;
  auto st = c.app.db.query(c.req.stop, sql, params, [&out](const Row& row) -> core::Status {
    Song s;
    if (auto r = readSongRow(row, s); !r) return r;
    out.push_back(std::move(s));
    return core::ok();
  });
  if (!st) return core::fail(st.error());
  return out;
}

core::Result<std::vector<AlbumRow>> albums(Call& c, std::string_view tail,
                                           std::initializer_list<Value> params) {
  std::string sql(kAlbumColumns);
  sql += tail;
  std::vector<AlbumRow> out;
  auto st = c.app.db.query(c.req.stop, sql, params, [&out](const Row& row) -> core::Status {
    AlbumRow a;
    a.title = row.text(0);
    a.artist = row.text(1);
    a.firstTrack = row.int64(2);
    a.cover = row.text(3);
    a.year = static_cast<int>(row.int64(4));
    a.songs = static_cast<int>(row.int64(5));
    a.duration = row.real(6);
    a.created = row.int64(7);
    a.genre = row.text(8);
    a.plays = row.int64(9);
    a.played = row.int64(10);
    // The column is the minimum of the favourite marks: 1, 1, 0 gives 0, so one unmarked track is
    // enough to leave the album unstarred.
    a.starred = row.int64(11) == 1;
    out.push_back(std::move(a));
    return core::ok();
  });
  if (!st) return core::fail(st.error());
  return out;
}

core::Result<std::vector<ArtistRow>> artists(Call& c) {
  std::vector<ArtistRow> out;
  // Albums are counted by title within one album artist, so the same title under two artists
  // counts once for each.
  auto st = c.app.db.query(
      c.req.stop,
      "SELECT album_artist,COUNT(DISTINCT album) FROM tracks GROUP BY album_artist ORDER BY "
      "album_artist COLLATE NOCASE",
      {}, [&out](const Row& row) -> core::Status {
        out.push_back({row.text(0), static_cast<int>(row.int64(1))});
        return core::ok();
      });
  if (!st) return core::fail(st.error());
  return out;
}

core::Result<std::vector<BookChapter>> bookChapters(Call& c, const std::string& bookPath) {
  auto list = c.app.lib.AudiobookChapters(c.req.stop, bookPath);
  if (!list) return core::fail(list.error());
  std::vector<BookChapter> out;
  out.reserve(list->size());
  int n = 0;
  // The number is the position in the returned list, not a stored value, so it shifts when
  // chapters are added or removed before it.
  for (auto& ch : *list) out.push_back({std::move(ch), ++n});
  return out;
}

core::Result<BookChapter> chapter(Call& c, std::int64_t id) {
  auto one = c.app.lib.AudiobookChapter(c.req.stop, id);
  if (!one) return core::fail(one.error());
  // A chapter's number exists only relative to its siblings, so the whole book is loaded to find
  // it.
  auto all = bookChapters(c, one->BookPath);
  if (!all) return core::fail(all.error());
  for (auto& bc : *all) {
    if (bc.c.ID == id) return std::move(bc);
  }
  // Reached if the chapter is no longer in the book's list by the second query. Number 0 makes
  // writeChapter leave out the track attribute.
  return BookChapter{std::move(*one), 0};
}

core::Result<std::optional<musiclib::Audiobook>> book(Call& c, const std::string& hash) {
  // A household has a few hundred books at most: they are looked through, not indexed.
  auto books = c.app.lib.Audiobooks(c.req.stop);
  if (!books) return core::fail(books.error());
  for (auto& b : *books) {
    // Ids hold only a hash of the path, so each book's path is hashed until one matches.
    if (keyHash(b.Path) == hash) return std::optional<musiclib::Audiobook>(std::move(b));
  }
  return std::optional<musiclib::Audiobook>{};
}

// An empty result has two meanings: the lookup failed, or there is no such album. Callers tell
// them apart with c.failed() and must report the second case themselves.
std::optional<std::pair<std::string, std::string>> albumKey(Call& c, const std::string& hash) {
  auto found = c.iface.albums.find(hash, [](const std::vector<std::string>& parts) {
    std::string key = parts[0];
    // The zero byte keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would
    // hash alike. The bytes must match those hashed when the id was issued, or it can't be found
    // again.
    key.push_back('\0');
    key += parts[1];
    return keyHash(key);
  });
  if (!found) {
    c.failWith(found.error());
    return std::nullopt;
  }
  if (!*found) return std::nullopt;
  return std::make_pair((**found)[0], (**found)[1]);
}

std::optional<std::string> artistName(Call& c, const std::string& hash) {
  auto found = c.iface.artists.find(
      hash, [](const std::vector<std::string>& parts) { return keyHash(parts[0]); });
  if (!found) {
    c.failWith(found.error());
    return std::nullopt;
  }
  if (!*found) return std::nullopt;
  return (**found)[0];
}

namespace {

// Inside a list the elements have no name of their own; an empty name selects that form. Either
// way the writer owes a matching end().
void open(Out& o, std::string_view name) {
  if (name.empty()) {
    o.item();
  } else {
    o.begin(name);
  }
}

}  // namespace

void writeSong(Out& o, std::string_view name, const Song& s) {
  const auto& t = s.t;
  const std::string album = albumId(t.Album, t.AlbumArtist);
  open(o, name);
  o.attr("id", trackId(t.ID));
  o.attr("parent", album);
  o.attr("isDir", false);
  o.attr("title", t.Title);
  o.attr("album", t.Album);
  o.attr("artist", t.Artist);
  if (t.TrackNumber > 0) o.attr("track", t.TrackNumber);
  if (t.Year > 0) o.attr("year", t.Year);
  if (!t.Genre.empty()) o.attr("genre", t.Genre);
  // The cover is referred to by the track's own id; the stored cover value only decides whether
  // the attribute appears.
  if (!t.Cover.empty()) o.attr("coverArt", trackId(t.ID));
  o.attr("size", t.Size);
  o.attr("contentType", musicweb::audioMIME(t.Container));
  o.attr("suffix", suffixOf(t.Filename));
  o.attr("duration", wholeSeconds(t.Duration));
  // Integer division to thousands: 320000 is written as 320.
  if (t.Bitrate > 0) o.attr("bitRate", t.Bitrate / 1000);
  // Put together from the tags for display, so it need not match where the file lies on disk.
  o.attr("path", t.AlbumArtist + "/" + t.Album + "/" + t.Filename);
  o.attr("playCount", std::int64_t{t.PlayCount});
  if (t.DiscNumber > 0) o.attr("discNumber", t.DiscNumber);
  o.attr("created", isoTime(s.added));
  // A song row carries only a yes/no mark and no time for it, so the time it was added stands in.
  if (t.Favorite) o.attr("starred", isoTime(s.added));
  o.attr("albumId", album);
  o.attr("artistId", artistId(t.Artist));
  o.attr("type", "music");
  o.attr("isVideo", false);
  if (s.lastPlayed > 0) o.attr("played", isoTime(s.lastPlayed));
  if (t.SampleRate > 0) o.attr("samplingRate", t.SampleRate);
  if (t.Channels > 0) o.attr("channelCount", t.Channels);
  o.attr("mediaType", "song");
  o.end();
}

void writeChapter(Out& o, std::string_view name, const BookChapter& bc) {
  const auto& c = bc.c;
  const std::string bk = bookId(c.BookPath);
  open(o, name);
  o.attr("id", chapterId(c.ID));
  o.attr("parent", bk);
  o.attr("isDir", false);
  o.attr("title", c.Title);
  o.attr("album", c.BookTitle);
  o.attr("artist", kBooksArtistName);
  // 0 means the place in the book is unknown.
  if (bc.number > 0) o.attr("track", bc.number);
  if (!c.Cover.empty()) o.attr("coverArt", chapterId(c.ID));
  o.attr("contentType", musicweb::audioMIME(c.Container));
  o.attr("suffix", suffixOf(c.Filename));
  o.attr("duration", wholeSeconds(c.Duration));
  o.attr("path", std::string(kBooksArtistName) + "/" + c.BookTitle + "/" + c.Filename);
  o.attr("albumId", bk);
  o.attr("artistId", kBooksArtistId);
  o.attr("type", "audiobook");
  o.attr("isVideo", false);
  if (c.PlaybackPosition > 0) {
    // Milliseconds here, unlike the duration above in whole seconds: a position of 83.5 is written
    // as 83500.
    o.attr("bookmarkPosition", millis(c.PlaybackPosition));
  }
  o.attr("mediaType", "song");
  o.end();
}

// A caller passing close as false must call o.end() itself once the songs are written.
void writeAlbum(Out& o, std::string_view name, const AlbumRow& a, bool id3, bool close) {
  const std::string id = albumId(a.title, a.artist);
  open(o, name);
  o.attr("id", id);
  if (id3) {
    o.attr("name", a.title);
  } else {
    o.attr("parent", artistId(a.artist));
    o.attr("isDir", true);
    o.attr("title", a.title);
    o.attr("album", a.title);
  }
  o.attr("artist", a.artist);
  o.attr("artistId", artistId(a.artist));
  if (!a.cover.empty()) o.attr("coverArt", id);
  o.attr("songCount", a.songs);
  o.attr("duration", wholeSeconds(a.duration));
  o.attr("playCount", a.plays);
  o.attr("created", isoTime(a.created));
  if (a.starred) o.attr("starred", isoTime(a.created));
  if (a.year > 0) o.attr("year", a.year);
  if (!a.genre.empty()) o.attr("genre", a.genre);
  if (a.played > 0) o.attr("played", isoTime(a.played));
  if (close) o.end();
}

void writeBook(Out& o, std::string_view name, const musiclib::Audiobook& b, bool id3,
               bool close) {
  const std::string id = bookId(b.Path);
  open(o, name);
  o.attr("id", id);
  if (id3) {
    o.attr("name", b.Title);
  } else {
    o.attr("parent", kBooksArtistId);
    o.attr("isDir", true);
    o.attr("title", b.Title);
    o.attr("album", b.Title);
  }
  o.attr("artist", kBooksArtistName);
  o.attr("artistId", kBooksArtistId);
  if (!b.Cover.empty()) o.attr("coverArt", id);
  o.attr("songCount", b.Chapters);
  o.attr("duration", wholeSeconds(b.Duration));
  // No time is read for a book, so every book carries 1970-01-01T00:00:00Z.
  o.attr("created", isoTime(0));
  if (close) o.end();
}

void writeArtist(Out& o, std::string_view name, const ArtistRow& a) {
  open(o, name);
  o.attr("id", artistId(a.name));
  o.attr("name", a.name);
  o.attr("albumCount", a.albums);
  o.end();
}

void writeBooksArtist(Out& o, std::string_view name, int books) {
  open(o, name);
  o.attr("id", kBooksArtistId);
  o.attr("name", kBooksArtistName);
  o.attr("albumCount", books);
  o.end();
}

std::optional<int> musicFolder(Call& c) {
  // The lower bound is -1 rather than 0 so that a negative folder isn't clamped to 0, which would
  // mean all folders: -5 becomes -1 and goes on to the checks below.
  auto f = c.integer("musicFolderId", 0, -1, 1000);
  if (!f) return std::nullopt;
  if (*f == 0 || *f == kMusicFolder || *f == kBooksFolder) return static_cast<int>(*f);
  c.fail(kNotFound, "Diesen Musikordner gibt es nicht.");
  return std::nullopt;
}

std::string indexLetter(std::string_view name) {
  // Only the first one or two bytes decide the letter, so folding a short prefix is enough. "Abba"
  // gives "A", "99 Luftballons" gives "#".
  const std::string folded = core::foldCase(name.substr(0, std::min<std::size_t>(name.size(), 8)));
  if (folded.empty()) return "#";
  const unsigned char c = static_cast<unsigned char>(folded[0]);
  if (c >= 'a' && c <= 'z') return std::string(1, static_cast<char>(c - 'a' + 'A'));
  // ä, ö, ü (C3 A4, C3 B6, C3 BC) are filed under their base letters.
  if (c == 0xc3 && folded.size() > 1) {
    const unsigned char d = static_cast<unsigned char>(folded[1]);
    if (d == 0xa4) return "A";
    if (d == 0xb6) return "O";
    if (d == 0xbc) return "U";
  }
  return "#";
}

}  // namespace musicsubsonic
