#pragma once
// The ids the app interface hands out. Apps keep them for good (offline copies, starred lists,
// queues), so every id names a thing by what survives a rescan and a restart:
//   tr-<n>   a track, by its row id (a row keeps its id through rescans and detected moves, and
//            its favourite mark and play count live on the row, so the id is exactly as stable
//            as what the app remembers about it)
//   ch-<n>   an audiobook chapter, by its row id (the same reasoning)
//   pl-<n>   a playlist, by its row id
//   al-<h>   an album: the pair of album title and album artist, as the page's album grid
//            groups tracks; h is 16 hex digits of the pair's SHA-256
//   ar-<h>   an artist, by name (album artists and track artists alike)
//   bk-<h>   an audiobook, by its book folder
//   ar-hoerbuecher  the one artist the audiobooks are filed under
// Pure functions; no I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace musicsubsonic {

enum class IdKind { Track, Chapter, Playlist, Album, Artist, Book, BooksArtist };

struct Id {
  IdKind kind = IdKind::Track;
  std::int64_t number = 0;  // Track, Chapter, Playlist
  std::string hash;         // Album, Artist, Book: the 16 hex digits
};

inline constexpr std::string_view kBooksArtistId = "ar-hoerbuecher";
inline constexpr std::string_view kBooksArtistName = "Hörbücher";
// The two music folders.
inline constexpr int kMusicFolder = 1;
inline constexpr int kBooksFolder = 2;

std::string trackId(std::int64_t id);
std::string chapterId(std::int64_t id);
std::string playlistId(std::int64_t id);
std::string albumId(std::string_view album, std::string_view albumArtist);
std::string artistId(std::string_view name);
std::string bookId(std::string_view bookPath);
// keyHash returns the 16 hex digits that albumId, artistId and bookId put after their prefix.
std::string keyHash(std::string_view key);

// parseId reads an id of any kind; nothing for text that is not one (a bare number, a
// prefix without its digits, a number beyond 64 bits or below 1, a hash of the wrong length).
std::optional<Id> parseId(std::string_view text);

}  // namespace musicsubsonic
