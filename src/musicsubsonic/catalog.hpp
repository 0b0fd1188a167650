#pragma once
// The library as the app interface shows it: songs (tracks and audiobook chapters), albums
// (album groups and books), artists, and how each is written as an element. The queries are
// read-only and run under the call's stop token; every text a client sends is a bound
// parameter.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "musiclib/records.hpp"
#include "musicsubsonic/call.hpp"

namespace musicsubsonic {

struct Song {
  musiclib::Track t;
  std::int64_t added = 0;
  std::int64_t lastPlayed = 0;
};

// A chapter with its place in its book (1 for the first in the page's order).
struct BookChapter {
  musiclib::Chapter c;
  int number = 0;
};

struct AlbumRow {
  std::string title;
  std::string artist;  // the album artist
  std::int64_t firstTrack = 0;
  std::string cover;
  int year = 0;
  int songs = 0;
  double duration = 0;
  std::int64_t created = 0;  // the latest added_at of its tracks
  std::string genre;
  std::int64_t plays = 0;
  std::int64_t played = 0;  // the latest last_played, 0 when never
  bool starred = false;     // every track is a favourite
};

struct ArtistRow {
  std::string name;
  int albums = 0;
};

// wholeSeconds rounds a stored duration to whole seconds, and millis turns seconds into
// milliseconds; both give 0 for anything negative or not a number and stay within 64 bits
// whatever the database holds.
std::int64_t wholeSeconds(double seconds);
std::int64_t millis(double seconds);

// isoTime writes seconds since 1970 as "2024-05-01T12:00:00Z".
std::string isoTime(std::int64_t seconds);

// Queries. tail is appended to the fixed SELECT text: a WHERE/GROUP/ORDER/LIMIT made of fixed
// pieces only.
core::Result<std::vector<Song>> songs(Call& c, std::string_view tail,
                                      std::initializer_list<musicdb::Value> params);
core::Result<std::vector<AlbumRow>> albums(Call& c, std::string_view tail,
                                           std::initializer_list<musicdb::Value> params);
core::Result<std::vector<ArtistRow>> artists(Call& c);
// bookChapters returns a book's chapters in the page's order with their numbers.
core::Result<std::vector<BookChapter>> bookChapters(Call& c, const std::string& bookPath);
// chapter returns one chapter with its number (NotFound when there is none).
core::Result<BookChapter> chapter(Call& c, std::int64_t id);
// book finds the book behind a bk- hash (nothing when there is none).
core::Result<std::optional<musiclib::Audiobook>> book(Call& c, const std::string& hash);

// Lookups of the hashed ids; nothing (with no failure) when the library holds no such key.
// On a database error the call has failed.
std::optional<std::pair<std::string, std::string>> albumKey(Call& c, const std::string& hash);
std::optional<std::string> artistName(Call& c, const std::string& hash);

// Element writers. Each opens its element with begin(name) or, with name empty, item().
void writeSong(Out& o, std::string_view name, const Song& s);
void writeChapter(Out& o, std::string_view name, const BookChapter& bc);
// writeAlbum writes an album in the ID3 form (id3: name, songCount, ...) or as a directory
// entry (title, isDir, parent).
// With close false the element is left open for its songs.
void writeAlbum(Out& o, std::string_view name, const AlbumRow& a, bool id3, bool close = true);
void writeBook(Out& o, std::string_view name, const musiclib::Audiobook& b, bool id3,
               bool close = true);
void writeArtist(Out& o, std::string_view name, const ArtistRow& a);
void writeBooksArtist(Out& o, std::string_view name, int books);

// musicFolder reads the parameter musicFolderId: 0 when absent (all folders), kMusicFolder or
// kBooksFolder; any other folder fails the call with 70.
std::optional<int> musicFolder(Call& c);

// indexLetter returns the index a name is filed under: its first letter in upper case (ASCII
// letters; umlauts under their base letter), "#" for anything else.
std::string indexLetter(std::string_view name);

}  // namespace musicsubsonic
