#pragma once
// The library query service: the read side of the library database (track lists with search
// and filters, the album grid, statistics, audiobooks and their chapters, playlists) and two
// small writes, the listening position of a track and a new playlist.
//
// Every operation runs exactly one SQL statement on the shared database, under the caller's
// stop_token (a fired token ends it with core::Error::canceled()), and returns plain records.
// List operations read all their rows and close the statement before returning; an empty
// result is an empty list. A row that cannot be read (a boolean other than 0/1, an integer
// that does not fit its field) fails the whole operation with an Invalid conversion error.
// Database errors are returned unchanged.
//
// Thread contract: Service has no mutable state; any number of threads may call it at once.
// Statements are serialised by the Database's own lock.
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "musicdb/database.hpp"
#include "musiclib/natural.hpp"
#include "musiclib/records.hpp"
#include "musiclib/stable_sort.hpp"

namespace musiclib {

// The longest playlist name taken, in characters (code points).
inline constexpr std::size_t kMaxPlaylistName = 200;

// playlistName returns the name as it is stored (Unicode white space trimmed at both ends), or
// Invalid "playlist name is required" (blank) or "playlist name is too long".
core::Result<std::string_view> playlistName(std::string_view name);

class Service {
 public:
  explicit Service(musicdb::Database& db) : db_(db) {}

  // Get returns one track; NotFound ("sql: no rows in result set") when the id does not exist.
  core::Result<Track> Get(std::stop_token stop, std::int64_t id);
  // List returns the tracks matching every non-empty filter, ordered by album artist and album
  // (ASCII case ignored), disc, track number, then title. search is looked for in title,
  // artist, album and genre without regard to case for every letter ("ä" finds "Ä", "ss"
  // finds "ß"); each of its characters stands for itself ('%' and '_' too). artist (the track
  // artist) and album compare
  // exactly. expectedRows, when known (the library's track count is the size of the unfiltered
  // list), sizes the result once: a list of the whole library grown by doubling costs three
  // times the read.
  core::Result<std::vector<Track>> List(std::stop_token stop, std::string_view search,
                                        std::string_view artist, std::string_view album,
                                        std::size_t expectedRows = 0);
  core::Result<std::vector<Album>> Albums(std::stop_token stop);
  core::Result<musiclib::Stats> Stats(std::stop_token stop);
  // Played stores a listening report: with completed, the position goes back to 0 and the play
  // count grows by one; otherwise the position is stored. last_played is set either way. An id
  // that does not exist is not an error.
  core::Status Played(std::stop_token stop, std::int64_t id, double position, bool completed);
  // Audiobooks returns the books; with a search text only those whose book title or one of
  // whose chapter titles holds it (matched as List matches).
  core::Result<std::vector<Audiobook>> Audiobooks(std::stop_token stop,
                                                  std::string_view search = {});
  // AudiobookChapters returns the chapters of one book folder in natural order of their paths
  // relative to the book folder, compared part by part (CD2/... before CD10/...; within one
  // folder the natural order of the file names); chapters whose paths compare equal keep the
  // database's order (ascending id).
  core::Result<std::vector<Chapter>> AudiobookChapters(std::stop_token stop,
                                                       std::string_view bookPath);
  // ContinueListening returns the books with a reported position that are not completed, the
  // most recently played first (at most limit): each with the chapter to resume, the most
  // recently reported of its chapters not completed, or its first chapter not completed when
  // those were all finished.
  core::Result<std::vector<Resume>> ContinueListening(std::stop_token stop, std::size_t limit = 12);
  // AudiobookChapter returns one chapter; NotFound when the id does not exist.
  core::Result<Chapter> AudiobookChapter(std::stop_token stop, std::int64_t id);
  core::Result<std::vector<Playlist>> Playlists(std::stop_token stop);
  // PlaylistTracks returns the tracks of a playlist in entry order.
  core::Result<std::vector<Track>> PlaylistTracks(std::stop_token stop, std::int64_t playlistId);
  // CreatePlaylist stores a playlist under the name with Unicode white space trimmed at both
  // ends and returns its id. A blank name fails (Invalid) with "playlist name is required" and
  // writes nothing; a name longer than kMaxPlaylistName characters fails with "playlist name is
  // too long". Names need not be unique.
  core::Result<std::int64_t> CreatePlaylist(std::stop_token stop, std::string_view name);
  // RenamePlaylist gives a playlist a new name, checked and trimmed as CreatePlaylist checks
  // it. NotFound ("playlist not found") when there is no such playlist.
  core::Status RenamePlaylist(std::stop_token stop, std::int64_t playlistId, std::string_view name);
  // MovePlaylistTrack moves a track of a playlist to the place position (0 is the first; a
  // place past the end means the last) and closes up the others, in one transaction. Invalid
  // ("invalid position") for a negative place; NotFound ("track not in playlist") when the
  // playlist does not hold the track.
  core::Status MovePlaylistTrack(std::stop_token stop, std::int64_t playlistId,
                                 std::int64_t trackId, std::int64_t position);

 private:
  musicdb::Database& db_;
};

}  // namespace musiclib
